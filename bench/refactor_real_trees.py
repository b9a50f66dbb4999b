#!/usr/bin/env python3
"""Do the refactorings the language server offers keep real code building and behaving the same?

Builds three pinned trees from Debian packages (downloaded with `apt-get download` and unpacked,
never installed), drives `kovrix-lsp` over each as an editor does, applies every resolved edit
alone to a clean copy, builds the result and, for Python, runs the edited module's tests. Prints
one table per language. Runs by hand only (minutes per language with the default cap, and for
the first run the time to choose the Rust crates, which builds each candidate: half an hour or
more on a shared machine); nothing here is a test. Python standard library only.

Usage: bench/refactor_real_trees.py [--lsp BIN] [--trees DIR] [--only rust,csharp,python]
                                    [--max-edits N] [--jobs N] [--verbose]
                                    [--keep-failures DIR] [--results FILE] [--summary FILE]
                                    [--server-logs DIR] [--trees-only] [--rust-crates N] [--rust-old]
                                    [--generated [--generated-units N]
                                     [--generated-per-unit K]]
       bench/refactor_real_trees.py --compare BEFORE.json AFTER.json

  --lsp BIN        the server to measure (default build/kovrix-lsp of this checkout)
  --trees DIR      where trees, baselines and build caches live (default
                   $KOVRIX_BENCH_TREES/refactor, else ~/.cache/kovrix-refactor-trees); never
                   inside the repository. Two servers measured on one DIR see the same trees.
  --only LIST      a comma-separated subset of rust, csharp, python
  --max-edits N    apply at most N edits per group (a Rust half, the Python standard library or
                   networkx, a C# corpus; default 60; 0 means all). The applicable edits are
                   sorted by a hash of their cluster id and action kind and the first N taken,
                   so two runs (and two builds) sample the same clusters where both offer them.
                   The offered and withheld counts always cover everything.
  --jobs N         edits built at once, and crates tried at once while the Rust tree is first
                   chosen (default 3)
  --verbose        print one line per applied edit
  --keep-failures DIR  write each edit that breaks, changes behaviour or keeps a placeholder
                   the compiler cannot fill to DIR/<language>-<group>-<key>/ (the edit, the
                   reason, the edited files); rust-tuning-* are the tuning half's
  --results FILE   write one JSON line per applied edit (language, group, kind, status, reason,
                   placeholder, cluster, files), for comparing two servers edit by edit
  --summary FILE   write the per-group counts (and the Rust crates of each half) as JSON;
                   --compare prints two such files side by side
  --server-logs DIR  keep each language's server log (DIR/<language>-server.log)
  --trees-only     make the trees (choosing the Rust crates) and stop
  --rust-crates N  make the Rust tree of the first N crates that check instead of 340: since
                   the order is fixed, they are the first N of the full tree (a sample for a
                   short run; the tree is made again, without checking anew, when N changes)
  --rust-old       measure Rust on the first form of the tree alone (the old 80 crates, see
                   below), to compare with figures taken before the tree grew
  --generated      measure on generated copies of the trees instead: each function of a unit
                   copied beside itself with marks around one run of its statements, kept
                   where the compiler accepts it (bench/refactor_soundness/generate_copies.py
                   says the rules); counted as below, with a table of the copies made and kept
  --generated-units N  with --generated, only the first N Rust crates of each half (in the
                   tree's own order); 0 means all
  --generated-per-unit K  with --generated, at most K copies per unit (crate, C# unit, Python
                   module), the first K by a hash of unit, file and function; 0 means all

The trees (each built once, then reused until the rule choosing them changes; the .manifest
records the rule and the package versions):
  rust     library crates of Debian's registry (librust-<crate>-dev, /usr/share/cargo/registry),
           chosen by a rule: every librust-*-dev package that is not a feature package is a
           candidate; candidates are taken in the order of the SHA-1 of their package name, of
           any size, and the first RUST_CRATES whose library checks are kept. The crates of the
           first form of this tree (the first 80 that check with at most 800 kB of Rust source
           among the first 200 candidates) are all among them, counted again in the column
           "old 80". The crates are split in two halves by the parity of the SHA-1 of the
           package name (as a number): even is the tuning half, whose failures are looked at
           while the engine changes, odd the check half, which judges it.
           A crate is checked with Debian's cargo
           (/usr/bin/cargo, else the first cargo on PATH) offline, against a directory source
           made of the unpacked registries of every librust-*-dev package it and its
           [dev-dependencies] need (`apt-cache depends --recurse`, every feature package
           included), the first of these ways that passes:
             1. `cargo check --lib --profile test --all-features` (unit tests and every feature)
             2. `cargo check --lib --profile test` (default features)
             3. `cargo check --lib --all-features`, [dev-dependencies] dropped
             4. `cargo check --lib`, [dev-dependencies] dropped
           Ways 1 and 2 need every dev-dependency packaged; 3 and 4 compile no `#[cfg(test)]`
           code. tree/.crates.json keeps each crate's way, and every edit of the crate is
           checked the same way; rust-selection.txt beside the tree says why each candidate
           was passed over.
  csharp   /usr/share/gtk-sharp2-examples, /usr/share/gtk-sharp3-examples and libsbml's C#
           examples, built with mono's `mcs` against the unpacked GTK#, Cairo and libsbml
           assemblies. A unit is the edited file alone, or where that does not build unedited,
           all the .cs files of its directory together.
  python   /usr/lib/python3.11 of libpython3.11-minimal and libpython3.11-stdlib, with
           networkx (python3-networkx, its tests included) added as a top-level package; the test
           package of libpython3.11-testsuite is added to the copy that runs, not to the
           analysed tree. Debian's /usr/bin/python3.11 runs with PYTHONHOME on the copy and
           frozen modules off, so even `os` comes from the edited files. Each edited file is
           byte-compiled, and the tests of its module (test_<module>, else test_<package>)
           run with `-m test` and compared, test by test, with the unedited copy's run. A
           networkx edit runs, with pytest (unpacked from Debian's python3-pytest and what it
           needs, beside the tree), the edited test file itself, else the test_<module>.py
           beside the module, else the nearest tests/ package above it.
  The C# programs an edit touches that have a Main and use no GUI toolkit are also built as
  programs and run under mono (no arguments, no input), before and after the edit; a
  difference in what they print or in their exit status counts as a behaviour change. None
  of these corpora has NUnit tests.

Counting rules:
  - An edit whose unit did not build (or whose tests did not run) before it is not counted
    ("unit broken before the edit").
  - A Rust edit outside the library is checked with its own target where the crate is
    checked with its tests (`--test`, `--bench` or `--example` <name>, which must build
    unedited too). An edit that touches code no check compiles is not counted: a file of no
    target (a module behind a cfg, a test of a crate checked without its dev-dependencies),
    or an item under a `#[cfg(...)]` that is off in the crate's check (`#[cfg(test)]` where
    the dev-dependencies are missing, a feature outside the defaults where --all-features
    did not build, another platform).
  - Extracts may carry a placeholder for a type the engine could not know (Rust's KovrixTodo,
    C#'s `object` with its TODO). One that builds as delivered counts as building. One that
    breaks is checked again with each placeholder filled from the compiler's own types: each
    placeholder becomes a distinct empty type, and the type rustc's mismatched-types errors
    (E0308 "expected ..., found ...") or mcs's conversion errors (CS1503, CS0029) name in
    its place is written there; a type rustc names by a short path takes the path of the
    import rustc suggests. It then counts as "builds after filling", or as a break "after
    filling", or apart with the reason where no single writable type is found (none named,
    two different ones, a closure or other type without a name).
  - offered: distinct actions over every diagnostic (an extract by its edit, a merge or
    consolidation by its cluster). mechanical: merges and consolidations whose resolve returned
    an edit.
  - Every count is given per group (Rust: the tuning and the check half, and the old 80
    crates; Python: the standard library and networkx; C#: each corpus) and in all. An action
    is in the group of the files it edits; one that edits two groups is counted under both
    names joined.
  - breaks are classed by the compiler's code (rustc's E…, mcs's CS…): "engine fault" as
    delivered, "engine fault after filling" where the filled placeholder still does not build.
  - withheld: the server runs with KOVRIX_LOG=info,kovrix_core::refactor=debug, and each DEBUG
    line "refactoring withheld" (fields action, cluster, reason) counts once per distinct
    (action, cluster, reason), however often the editor asked; an older server's "extract
    withheld" counts under its own reason text. A cluster is in the groups of the files its
    diagnostics are in.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import difflib
import hashlib
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import tomllib
import urllib.parse
import xml.etree.ElementTree as ET
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

CSHARP_EXAMPLES = ["gtk-sharp2-examples", "gtk-sharp3-examples", "libsbml5-examples"]
CSHARP_ASSEMBLIES = ["libglib2.0-cil", "libgtk2.0-cil", "libglade2.0-cil", "libglib3.0-cil",
                     "libgtk3.0-cil", "libgdk3.0-cil", "libatk3.0-cil", "libgio3.0-cil",
                     "libpango3.0-cil", "libcairo1.10-cil", "libmono-cairo4.0-cil",
                     "libmono-system-drawing4.0-cil", "libsbml5-cil"]
PYTHON_PACKAGES = ["libpython3.11-minimal", "libpython3.11-stdlib"]
PYTHON_TESTS = "libpython3.11-testsuite"
# A third-party library analysed beside the standard library; its tests ship inside the package
# and run with pytest, which (with what it needs) is unpacked beside the tree, never analysed.
PYTHON_LIBRARY = "python3-networkx"
PYTEST_PACKAGES = ["python3-pytest", "python3-attr", "python3-more-itertools",
                   "python3-pkg-resources", "python3-pluggy", "python3-py", "python3-iniconfig",
                   "python3-packaging"]
PYTHON = "/usr/bin/python3.11"
LANG_EXT = {"rust": (".rs",), "csharp": (".cs",), "python": (".py",)}
BUILD_TIMEOUT = 600
TEST_TIMEOUT = 600
RUST_JOBS = 3  # set from --jobs


def note(msg: str) -> None:
    print(f"== {msg}", file=sys.stderr, flush=True)


def run(cmd, **kw) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          errors="replace", **kw)


# ---------------------------------------------------------------------------------------------
# Trees

def unpack_debs(trees: Path, into: Path, packages: list[str]) -> list[str]:
    debs = trees / "debs"
    debs.mkdir(parents=True, exist_ok=True)
    missing = [p for p in packages if not list(debs.glob(f"{p}_*.deb"))]
    if missing:
        r = run(["apt-get", "download", "-qq", *missing], cwd=debs)
        if r.returncode != 0:
            sys.exit(f"apt-get download failed: {r.stdout}")
    versions = []
    into.mkdir(parents=True, exist_ok=True)
    for p in packages:
        deb = sorted(debs.glob(f"{p}_*.deb"), key=lambda d: d.stat().st_mtime)[-1]
        subprocess.run(["dpkg-deb", "-x", str(deb), str(into)], check=True)
        v = run(["dpkg-deb", "-f", str(deb), "Version"]).stdout.strip()
        versions.append(f"{p} {v}")
    return versions


def build_tree(trees: Path, name: str, builder, rule: str) -> Path:
    """The tree `name`, made again when the rule that chose its contents has changed."""
    tree = trees / name
    manifest = trees / f"{name}.manifest"
    stamp = f"# rule: {rule}"
    if manifest.is_file() and tree.is_dir() and \
            manifest.read_text().split("\n", 1)[0] == stamp:
        return tree
    note(f"building the {name} tree in {tree}")
    tmp = trees / f"{name}.tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    shutil.rmtree(tree, ignore_errors=True)
    tmp.mkdir(parents=True)
    versions = builder(trees, tmp)
    tmp.rename(tree)
    manifest.write_text("\n".join([stamp, *versions]) + "\n")
    return tree


def strip_dev_dependencies(cargo_toml: Path) -> None:
    out, skipping = [], False
    for line in cargo_toml.read_text().splitlines(keepends=True):
        header = re.match(r"\s*\[\[?([^\]]+)\]", line)
        if header:
            skipping = "dev-dependencies" in header.group(1)
        if not skipping:
            out.append(line)
    cargo_toml.write_text("".join(out))


# Which crates make the Rust tree. Every library crate Debian offers as librust-<crate>-dev is a
# candidate; candidates are tried in the order of the SHA-1 of their package name (a fixed order
# that favours no name), and the first RUST_CRATES whose library checks cleanly are taken, of any
# size: the larger crates hold most of the repeated statement runs.
RUST_CRATES = 340
RUST_SELECT_TIMEOUT = 420
# The first form of the tree: the first 80 crates that check with at most 800 kB of Rust source,
# among the first 200 candidates. Such crates are a subset of today's tree, marked `old` in its
# .crates.json, so the figures on them stay comparable with runs made before.
OLD_RUST_CRATES, OLD_RUST_CANDIDATES, OLD_RUST_SOURCE_BYTES = 80, 200, 800_000
RUST_OLD = False  # --rust-old: make and measure the first form of the tree, alone


def rust_half(package: str) -> str:
    """Which half a crate falls in, fixed before any engine change is judged: the engine is tuned
    on the crates whose package name has an even SHA-1 and judged on the odd ones."""
    return "tuning" if int(hashlib.sha1(package.encode()).hexdigest(), 16) % 2 == 0 else "check"


def rust_candidates(all_names: list[str]) -> list[str]:
    names = [n for n in all_names if re.fullmatch(r"librust-[a-z0-9-]+-dev", n)]
    return sorted(names, key=lambda n: hashlib.sha1(n.encode()).hexdigest())


def apt_closure(names: list[str]) -> set[str]:
    """The librust-*-dev packages `names` (features included) need, themselves included."""
    if not names:
        return set()
    deps = run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *names]).stdout
    return {l for l in deps.splitlines() if re.fullmatch(r"librust-[a-z0-9-]+-dev", l)}


def with_features(package: str, all_names: set[str]) -> list[str]:
    stem = package.removesuffix("-dev")
    return [package] + sorted(n for n in all_names if n.startswith(stem + "+"))


def registry_dir_of(deb: Path) -> str | None:
    listing = run(["dpkg-deb", "-c", str(deb)]).stdout
    m = re.search(r"\./usr/share/cargo/registry/([^/\s]+)/", listing)
    return m.group(1) if m else None


def manifest_of(crate_dir: Path) -> dict:
    try:
        return tomllib.loads((crate_dir / "Cargo.toml").read_text(errors="replace"))
    except (OSError, tomllib.TOMLDecodeError):
        return {}


def dev_dependencies(manifest: dict) -> list[tuple[str, list[str]]]:
    """(crate, features) of every [dev-dependencies] entry, target-specific ones included."""
    tables = [manifest.get("dev-dependencies", {})]
    tables += [t.get("dev-dependencies", {}) for t in manifest.get("target", {}).values()]
    out = []
    for table in tables:
        for key, entry in table.items():
            entry = entry if isinstance(entry, dict) else {}
            out.append((entry.get("package", key), list(entry.get("features", []))))
    return out


def rust_source_bytes(crate_dir: Path) -> int:
    return sum(p.stat().st_size for p in crate_dir.rglob("*.rs") if p.is_file())


def writable_csharp_type(t: str) -> str | None:
    """A type mcs named that a declaration can spell, or None (null, anonymous types, lambdas)."""
    if t in ("null", "<null>") or "AnonymousType" in t or "anonymous method" in t or "lambda" in t:
        return None
    return t


def learn_slot_types(learned: dict[int, set[str]], known: dict[int, str], slots: int, why: str,
                     writable) -> str | None:
    """Adds to `known` the type the compiler gave each placeholder slot not known yet; returns
    why the placeholders cannot be filled (types disagreeing in one slot, a type with no name
    to write, no new type learned), or None when something was learned."""
    new = False
    for i, types in learned.items():
        if i in known:
            continue
        if len(types) > 1:
            return "the compiler expects different types in one slot: " + ", ".join(sorted(types))
        t = writable(next(iter(types)))
        if t is None:
            return f"the type has no name to write: {next(iter(types))}"
        known[i] = t
        new = True
    if not new:
        return f"no expected type for {slots - len(known)} of {slots} placeholders ({why})"
    return None


class RustChecker:
    """`cargo check` of one crate against the unpacked registry, offline. Checks run in one of
    `slots` target directories, one check at a time in each: the crates share most of their
    dependencies, which each directory then compiles once."""

    def __init__(self, work: Path, registry: Path, jobs_per_build: int, slots: int):
        self.work = work
        self.cargo_home = work / "cargo-home"
        self.cargo_home.mkdir(parents=True, exist_ok=True)
        (self.cargo_home / "config.toml").write_text(
            '[source.crates-io]\nreplace-with = "debian"\n\n'
            f'[source.debian]\ndirectory = "{registry}"\n\n[net]\noffline = true\n')
        self.cargo = "/usr/bin/cargo" if Path("/usr/bin/cargo").exists() else "cargo"
        self.jobs_per_build = jobs_per_build
        self.free: queue.Queue[str] = queue.Queue()
        for i in range(slots):
            self.free.put(f"slot{i}")

    @contextlib.contextmanager
    def slot(self):
        """A target directory no other check uses until this one is done."""
        name = self.free.get()
        try:
            yield name
        finally:
            self.free.put(name)

    def check(self, crate_dir: Path, target: str, mode: dict, timeout: int = BUILD_TIMEOUT,
              which: tuple[str, ...] = ("--lib",)) -> tuple[bool, str, list[dict]]:
        """(builds, the first error, the compiler's error messages as JSON)."""
        env = dict(os.environ, CARGO_HOME=str(self.cargo_home),
                   CARGO_TARGET_DIR=str(self.work / "target" / target),
                   RUSTFLAGS="--cap-lints allow", CARGO_BUILD_JOBS=str(self.jobs_per_build))
        env["PATH"] = "/usr/bin:" + env.get("PATH", "")
        if self.cargo == "/usr/bin/cargo" and Path("/usr/bin/rustc").exists():
            env["RUSTC"] = "/usr/bin/rustc"
        cmd = [self.cargo, "check", "--offline", "--quiet", "--message-format=json", *which]
        if mode["profile"] == "test":
            cmd += ["--profile", "test"]
        if mode["features"] == "all":
            cmd.append("--all-features")
        try:
            r = run(cmd, cwd=crate_dir, env=env, timeout=timeout)
        except subprocess.TimeoutExpired:
            return False, "timed out", []
        errors, text = [], []
        for line in r.stdout.splitlines():
            if line.startswith("{"):
                try:
                    m = json.loads(line)
                except json.JSONDecodeError:
                    continue
                if m.get("reason") == "compiler-message" and \
                        m["message"].get("level") in ("error", "error: internal compiler error"):
                    errors.append(m["message"])
            elif line.strip():
                text.append(line)
        if r.returncode == 0:
            return True, "", errors
        for e in errors:
            if e.get("code") or e.get("spans"):
                return False, describe_rust_error(e, crate_dir), errors
        return False, first_error("\n".join(text + [e.get("message", "") for e in errors]),
                                  r"^error"), errors

    def compiled_files(self, crate_dir: Path, target: str) -> set[str]:
        """The crate's own source files its last check compiled, relative to `crate_dir`."""
        prefix = str(crate_dir.resolve()) + "/"
        manifest = manifest_of(crate_dir)
        lib = str(manifest.get("lib", {}).get("name")
                  or manifest.get("package", {}).get("name", "")).replace("-", "_")
        # Only the library's own dep-info: a test or bench target of the same crate lists its
        # own files.
        infos = sorted((self.work / "target" / target).glob(f"*/deps/{lib}-*.d"),
                       key=lambda d: d.stat().st_mtime, reverse=True)
        for d in infos:
            out = set()
            for token in re.split(r"(?<!\\)\s+", d.read_text(errors="replace")):
                token = token.rstrip(":").replace("\\ ", " ")
                if not token.endswith(".rs"):
                    continue
                if token.startswith(prefix):
                    out.add(token[len(prefix):])
                elif not token.startswith("/"):
                    out.add(token)
            if out:
                return out
        return set()


def describe_rust_error(e: dict, crate_dir: Path) -> str:
    code = (e.get("code") or {}).get("code") or "error"
    where = ""
    for s in e.get("spans", []):
        if s.get("is_primary"):
            where = f" at {s['file_name']}:{s['line_start']}"
            break
    return re.sub(r"\s+", " ", f"{code}: {e.get('message', '')}{where}")[:200]


def rust_modes(dev_ok: bool) -> list[dict]:
    """The ways a crate is tried, best first: its tests' code and every feature compiled."""
    modes = []
    if dev_ok:
        modes += [{"profile": "test", "features": "all"}, {"profile": "test", "features": "default"}]
    return modes + [{"profile": "lib", "features": "all"}, {"profile": "lib", "features": "default"}]


def build_rust(trees: Path, tmp: Path) -> list[str]:
    all_names = run(["apt-cache", "pkgnames", "librust-"]).stdout.split()
    name_set = set(all_names)
    candidates = rust_candidates(all_names)
    limit = RUST_CRATES
    if RUST_OLD:
        candidates, limit = candidates[:OLD_RUST_CANDIDATES], OLD_RUST_CRATES
    unpacked = tmp / "unpacked"
    registry = unpacked / "usr/share/cargo/registry"
    select = trees / "rust-select"  # kept between attempts: its build caches only
    select.mkdir(parents=True, exist_ok=True)
    checker = RustChecker(select, registry, 2, RUST_JOBS)
    # Each candidate's verdict, kept between attempts so that a tree of another size is made
    # again without checking anew: package -> {version, dir, bytes, mode or None, why}.
    judged_file = trees / "rust-judged.json"
    judged = json.loads(judged_file.read_text()) if judged_file.is_file() else {}
    chosen: list[tuple[str, str, dict]] = []
    log: list[str] = []
    versions: dict[str, str] = {}
    batch = max(RUST_JOBS * 4, 8)

    def unpack(packages: list[str]) -> None:
        """Unpacks beside the registry and moves each crate in whole: checks running meanwhile
        read the registry, and a half-written crate in it would fail them."""
        staging = tmp / "staging"
        versions.update(v.split(" ", 1) for v in unpack_debs(trees, staging, packages))
        done = staging / "usr/share/cargo/registry"
        registry.mkdir(parents=True, exist_ok=True)
        if done.is_dir():
            for d in sorted(done.iterdir()):
                if not (registry / d.name).exists():
                    d.rename(registry / d.name)
        shutil.rmtree(staging)

    def judge(c: str, dirs: dict, devs: dict) -> tuple[str, dict | None, str, int]:
        if not dirs[c]:
            return c, None, "no registry directory", 0
        src = registry / dirs[c]
        if not (src / "Cargo.toml").is_file():
            return c, None, "no Cargo.toml", 0
        size = rust_source_bytes(src)
        if RUST_OLD and size > OLD_RUST_SOURCE_BYTES:
            return c, None, f"{size} bytes of Rust source, over the cap", size
        seen = judged.get(c)
        if seen and seen.get("version") == versions.get(c) and seen.get("dir") == dirs[c]:
            return c, seen["mode"], seen["why"], size
        why = []
        for mode in rust_modes(not devs[c]):
            with tempfile.TemporaryDirectory(dir=select) as t, checker.slot() as slot:
                dest = Path(t) / dirs[c]
                shutil.copytree(src, dest, symlinks=True)
                if mode["profile"] != "test":
                    strip_dev_dependencies(dest / "Cargo.toml")
                ok, err, _ = checker.check(dest, slot, mode, RUST_SELECT_TIMEOUT)
            if ok:
                mode = dict(mode, dev=("kept" if mode["profile"] == "test" else
                                       "missing: " + ", ".join(devs[c]) if devs[c] else
                                       "stripped: " + why[0]))
                return c, mode, "", size
            why.append(f"{mode['profile']}/{mode['features']}: {err}")
            if "no library targets" in err:
                break
        return c, None, why[0] if why else "no mode", size

    # Candidates are judged in the background while the next ones are unpacked; the verdicts
    # are taken in the candidates' order, so the choice does not depend on which check ends
    # first.
    pending: list[tuple[str, str | None, concurrent.futures.Future]] = []

    def take(block: bool) -> None:
        while pending and (block or pending[0][2].done()):
            c, d, future = pending.pop(0)
            c, mode, why, size = future.result()
            if not why.endswith("over the cap"):
                judged[c] = {"version": versions.get(c), "dir": d, "bytes": size,
                             "mode": mode, "why": why}
            if mode and len(chosen) < limit:
                chosen.append((c, d, mode))
                log.append(f"taken  {c} {versions.get(c, '?')} ({size} bytes): {mode}")
            elif mode:
                log.append(f"spare  {c}: checks, but {limit} were taken before it")
            else:
                log.append(f"passed {c}: {why}")
            note(log[-1])
            if block and len(pending) <= batch:
                break
        judged_file.write_text(json.dumps(judged, indent=1, sort_keys=True) + "\n")

    with concurrent.futures.ThreadPoolExecutor(max_workers=RUST_JOBS) as pool:
        for start in range(0, len(candidates), batch):
            take(False)
            # Enough crates taken, or sure to be once the pending ones check.
            if len(chosen) >= limit:
                break
            if len(chosen) + len(pending) >= limit:
                take(True)
                if len(chosen) >= limit:
                    break
            group = candidates[start:start + batch]
            wanted = [n for c in group for n in with_features(c, name_set)]
            unpack(sorted((apt_closure(wanted) | set(group)) - set(versions)))
            dirs = {c: registry_dir_of(sorted((trees / "debs").glob(f"{c}_*.deb"))[-1])
                    for c in group}
            devs: dict[str, list[str]] = {}
            for c in group:
                if not dirs[c]:
                    continue
                missing, extra = [], []
                for crate, feats in dev_dependencies(manifest_of(registry / dirs[c])):
                    package = f"librust-{crate.replace('_', '-').lower()}-dev"
                    if package in name_set:
                        extra += with_features(package, name_set)
                    else:
                        missing.append(crate)
                devs[c] = missing
                if extra and not missing:
                    unpack(sorted(apt_closure(extra) - set(versions)))
            pending += [(c, dirs[c], pool.submit(judge, c, dirs, devs)) for c in group]
            # At most two batches ahead of the verdicts.
            if len(pending) > 2 * batch:
                take(True)
        while pending and len(chosen) < limit:
            take(True)
        for _, _, future in pending:
            future.cancel()
    (trees / ("rust-old-selection.txt" if RUST_OLD else "rust-selection.txt")).write_text(
        "\n".join(log) + "\n")
    (tmp / "tree/crates").mkdir(parents=True)
    table = {}
    old = 0
    position = {c: i for i, c in enumerate(candidates)}
    for c, d, mode in chosen:
        dest = tmp / "tree/crates" / d
        shutil.copytree(registry / d, dest, symlinks=True)
        if mode["profile"] != "test":
            strip_dev_dependencies(dest / "Cargo.toml")
        is_old = old < OLD_RUST_CRATES and position[c] < OLD_RUST_CANDIDATES \
            and judged[c]["bytes"] <= OLD_RUST_SOURCE_BYTES
        old += is_old
        table[d] = dict(mode, package=c, version=versions.get(c, "?"), half=rust_half(c),
                        old=is_old, bytes=judged[c]["bytes"])
    registry.rename(tmp / "tree/.registry")
    shutil.rmtree(unpacked)
    if old < OLD_RUST_CRATES:
        note(f"only {old} of the first tree's {OLD_RUST_CRATES} crates are in this one")
    (tmp / "tree/.crates.json").write_text(json.dumps(table, indent=1, sort_keys=True) + "\n")
    return [f"crate {c} {versions.get(c, '?')} {mode['profile']}/{mode['features']} ({mode['dev']})"
            f" {rust_half(c)}{' old' if table[d]['old'] else ''}"
            for c, d, mode in chosen] + [f"{p} {v}" for p, v in sorted(versions.items())]


def build_csharp(trees: Path, tmp: Path) -> list[str]:
    versions = unpack_debs(trees, tmp / "unpacked", CSHARP_EXAMPLES + CSHARP_ASSEMBLIES)
    u = tmp / "unpacked"
    (tmp / "tree").mkdir()
    shutil.copytree(u / "usr/share/gtk-sharp2-examples", tmp / "tree/gtk-sharp2")
    shutil.copytree(u / "usr/share/gtk-sharp3-examples", tmp / "tree/gtk-sharp3")
    shutil.copytree(u / "usr/share/doc/libsbml5-examples/examples/csharp", tmp / "tree/libsbml")
    models = u / "usr/share/doc/libsbml5-examples/examples/sample-models"
    # Only the C# sources are analysed and built; the rest (data files, makefiles) stays out.
    for f in list((tmp / "tree").rglob("*")):
        if f.is_file() and f.suffix != ".cs":
            f.unlink()
    refs = tmp / "tree/.refs"
    for group, suffixes in {"gtk2": ("-2.0",), "gtk3": ("-3.0", "cairo-sharp-1.10")}.items():
        (refs / group).mkdir(parents=True)
        for d in sorted((u / "usr/lib/cli").iterdir()):
            if d.name.endswith(suffixes):
                for dll in d.glob("*.dll"):
                    shutil.copy(dll, refs / group / dll.name)
    (refs / "common").mkdir()
    for dll in ["Mono.Cairo.dll", "System.Drawing.dll"]:
        shutil.copy(u / "usr/lib/mono/4.5" / dll, refs / "common" / dll)
    for dll in (u / "usr/lib/x86_64-linux-gnu/mono").rglob("*.dll"):
        shutil.copy(dll, refs / "common" / dll.name)
    # The native half of libsbml's binding and libsbml's sample models, for running its
    # examples.
    shutil.copytree(models, refs / "models")
    (refs / "native").mkdir()
    for so in (u / "usr/lib/x86_64-linux-gnu/mono").rglob("*.so"):
        shutil.copy(so, refs / "native" / so.name)
    shutil.rmtree(u)
    return versions


def build_python(trees: Path, tmp: Path) -> list[str]:
    versions = unpack_debs(trees, tmp / "unpacked", PYTHON_PACKAGES)
    (tmp / "unpacked/usr/lib/python3.11").rename(tmp / "tree")
    shutil.rmtree(tmp / "unpacked")
    # The test package runs from beside the tree: `.`-prefixed, so the analysis never sees it.
    if (tmp / "tree/test").is_dir():
        (tmp / "tree/test").rename(tmp / "tree/.test")
    tests = tmp / "tests"
    versions += unpack_debs(trees, tests, [PYTHON_TESTS])
    shutil.copytree(tests / "usr/lib/python3.11/test", tmp / "tree/.test", symlinks=True,
                    dirs_exist_ok=True)
    shutil.rmtree(tests)
    # networkx sits in the tree as a top-level package, importable from the standard library's
    # own directory; pytest goes to .site, put on PYTHONPATH only when networkx's tests run.
    library = tmp / "library"
    versions += unpack_debs(trees, library, [PYTHON_LIBRARY, *PYTEST_PACKAGES])
    site = library / "usr/lib/python3/dist-packages"
    (site / "networkx").rename(tmp / "tree/networkx")
    site.rename(tmp / "tree/.site")
    shutil.rmtree(library)
    return versions


# ---------------------------------------------------------------------------------------------
# The editor

SERVER_LOG_FILTER = "info,kovrix_core::refactor=debug"


class Server:
    def __init__(self, lsp: Path, root: Path, log: Path):
        # A new file, not the old one emptied: a tree copied with hard links shares its log.
        log.unlink(missing_ok=True)
        self.log = open(log, "w")
        # The refactoring planner's DEBUG lines say why each action was withheld.
        env = dict(os.environ, KOVRIX_LOG=SERVER_LOG_FILTER, NO_COLOR="1")
        self.proc = subprocess.Popen([str(lsp), str(root)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, cwd=root, env=env)
        self.next_id = 0
        self.pending: tuple[float, str] | None = None
        threading.Thread(target=self.watch, daemon=True).start()

    def watch(self) -> None:
        """Says which request the server has left unanswered for a minute or more."""
        while self.proc.poll() is None:
            time.sleep(15)
            pending = self.pending
            if pending and time.time() - pending[0] > 60:
                note(f"no answer for {time.time() - pending[0]:.0f} s to {pending[1][:300]}")

    def send(self, message: dict) -> None:
        body = json.dumps(message).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()

    def read(self) -> dict:
        length = None
        while True:
            line = self.proc.stdout.readline()
            if not line:
                raise RuntimeError("the server closed its output")
            line = line.strip()
            if not line:
                break
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        return json.loads(self.proc.stdout.read(length))

    def request(self, method: str, params) -> object:
        self.next_id += 1
        rid = self.next_id
        self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
        self.pending = (time.time(), f"{method} {json.dumps(params)}")
        while True:
            m = self.read()
            if m.get("id") == rid and "method" not in m:
                self.pending = None
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result")
            if "method" in m and "id" in m:  # a request from the server: answer it emptily
                self.send({"jsonrpc": "2.0", "id": m["id"], "result": None})

    def notify(self, method: str, params) -> None:
        self.send({"jsonrpc": "2.0", "method": method, "params": params})

    def close(self) -> None:
        try:
            self.request("shutdown", None)
            self.notify("exit", None)
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()
            self.proc.wait()


def uri_of(path: Path) -> str:
    return "file://" + urllib.parse.quote(str(path))


def path_of(uri: str) -> Path:
    return Path(urllib.parse.unquote(urllib.parse.urlparse(uri).path))


def source_files(tree: Path, language: str) -> list[Path]:
    out = []
    for dirpath, dirnames, filenames in os.walk(tree):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".")
                             and d not in ("vendor", "build", "dist"))
        out += [Path(dirpath) / f for f in sorted(filenames) if f.endswith(LANG_EXT[language])]
    return out


def action_kind(action: dict) -> str:
    title = action.get("title", "")
    if title.startswith("Extract"):
        return "extract"
    if title.startswith("Merge"):
        return "merge"
    if title.startswith("Consolidate"):
        return "consolidate"
    return "other"


def collect_actions(lsp: Path, tree: Path, language: str) -> tuple[list[dict], dict]:
    """Every distinct action over every diagnostic, merges and consolidations resolved. The
    server's log is left in tree/../server.log."""
    server = Server(lsp, tree, tree.parent / "server.log")
    try:
        server.request("initialize", {
            "processId": os.getpid(), "rootUri": uri_of(tree),
            "capabilities": {"textDocument": {
                "codeAction": {"resolveSupport": {"properties": ["edit"]},
                               "dataSupport": True,
                               "codeActionLiteralSupport": {"codeActionKind": {
                                   "valueSet": ["refactor", "refactor.extract",
                                                "refactor.rewrite"]}}},
                "diagnostic": {"dynamicRegistration": False}}}})
        server.notify("initialized", {})
        started = time.time()
        actions: dict[str, dict] = {}
        files = source_files(tree, language)
        diagnostics = 0
        clusters: dict[str, set[str]] = {}  # cluster id -> the files its diagnostics are in
        for f in files:
            uri = uri_of(f)
            report = server.request("textDocument/diagnostic", {"textDocument": {"uri": uri}})
            items = (report or {}).get("items", [])
            diagnostics += len(items)
            for d in items:
                cluster = str((d.get("data") or {}).get("cluster_id", ""))
                clusters.setdefault(cluster, set()).add(str(f.relative_to(tree)))
                got = server.request("textDocument/codeAction", {
                    "textDocument": {"uri": uri}, "range": d["range"],
                    "context": {"diagnostics": [d], "only": ["refactor"]}}) or []
                for a in got:
                    kind = action_kind(a)
                    if "data" in a:
                        key = kind + ":" + json.dumps(a["data"], sort_keys=True)
                    else:
                        key = kind + ":" + hashlib.sha1(json.dumps(
                            a.get("edit"), sort_keys=True).encode()).hexdigest()
                    if key not in actions:
                        a["_key"] = key
                        a["_kind"] = kind
                        a["_file"] = str(f.relative_to(tree))
                        actions[key] = a
        for a in actions.values():
            if "edit" not in a and "data" in a:
                clean = {k: v for k, v in a.items() if not k.startswith("_")}
                resolved = server.request("codeAction/resolve", clean) or {}
                if "edit" in resolved:
                    a["edit"] = resolved["edit"]
                a["_refusal"] = (resolved.get("disabled") or {}).get("reason")
        stats = {"files": len(files), "diagnostics": diagnostics,
                 "seconds": round(time.time() - started), "clusters": clusters}
        return list(actions.values()), stats
    finally:
        server.close()


# ---------------------------------------------------------------------------------------------
# Applying an edit

def utf16_offset(text: str, line_starts: list[int], line: int, character: int) -> int:
    if line >= len(line_starts):
        return len(text)
    i = line_starts[line]
    units = 0
    while units < character and i < len(text) and text[i] != "\n":
        units += 2 if ord(text[i]) > 0xFFFF else 1
        i += 1
    return i


def apply_text_edits(text: str, edits: list[dict]) -> str:
    starts = [0] + [m.end() for m in re.finditer("\n", text)]
    spans = []
    for e in edits:
        r = e["range"]
        s = utf16_offset(text, starts, r["start"]["line"], r["start"]["character"])
        t = utf16_offset(text, starts, r["end"]["line"], r["end"]["character"])
        spans.append((s, t, e["newText"]))
    # Edits never overlap; applied from the end, an earlier one's offsets stay valid. Two
    # inserts at one point keep their order in the list.
    for s, t, new in sorted(spans, key=lambda x: (x[0], x[1]), reverse=True):
        text = text[:s] + new + text[t:]
    return text


def edited_files(edit: dict, tree: Path) -> dict[Path, str | None]:
    """The relative paths the edit changes and their new text (None: deleted)."""
    out: dict[Path, str | None] = {}

    def current(rel: Path) -> str:
        if rel in out:
            return out[rel] or ""
        return (tree / rel).read_text(encoding="utf-8", errors="surrogateescape")

    for uri, edits in (edit.get("changes") or {}).items():
        rel = path_of(uri).relative_to(tree)
        out[rel] = apply_text_edits(current(rel), edits)
    for change in edit.get("documentChanges") or []:
        kind = change.get("kind")
        if kind == "create":
            out[path_of(change["uri"]).relative_to(tree)] = ""
        elif kind == "delete":
            out[path_of(change["uri"]).relative_to(tree)] = None
        elif kind == "rename":
            old = path_of(change["oldUri"]).relative_to(tree)
            out[path_of(change["newUri"]).relative_to(tree)] = current(old)
            out[old] = None
        else:
            rel = path_of(change["textDocument"]["uri"]).relative_to(tree)
            out[rel] = apply_text_edits(current(rel), change["edits"])
    return out


def has_placeholder(edit: dict) -> bool:
    return "KovrixTodo" in json.dumps(edit) or "TODO: kovrix \\u2014 fix" in json.dumps(edit) \
        or "TODO: kovrix — fix" in json.dumps(edit, ensure_ascii=False)


# ---------------------------------------------------------------------------------------------
# Building, per language. Each builder answers ("builds" | "breaks" | "changed" | "excluded",
# a one-line reason).

def first_error(output: str, pattern: str) -> str:
    # Scratch directories are noise in a reason.
    output = re.sub(r"/\S*?/(?:rust|rust-old|csharp|python)-work/tmp[^/]*/", "", output)
    for line in output.splitlines():
        if re.search(pattern, line):
            return re.sub(r"\s+", " ", line.strip())[:160]
    tail = [l for l in output.splitlines() if l.strip()]
    return (tail[-1].strip() if tail else "no output")[:160]


def skip_rust_literal(text: str, i: int) -> int:
    """The index after the comment, string or char literal starting at `i`, else `i`."""
    if text.startswith("//", i):
        j = text.find("\n", i)
        return len(text) if j < 0 else j
    if text.startswith("/*", i):
        depth, j = 0, i
        while j < len(text):
            if text.startswith("/*", j):
                depth, j = depth + 1, j + 2
            elif text.startswith("*/", j):
                depth, j = depth - 1, j + 2
                if depth == 0:
                    return j
            else:
                j += 1
        return j
    m = re.compile(r'b?r(#*)"').match(text, i)
    if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
        end = text.find('"' + m.group(1), m.end())
        return len(text) if end < 0 else end + 1 + len(m.group(1))
    if text[i] == '"' or text.startswith('b"', i) and (i == 0 or not text[i - 1].isalnum()):
        j = i + (2 if text[i] == "b" else 1)
        while j < len(text) and text[j] != '"':
            j += 2 if text[j] == "\\" else 1
        return j + 1
    m = re.compile(r"b?'(?:\\(?:x..|u\{[0-9a-fA-F]*\}|.)|[^\\'])'").match(text, i)
    if m:
        return m.end()
    return i


def rust_cfg_regions(text: str) -> list[tuple[int, int, str]]:
    """(start, end, predicate) of every item or statement under a `#[cfg(...)]`."""
    out = []
    for m in re.finditer(r"#\[cfg\s*\(", text):
        depth, j = 1, m.end()
        while j < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[j], 0)
            j += 1
        predicate = text[m.end():j - 1]
        # The attributed item runs to its first `;` or the `}` closing its first `{`.
        depth, k = 0, j
        while k < len(text):
            n = skip_rust_literal(text, k)
            if n != k:
                k = n
                continue
            ch = text[k]
            if ch == "{":
                depth += 1
            elif ch == "}":
                depth -= 1
                if depth <= 0:
                    break
            elif ch == ";" and depth == 0:
                break
            k += 1
        out.append((m.start(), k + 1, predicate))
    return out


def eval_cfg(predicate: str, env: dict) -> bool | None:
    """The value of a cfg predicate on this machine in the crate's check, None where unknown."""
    tokens = re.findall(r'"(?:[^"\\]|\\.)*"|[A-Za-z_][A-Za-z0-9_]*|[(),=]', predicate)
    pos = 0

    def expr():
        nonlocal pos
        name = tokens[pos]
        pos += 1
        if pos < len(tokens) and tokens[pos] == "(" and name in ("all", "any", "not"):
            pos += 1
            args = []
            while tokens[pos] != ")":
                args.append(expr())
                if tokens[pos] == ",":
                    pos += 1
            pos += 1
            if name == "not":
                return None if args[0] is None else not args[0]
            if name == "all":
                return False if False in args else (None if None in args else True)
            return True if True in args else (None if None in args else False)
        if pos < len(tokens) and tokens[pos] == "=":
            value = tokens[pos + 1].strip('"')
            pos += 2
            if name == "feature":
                return True if env["all_features"] else value in env["features"]
            fixed = {"target_os": "linux", "target_family": "unix", "target_arch": "x86_64",
                     "target_pointer_width": "64", "target_endian": "little", "target_env": "gnu",
                     "target_vendor": "unknown", "panic": "unwind"}
            if name in fixed:
                return value == fixed[name]
            if name == "target_has_atomic":
                return True
            return None
        known = {"test": env["test"], "unix": True, "windows": False, "debug_assertions": True,
                 "doc": False, "doctest": False, "miri": False, "docsrs": False}
        return known.get(name)

    try:
        return expr()
    except (IndexError, KeyError):
        return None


def default_features(manifest: dict) -> set[str]:
    table = manifest.get("features", {})
    on, todo = set(), ["default"]
    while todo:
        f = todo.pop()
        if f in on:
            continue
        on.add(f)
        for item in table.get(f, []):
            item = item.split("/")[0].removeprefix("dep:").rstrip("?")
            todo.append(item)
    return on


def changed_spans(old: str, new: str) -> list[tuple[int, int]]:
    """Character spans of `old` that the edit replaced or inserted at."""
    a, b = old.splitlines(keepends=True), new.splitlines(keepends=True)
    starts = [0]
    for line in a:
        starts.append(starts[-1] + len(line))
    out = []
    for tag, i1, i2, _, _ in difflib.SequenceMatcher(None, a, b, autojunk=False).get_opcodes():
        if tag != "equal":
            out.append((starts[i1], starts[i2] if i2 > i1 else starts[i1]))
    return out


FILL_TYPE = re.compile(r"(?:\w+::)*KovrixFill(\d+)")


def fill_from_pair(a: str, b: str, found: dict[int, set[str]]) -> None:
    """Where type `a` holds a placeholder and `b` is what the compiler saw there, learn it."""
    m = FILL_TYPE.search(a)
    if not m or "KovrixFill" in b:
        return
    pre, post = a[:m.start()], a[m.end():]
    if b.startswith(pre) and b.endswith(post) and len(b) > len(pre) + len(post):
        found.setdefault(int(m.group(1)), set()).add(b[len(pre):len(b) - len(post)])


def rust_expected_types(errors: list[dict], spelled: dict[str, str] | None = None
                        ) -> dict[int, set[str]]:
    """What rustc's E0308 messages say each placeholder slot should have been. A type named
    both by its last segment and by its path counts once, by the short name; `spelled` learns
    the path for it."""
    found: dict[int, set[str]] = {}
    quoted = r"(?:[a-z ]+ )?`(.+?)`"
    for e in errors:
        if (e.get("code") or {}).get("code") != "E0308":
            continue
        texts = [c.get("message", "") for c in e.get("children", [])]
        texts += [s.get("label") or "" for s in e.get("spans", [])]
        for t in texts:
            t = t.replace("found integer", "found `{integer}`").replace(
                "found floating-point number", "found `{float}`")
            for m in re.finditer(rf"expected {quoted},?\s*\n?\s*found {quoted}", t):
                fill_from_pair(m.group(1), m.group(2), found)
                fill_from_pair(m.group(2), m.group(1), found)
    # A label may name a type without its arguments (`Vec`) where a note names it whole.
    for slot, types in found.items():
        found[slot] = {t for t in types
                       if not any(u != t and re.sub(r"<.*", "", u) == t for u in types)}
        # `_` is a hole inference left open, not a type the copies disagree on.
        whole = {t for t in found[slot] if not re.search(r"(?<![\w'])_(?!\w)", t)}
        found[slot] = whole or found[slot]
        # One type named by its path in a note and by its last segment in a label is one type:
        # the short name is kept, and rustc's suggested import brings its path where needed.
        named: dict[str, str] = {}
        for t in sorted(found[slot], key=len):
            short = named.setdefault(re.sub(r"\b(?:[A-Za-z_]\w*::)+", "", t), t)
            if spelled is not None and short != t:
                spelled[short] = t
        found[slot] = set(named.values())
    return found


def rust_suggested_imports(errors: list[dict]) -> dict[str, str]:
    """Type name -> the path rustc suggests importing it by, for each type it could not find."""
    out = {}
    for e in errors:
        m = re.search(r"cannot find type `(\w+)`", e.get("message", ""))
        if not m:
            continue
        for child in e.get("children", []):
            for span in child.get("spans", []):
                hint = (span.get("suggested_replacement") or "").strip()
                path = re.fullmatch(r"use ((?:[\w]+::)+" + m.group(1) + r");", hint)
                if path and m.group(1) not in out:
                    out[m.group(1)] = path.group(1)
    return out


def rust_suggested_paths(errors: list[dict]) -> dict[str, str]:
    """Path written -> the similar path rustc suggests, for each path it could not resolve."""
    out = {}
    for e in errors:
        if (e.get("code") or {}).get("code") not in ("E0433", "E0412", "E0425"):
            continue
        for child in e.get("children", []):
            for span in child.get("spans", []):
                hint = (span.get("suggested_replacement") or "").strip()
                if not re.fullmatch(r"[\w:]+", hint) or not span.get("text"):
                    continue
                line = span["text"][0]
                written = line["text"][line["highlight_start"] - 1:line["highlight_end"] - 1]
                if re.fullmatch(r"[\w:]+", written) and written != hint:
                    out.setdefault(written, hint)
    return out


def writable_rust_type(t: str, crate_names: set[str]) -> str | None:
    """`t` as it can be written in the helper's signature, None where it has no name."""
    if re.search(r"\[closure@|\[async|\{(?!integer\}|float\})|\bimpl\s|\bdyn\s*$|opaque", t):
        return None
    if re.search(r"(?<![\w'])_(?!\w)", t):  # a hole inference left open
        return None
    t = t.replace("{integer}", "i32").replace("{float}", "f64")
    t = re.sub(r"'(?!static\b)[A-Za-z_]\w*", "'_", t)

    def anchor(m):
        head = m.group(1)
        if head in ("std", "core", "alloc", "crate", "self", "super") or head in crate_names:
            return m.group(0)
        return "crate::" + m.group(0)
    return re.sub(r"(?<![\w:])([a-z_][a-z0-9_]*)::", anchor, t)


class RustBuilder:
    def __init__(self, trees: Path, tree: Path):
        self.tree = tree
        self.work = trees / f"{tree.parent.name}-work"
        self.checker = RustChecker(self.work, tree / ".registry", 1, RUST_JOBS)
        self.modes = json.loads((tree / ".crates.json").read_text())
        self.baseline: dict[str, tuple[bool, str]] = {}
        self.compiled: dict[str, set[str]] = {}
        self.lock = threading.Lock()
        self.crate_locks: dict[str, threading.Lock] = {}

    def unit_of(self, rel: Path) -> str:
        return rel.parts[1]  # crates/<crate>/...

    def check(self, crate_dir: Path, crate: str, slot: str,
              which: tuple[str, ...] = ("--lib",)) -> tuple[bool, str, list[dict]]:
        return self.checker.check(crate_dir, slot, self.modes[crate], which=which)

    def copy_crate(self, crate: str, into: Path) -> Path:
        dest = into / crate
        shutil.copytree(self.tree / "crates" / crate, dest, symlinks=True)
        return dest

    def crate_lock(self, crate: str) -> threading.Lock:
        with self.lock:
            return self.crate_locks.setdefault(crate, threading.Lock())

    def base(self, crate: str, which: tuple[str, ...] = ("--lib",)) -> tuple[bool, str]:
        key = crate + " " + " ".join(which)
        with self.crate_lock(crate):
            if key not in self.baseline:
                with tempfile.TemporaryDirectory(dir=self.work) as tmp, \
                        self.checker.slot() as slot:
                    dest = self.copy_crate(crate, Path(tmp))
                    ok, why, _ = self.check(dest, crate, slot, which)
                    self.baseline[key] = (ok, why)
                    if which == ("--lib",):
                        self.compiled[crate] = self.checker.compiled_files(dest, slot)
            return self.baseline[key]

    def target_of(self, crate: str, inside: str) -> tuple[str, ...] | None:
        """The cargo target that compiles `inside` in this crate's check, None if none does."""
        if not self.compiled[crate] or inside in self.compiled[crate]:
            return ("--lib",)
        if self.modes[crate]["profile"] != "test":
            return None  # integration tests, benches and examples need the dev-dependencies
        manifest = manifest_of(self.tree / "crates" / crate)
        parts = Path(inside).parts
        for kind, flag, folder in (("test", "--test", "tests"), ("bench", "--bench", "benches"),
                                   ("example", "--example", "examples")):
            for t in manifest.get(kind, []):
                if t.get("path") == inside and t.get("name"):
                    return (flag, t["name"])
            if parts[0] == folder and len(parts) == 2 and inside.endswith(".rs"):
                return (flag, Path(inside).stem)
            if parts[0] == folder and len(parts) == 3 and parts[2] == "main.rs":
                return (flag, parts[1])
        return None

    def targets(self, files: dict[Path, str | None]) -> tuple[dict[str, set], str]:
        """The targets each crate's check must compile for the edit, or why some of it is code
        no check compiles."""
        out: dict[str, set] = {}
        for rel, text in files.items():
            crate = self.unit_of(rel)
            inside = str(Path(*rel.parts[2:]))
            which = self.target_of(crate, inside)
            if which is None:
                return {}, f"{inside} is not part of the checked library"
            out.setdefault(crate, set()).add(which)
            mode = self.modes[crate]
            path = self.tree / rel
            old = path.read_text(encoding="utf-8", errors="surrogateescape") if path.is_file() else ""
            env = {"test": mode["profile"] == "test", "all_features": mode["features"] == "all",
                   "features": default_features(manifest_of(self.tree / "crates" / crate))}
            regions = rust_cfg_regions(old)
            for s, t in changed_spans(old, text or ""):
                for rs, re_, predicate in regions:
                    if rs <= s and t <= re_ and rs < t and eval_cfg(predicate, env) is not True:
                        what = "test-only code of a crate checked without its tests" \
                            if predicate.strip() == "test" else f"code under #[cfg({predicate})]"
                        return {}, f"{inside}: {what}"
        return out, ""

    def build(self, files: dict[Path, str | None]) -> tuple[str, str]:
        crates = sorted({self.unit_of(rel) for rel in files})
        for crate in crates:
            ok, why = self.base(crate)
            if not ok:
                return "excluded", f"{crate} did not build before the edit: {why}"
        targets, away = self.targets(files)
        if away:
            return "uncompiled", away
        for crate, whiches in sorted(targets.items()):
            for which in sorted(whiches):
                ok, why = self.base(crate, which)
                if not ok:
                    return "excluded", f"{crate} {' '.join(which)} did not build before the edit: {why}"
        ok, why, _ = self.check_edited(files, targets)
        return ("builds", "") if ok else ("breaks", why)

    def check_edited(self, files: dict[Path, str | None],
                     targets: dict[str, set]) -> tuple[bool, str, list[dict]]:
        for crate, whiches in sorted(targets.items()):
            with tempfile.TemporaryDirectory(dir=self.work) as tmp, self.checker.slot() as slot:
                dest = self.copy_crate(crate, Path(tmp))
                write_files(files, dest.parent, prefix=Path("crates"))
                for which in sorted(whiches):
                    ok, why, errors = self.check(dest, crate, slot, which)
                    if not ok:
                        return False, f"{crate}: {why}", errors
        return True, "", []

    def fill(self, files: dict[Path, str | None]) -> tuple[str, str]:
        """Checks the edit again with each `KovrixTodo` replaced by the type rustc expected."""
        alias = re.compile(r"type\s+KovrixTodo\s*=\s*\(\)\s*;")
        slots = 0
        marked: dict[Path, str | None] = {}
        home = None
        for rel, text in files.items():
            if text is None or "KovrixTodo" not in text:
                marked[rel] = text
                continue
            if alias.search(text):
                home = rel
            body = alias.sub("\x00", text)
            # The TODO naming the placeholder is a comment, not a slot.
            body = re.sub(r"//[^\n]*", lambda m: m.group(0).replace("KovrixTodo", "placeholder"),
                          body)

            def number(_m):
                nonlocal slots
                slots += 1
                return f"KovrixFill{slots - 1}"
            marked[rel] = re.sub(r"\bKovrixTodo\b", number, body)
        if home is None:
            return "unfilled", "the placeholder's alias is not in the edit"
        crate = self.unit_of(home)
        targets, _ = self.targets(files)
        manifest = manifest_of(self.tree / "crates" / crate)
        names = {k.replace("-", "_") for k in manifest.get("dependencies", {})}
        names |= {k.replace("-", "_") for k in manifest.get("dev-dependencies", {})}
        # Outside the library (tests, examples) the crate itself is an external crate.
        names.add(str(manifest.get("lib", {}).get("name")
                      or manifest.get("package", {}).get("name", "")).replace("-", "_"))
        known: dict[int, str] = {}
        why = "no slot"
        spelled: dict[str, str] = {}  # a type's short name -> the path rustc also gave it
        for _ in range(5):
            decls = " ".join(f"struct KovrixFill{i};" for i in range(slots) if i not in known)
            attempt = {}
            for rel, text in marked.items():
                if text is not None:
                    text = text.replace("\x00", decls)
                    for i, t in known.items():
                        text = re.sub(rf"\bKovrixFill{i}\b", lambda _m, t=t: t, text)
                attempt[rel] = text
            ok, why, errors = self.check_edited(attempt, targets)
            if ok:
                # A slot the compiler never asked about takes any type, even a new empty one.
                return "filled", f"{len(known)} of {slots} placeholders filled"
            if len(known) == slots:
                # rustc names a type by its shortest unambiguous name, which the helper's scope
                # may not see; its own suggested import says where the type lives.
                imports = rust_suggested_imports(errors)
                renamed = {i: re.sub(r"(?<![\w:])(\w+)\b", lambda m: imports.get(m.group(1), m.group(0)), t)
                           for i, t in known.items()}
                for written, hint in rust_suggested_paths(errors).items():
                    # The suggestion replaces the one segment rustc underlined, and may
                    # bring the path's start with it.
                    lead = r"(?:\bcrate::)?(?<!\w)" if hint.startswith("crate::") else r"(?<![\w:])"
                    renamed = {i: re.sub(rf"{lead}{re.escape(written)}(?!\w)",
                                         lambda _m: hint, t) for i, t in renamed.items()}
                if renamed == known:
                    # The short name may mean another type where the helper stands (a crate's
                    # own `Result` alias): the path rustc gave is tried once.
                    renamed = {i: writable_rust_type(spelled.pop(t), names) or t
                               if t in spelled else t for i, t in known.items()}
                if renamed == known:
                    # A type of the crate that the helper's module does not import: rustc gives
                    # only its last segment, and may take it for another type of that name
                    # (`std::str::Matches` for the crate's `Matches`). Tried once from the root.
                    def from_root(t: str) -> str:
                        lent = re.match(r"(?:&(?:mut )?)*", t).group(0)
                        named = t[len(lent):]
                        last = re.sub(r"^(?:\w+::)+", "", named)
                        plain = not named.startswith("crate::") and \
                            re.fullmatch(r"[A-Z]\w*(<.*>)?", last)
                        return f"{lent}crate::{last}" if plain else t
                    renamed = {i: from_root(t) for i, t in known.items()}
                if renamed != known:
                    known = renamed
                    continue
                return "filled-breaks", why
            failure = learn_slot_types(rust_expected_types(errors, spelled), known, slots, why,
                                       lambda t: writable_rust_type(t, names))
            if failure:
                return "unfilled", failure
        return "unfilled", f"still unfilled after five rounds ({why})"


def write_files(files: dict[Path, str | None], root: Path, prefix: Path | None = None) -> None:
    """Writes `files` under `root`; with `prefix`, only those under it, relative to it."""
    for rel, text in files.items():
        if prefix is not None:
            if not rel.is_relative_to(prefix):
                continue
            rel = rel.relative_to(prefix)
        target = root / rel
        if target.exists() or target.is_symlink():
            target.unlink()
        if text is not None:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(text, encoding="utf-8", errors="surrogateescape")


UNSTABLE = "<differs between unedited runs>"


def mask_unstable(output: str, reference: str, differing: bool) -> str:
    """`output` with each line masked where `reference` has the mask there, or with `differing`
    also where its line differs (line counts equal); unchanged otherwise."""
    a, b = output.split("\n"), reference.split("\n")
    if len(a) != len(b):
        return output
    return "\n".join(UNSTABLE if y == UNSTABLE or (differing and x != y) else x
                     for x, y in zip(a, b))


class CSharpBuilder:
    def __init__(self, trees: Path, tree: Path):
        self.tree = tree
        self.work = trees / "csharp-work"
        self.work.mkdir(exist_ok=True)
        self.baseline: dict[str, tuple[bool, str]] = {}
        self.outputs: dict[tuple, tuple[bool, str]] = {}
        self.lock = threading.Lock()

    def refs(self, rel: Path) -> list[str]:
        group = {"gtk-sharp2": "gtk2", "gtk-sharp3": "gtk3"}.get(rel.parts[0])
        dlls = sorted((self.tree / ".refs/common").glob("*.dll"))
        if group:
            dlls += sorted((self.tree / ".refs" / group).glob("*.dll"))
        return ["-r:" + str(d) for d in dlls] + ["-r:System.Xml.dll"]

    def compile(self, root: Path, sources: list[Path], rel: Path) -> tuple[bool, str]:
        return self.compile_output(root, sources, rel)[:2]

    def compile_output(self, root: Path, sources: list[Path], rel: Path) -> tuple[bool, str, str]:
        with tempfile.TemporaryDirectory(dir=self.work) as out:
            r = run(["mcs", "-target:library", "-nowarn:0168,0219,0414,0618,0612",
                     f"-out:{out}/unit.dll", "-unsafe", *self.refs(rel),
                     *[str(root / s) for s in sources]], timeout=BUILD_TIMEOUT)
        return r.returncode == 0, first_error(r.stdout, r"error CS"), r.stdout

    def unit(self, rel: Path) -> list[Path] | None:
        """The sources built with `rel`: itself, else its directory's, else none."""
        key = str(rel)
        with self.lock:
            cached = self.baseline.get(key)
        if cached is None:
            alone = self.compile(self.tree, [rel], rel)
            if alone[0]:
                cached = (True, "alone")
            else:
                siblings = sorted(p.relative_to(self.tree) for p in (self.tree / rel.parent).glob("*.cs"))
                together = self.compile(self.tree, siblings, rel)
                cached = (together[0], "directory" if together[0] else alone[1])
            with self.lock:
                self.baseline[key] = cached
        if not cached[0]:
            return None
        if cached[1] == "alone":
            return [rel]
        return sorted(p.relative_to(self.tree) for p in (self.tree / rel.parent).glob("*.cs"))

    def build(self, files: dict[Path, str | None]) -> tuple[str, str]:
        units = {}
        for rel in files:
            u = self.unit(rel)
            if u is None:
                return "excluded", f"{rel} did not build before the edit: {self.baseline[str(rel)][1]}"
            units[rel] = u
        ok, why, _ = self.compile_edited(files, units)
        if not ok:
            return "breaks", why
        return self.compare_runs(files, units)

    def not_runnable(self, root: Path, sources: list[Path]) -> str | None:
        """Why the program these sources make is not run, None when it runs headless."""
        text = "".join((root / s).read_text(errors="replace") for s in sources if (root / s).exists())
        if not re.search(r"\bstatic\s+(?:void|int)\s+Main\s*\(", text):
            return "no Main"
        if re.search(r"\busing\s+(?:Gtk|Gdk|Glade|Gnome|GLib)\s*;|\b(?:Gtk|Gdk|Glade)\.|"
                     r"Application\.Init", text):
            return "GUI program, not run"
        return None

    def model_for(self, rel: Path) -> Path | None:
        """A sample model for a libsbml example: one of its package's, else a core one."""
        models = self.tree / ".refs/models"
        if rel.parts[0] != "libsbml" or not models.is_dir():
            return None
        package = models / rel.parts[1] if len(rel.parts) > 2 else None
        for folder in ([package] if package else []) + [models / "from-spec/level-2"]:
            found = sorted(folder.glob("*.xml")) if folder and folder.is_dir() else []
            if found:
                return found[0]
        return None

    def run_program(self, root: Path, sources: list[Path], rel: Path) -> tuple[bool, str]:
        """(ran, exit status, output and the files it wrote) of the program, run with no input.
        An example that answers with its usage is run again with a sample model, then with a
        model and an output file."""
        with tempfile.TemporaryDirectory(dir=self.work) as out:
            r = run(["mcs", "-target:exe", "-nowarn:0168,0219,0414,0618,0612",
                     f"-out:{out}/program.exe", "-unsafe", *self.refs(rel),
                     *[str(root / s) for s in sources if (root / s).exists()]],
                    timeout=BUILD_TIMEOUT)
            if r.returncode != 0:
                return False, "does not build as a program: " + first_error(r.stdout, r"error CS")
            for ref in self.refs(rel):
                dll = Path(ref.removeprefix("-r:"))
                if dll.is_file():
                    shutil.copy(dll, out)
            before = set(os.listdir(out))
            env = dict(os.environ, LANG="C.UTF-8",
                       LD_LIBRARY_PATH=str(self.tree / ".refs/native"))
            model = self.model_for(rel)
            tries = [[]] + ([[str(model)], [str(model), "out.xml"]] if model else [])
            for args in tries:
                try:
                    r = subprocess.run(["mono", "program.exe", *args], cwd=out, env=env,
                                       timeout=60, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                       text=True, errors="replace")
                except subprocess.TimeoutExpired:
                    return False, "timed out"
                if not ("usage" in r.stdout.lower() and r.returncode != 0):
                    break
            shown = " ".join(Path(a).name for a in args)
            output = f"args [{shown}] exit {r.returncode}\n" + r.stdout.replace(out, "<dir>")
            for name in sorted(set(os.listdir(out)) - before):
                data = (Path(out) / name).read_bytes()
                output += f"\nwrote {name}: {hashlib.sha1(data).hexdigest()}"
            return True, output

    def compare_runs(self, files: dict[Path, str | None], units: dict) -> tuple[str, str]:
        """Runs each console program the edit touches before and after; "changed" where what it
        prints or its exit status differs."""
        notes = []
        with tempfile.TemporaryDirectory(dir=self.work) as tmp:
            root = Path(tmp)
            needed = {p for u in units.values() for p in u} | set(files)
            for p in needed:
                (root / p).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(self.tree / p, root / p)
            write_files(files, root)
            for rel, sources in sorted(units.items()):
                why = self.not_runnable(self.tree, sources)
                if why:
                    notes.append(why)
                    continue
                key = tuple(map(str, sources))
                with self.lock:
                    before = self.outputs.get(key)
                if before is None:
                    before = self.run_program(self.tree, sources, rel)
                    if before[0]:
                        # Lines that differ between two unedited runs (timings) are not compared.
                        again = self.run_program(self.tree, sources, rel)
                        before = (True, mask_unstable(before[1], again[1], True))
                    with self.lock:
                        self.outputs[key] = before
                if not before[0]:
                    notes.append(f"not run: {before[1]}")
                    continue
                ran, after = self.run_program(root, sources, rel)
                after = mask_unstable(after, before[1], False)
                if not ran or after != before[1]:
                    diff = [l for l in difflib.unified_diff(before[1].splitlines(),
                                                           after.splitlines(), lineterm="", n=0)
                            if not l.startswith(("---", "+++", "@@"))]
                    return "changed", f"{rel}: output differs: {' | '.join(diff[:4])[:200]}"
                first = before[1].split("\n", 1)[0]
                usage = "usage" in before[1].lower() and not first.endswith(" 0")
                notes.append("output unchanged (prints only its usage)" if usage
                             else "output unchanged, exit " + first.rsplit(" ", 1)[-1])
        return "builds", "; ".join(sorted(set(notes)))

    def compile_edited(self, files: dict[Path, str | None], units=None) -> tuple[bool, str, str]:
        units = units or {rel: self.unit(rel) for rel in files}
        with tempfile.TemporaryDirectory(dir=self.work) as tmp:
            root = Path(tmp)
            needed = {p for u in units.values() for p in u} | set(files)
            for p in needed:
                (root / p).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(self.tree / p, root / p)
            write_files(files, root)
            for rel, sources in units.items():
                ok, why, output = self.compile_output(
                    root, [s for s in sources if (root / s).exists()], rel)
                if not ok:
                    return False, f"{rel}: {why}", output
        return True, "", ""

    def fill(self, files: dict[Path, str | None]) -> tuple[str, str]:
        """Compiles the edit again with each placeholder `object` replaced by the type mcs saw."""
        returns = re.compile(r"\bobject(\s+\w+\s*\([^\n]*\)\s*// TODO: kovrix — fix return type)")
        parameter = re.compile(r"\bobject(\s+@?\w+\s*/\* TODO: kovrix — fix type \*/)")
        slots = 0
        marked: dict[Path, str | None] = {}

        def number(m):
            nonlocal slots
            slots += 1
            return f"KovrixFill{slots - 1}{m.group(1)}"
        for rel, text in files.items():
            if text is not None:
                text = parameter.sub(number, returns.sub(number, text))
            marked[rel] = text
        if not slots:
            return "unfilled", "no placeholder found in the edit"
        known: dict[int, str] = {}
        why = ""
        for _ in range(3):
            attempt = {}
            for rel, text in marked.items():
                if text is not None and "KovrixFill" in text:
                    for i, t in known.items():
                        text = re.sub(rf"\bKovrixFill{i}\b", lambda _m, t=t: t, text)
                    text += "".join(f"\ninternal class KovrixFill{i} {{}}\n"
                                    for i in range(slots) if i not in known)
                attempt[rel] = text
            ok, why, output = self.compile_edited(attempt)
            if ok:
                return "filled", f"{len(known)} of {slots} placeholders filled"
            if len(known) == slots:
                return "filled-breaks", why
            learned: dict[int, set[str]] = {}
            for m in re.finditer(r"cannot convert `(.+?)' expression to type `(?:[\w.]+\.)?KovrixFill(\d+)'"
                                 r"|Cannot implicitly convert type `(.+?)' to `(?:[\w.]+\.)?KovrixFill(\d+)'",
                                 output):
                t, i = (m.group(1), m.group(2)) if m.group(2) else (m.group(3), m.group(4))
                learned.setdefault(int(i), set()).add(t)
            for m in re.finditer(r"Cannot implicitly convert type `(?:[\w.]+\.)?KovrixFill(\d+)' to `(.+?)'",
                                 output):
                learned.setdefault(int(m.group(1)), set()).add(m.group(2))
            failure = learn_slot_types(learned, known, slots, why, writable_csharp_type)
            if failure:
                return "unfilled", failure
        return "unfilled", f"still unfilled after three rounds ({why})"


class PythonBuilder:
    def __init__(self, trees: Path, tree: Path):
        self.tree = tree
        self.work = trees / "python-work"
        self.work.mkdir(exist_ok=True)
        self.baseline: dict[str, tuple[bool, object]] = {}
        self.locks: dict[str, threading.Lock] = {}
        self.lock = threading.Lock()

    def test_for(self, rel: Path) -> str | None:
        if rel.parts[0] == "networkx":
            return self.networkx_test_for(rel)
        parts = list(rel.with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        tests = self.tree / ".test"
        candidates = ["_".join(parts), "_".join(parts).lstrip("_"), parts[0], parts[0].lstrip("_"),
                      parts[0].removeprefix("_py")]
        for c in candidates:
            name = "test_" + c
            if (tests / f"{name}.py").is_file() or (tests / name).is_dir():
                return name
        return None

    def networkx_test_for(self, rel: Path) -> str | None:
        """pytest's target for an edited networkx file: itself where it is a test, else the
        test_<module>.py beside it, else its package's tests/ (the nearest one up)."""
        if rel.name.startswith("test_"):
            return str(rel)
        folder = rel.parent
        if rel.name != "__init__.py" and (self.tree / folder / "tests" / f"test_{rel.name}").is_file():
            return str(folder / "tests" / f"test_{rel.name}")
        while folder.parts:
            if folder.name == "tests":
                return str(folder)
            if (self.tree / folder / "tests").is_dir():
                return str(folder / "tests")
            folder = folder.parent
        return None

    def prefix_copy(self, into: Path) -> Path:
        """A PYTHONHOME whose lib/python3.11 holds hard links to the tree and its tests."""
        lib = into / "lib/python3.11"
        lib.parent.mkdir(parents=True)
        subprocess.run(["cp", "-al", str(self.tree), str(lib)], check=True)
        os.rename(lib / ".test", lib / "test")
        return into

    def run_tests(self, home: Path, test: str) -> tuple[bool, object]:
        xml = home / "junit.xml"
        env = {"PATH": "/usr/bin:/bin", "PYTHONHOME": str(home), "HOME": str(home),
               "LANG": "C.UTF-8", "TMPDIR": str(home)}
        if test.startswith("networkx"):
            lib = home / "lib/python3.11"
            env["PYTHONPATH"] = str(lib / ".site")
            cmd = ["-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", str(lib / "networkx"),
                   "--junit-xml", str(xml), str(lib / test)]
        else:
            cmd = ["-m", "test", "--junit-xml", str(xml), test]
        try:
            r = run([PYTHON, "-X", "frozen_modules=off", *cmd], env=env, cwd=home,
                    timeout=TEST_TIMEOUT)
        except subprocess.TimeoutExpired:
            return False, "timed out"
        if not xml.is_file():
            return False, first_error(r.stdout, r"Error|error")
        results = {}
        for case in ET.parse(xml).getroot().iter("testcase"):
            status = "ok"
            for child in case:
                if child.tag in ("failure", "error", "skipped"):
                    status = child.tag
            results[f"{case.get('classname')}.{case.get('name')}"] = status
        return True, results

    def base(self, test: str) -> tuple[bool, object]:
        with self.lock:
            lock = self.locks.setdefault(test, threading.Lock())
        with lock:
            if test not in self.baseline:
                with tempfile.TemporaryDirectory(dir=self.work) as tmp:
                    self.baseline[test] = self.run_tests(self.prefix_copy(Path(tmp)), test)
            return self.baseline[test]

    def build(self, files: dict[Path, str | None]) -> tuple[str, str]:
        with tempfile.TemporaryDirectory(dir=self.work) as tmp:
            home = self.prefix_copy(Path(tmp))
            lib = home / "lib/python3.11"
            write_files(files, lib)
            for rel, text in files.items():
                if text is None:
                    continue
                r = run([PYTHON, "-c", "import py_compile,sys; py_compile.compile(sys.argv[1], "
                         "doraise=True)", str(lib / rel)], timeout=BUILD_TIMEOUT)
                if r.returncode != 0:
                    return "breaks", f"{rel}: {first_error(r.stdout, r'Error')}"
            tests = sorted({t for t in (self.test_for(rel) for rel in files) if t})
            if not tests:
                return "builds", "no tests"
            for test in tests:
                ok, before = self.base(test)
                if not ok:
                    return "excluded", f"{test} did not run before the edit: {before}"
                ok, after = self.run_tests(home, test)
                if not ok:
                    return "changed", f"{test}: {after}"
                if after != before:
                    diff = sorted(k for k in set(before) | set(after) if before.get(k) != after.get(k))
                    shown = ", ".join(f"{k} {before.get(k, 'absent')}->{after.get(k, 'absent')}"
                                      for k in diff[:3])
                    return "changed", f"{test}: {len(diff)} tests differ ({shown})"
        return "builds", ", ".join(tests)


# ---------------------------------------------------------------------------------------------

results_lock = threading.Lock()


def cluster_of(action: dict) -> str:
    if "data" in action:
        return str(action["data"].get("cluster_id", ""))
    m = re.search(r"(?:extracted_from_cluster_|ExtractedFromCluster_)(\w+)", json.dumps(action["edit"]))
    return m.group(1) if m else ""


def sample_key(action: dict) -> str:
    return hashlib.sha1(action["_key"].encode()).hexdigest()


def rust_tree_rule() -> str:
    return f"the first {RUST_CRATES} crates that check, of any size"


TREE_RULES = {
    "rust": rust_tree_rule(),
    "rust-old": f"the first {OLD_RUST_CRATES} crates that check with at most "
                f"{OLD_RUST_SOURCE_BYTES} bytes of source among the first {OLD_RUST_CANDIDATES}",
    "csharp": "gtk-sharp2, gtk-sharp3 and libsbml examples, libsbml's native glue and models",
    "python": "python3.11 standard library and networkx",
}


WITHHELD_LINE = re.compile(r"\b(refactoring withheld|extract withheld)((?:\s+\w+=(?:\"(?:[^\"\\]|\\.)*\"|\S+))*)\s*$")
LOG_FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')


def withheld_events(log: Path) -> set[tuple[str, str, str]]:
    """(action, cluster, reason) of every refusal the server logged, each once however often
    the editor asked. The older "extract withheld" line names its reason in prose (a node kind,
    a sentence naming a variable); that text is kept, the names in it blanked."""
    out = set()
    if not log.is_file():
        return out
    for line in log.read_text(errors="replace").splitlines():
        m = WITHHELD_LINE.search(re.sub(r"\x1b\[[0-9;]*m", "", line))
        if not m:
            continue
        fields = {}
        for k, v in LOG_FIELD.findall(m.group(2)):
            if v.startswith('"'):
                v = re.sub(r"\\(.)", r"\1", v[1:-1])
            fields[k] = v
        reason = fields.get("reason", "?")
        if m.group(1) == "extract withheld":
            reason = "extract withheld: " + re.sub(r"`[^`]*`", "`…`", reason)
        out.add((fields.get("action", "extract"), fields.get("cluster", ""), reason))
    return out


def break_class(status: str, why: str) -> str:
    """An edit's break by the compiler's code (rustc's E…, mcs's CS…, Python's exception)."""
    m = re.search(r"\b(E\d{4}|CS\d{4})\b", why) or re.search(r"\b(\w+Error)\b", why)
    code = m.group(1) if m else ("edit does not apply" if "edit does not apply" in why
                                 else "timed out" if "timed out" in why else "no code")
    return ("engine fault after filling: " if status == "filled-breaks" else "engine fault: ") + code


class Grouping:
    """Which part of a language's tree a file is in: a Rust crate's half, a Python library, a C#
    corpus. An action belongs to the group of the files it edits (where it was offered, when it
    has no edit); one spanning two groups is counted apart under both names joined."""

    def __init__(self, language: str, analysed: Path):
        self.language = language
        self.crates = json.loads((analysed / ".crates.json").read_text()) \
            if language == "rust" else {}
        self.order = {"rust": ["tuning", "check"], "python": ["stdlib", "networkx"],
                      "csharp": ["gtk-sharp2", "gtk-sharp3", "libsbml"]}[language]

    def group(self, rel: str) -> str:
        parts = Path(rel).parts
        if self.language == "rust":
            return self.crates[parts[1]]["half"]
        if self.language == "python":
            return "networkx" if parts[0] == "networkx" else "stdlib"
        return parts[0]

    def views(self, rels: set[str]) -> list[str]:
        """The columns an action with these files is counted in."""
        groups = sorted({self.group(r) for r in rels}, key=lambda g: self.order.index(g))
        out = ["+".join(groups) if groups else "none", "all"]
        if self.language == "rust" and rels and all(self.crates[Path(r).parts[1]]["old"]
                                                    for r in rels):
            out.append(f"old {OLD_RUST_CRATES}")
        return out

    def columns(self, seen: set[str]) -> list[str]:
        extra = sorted(v for v in seen if v not in self.order and v != "all"
                       and not v.startswith("old "))
        return self.order + extra + ["all"] + sorted(v for v in seen if v.startswith("old "))


def action_files(a: dict, analysed: Path) -> set[str]:
    if "edit" in a:
        try:
            return {str(f) for f in edited_files(a["edit"], analysed)}
        except Exception:
            pass
    return {a["_file"]}


def bench_language(args, trees: Path, language: str, root: Path | None = None
                   ) -> tuple[str, dict]:
    """Measures the server on the language's tree; `root` names another tree of the same layout
    (the generated copies) to measure instead."""
    builder_of = {"rust": (build_rust, RustBuilder), "csharp": (build_csharp, CSharpBuilder),
                  "python": (build_python, PythonBuilder)}
    tree_builder, builder_class = builder_of[language]
    name = "rust-old" if language == "rust" and RUST_OLD else language
    if root is None:
        root = build_tree(trees, name, tree_builder, TREE_RULES[name])
    analysed = root / "tree"
    grouping = Grouping(language, analysed)
    # The server's cache from another build must not answer for this one.
    shutil.rmtree(analysed / ".kovrix", ignore_errors=True)
    note(f"{language}: analysing {analysed}")
    actions, stats = collect_actions(args.lsp, analysed, language)
    shutil.rmtree(analysed / ".kovrix", ignore_errors=True)
    if args.server_logs:
        args.server_logs.mkdir(parents=True, exist_ok=True)
        shutil.copy(root / "server.log", args.server_logs / f"{language}-server.log")
    for a in actions:
        a["_views"] = grouping.views(action_files(a, analysed))
    withheld = withheld_events(root / "server.log")
    applicable = sorted((a for a in actions if "edit" in a), key=sample_key)
    if args.max_edits == 0:
        chosen = applicable
    else:  # the first N of each group, so that a small group is not crowded out
        taken: dict[str, int] = {}
        chosen = []
        for a in applicable:
            g = a["_views"][0]
            if taken.get(g, 0) < args.max_edits:
                taken[g] = taken.get(g, 0) + 1
                chosen.append(a)
    builder = builder_class(trees, analysed)
    note(f"{language}: {len(actions)} actions, {len(applicable)} with edits; applying {len(chosen)}")

    def one(a):
        try:
            files = edited_files(a["edit"], analysed)
            status, why = builder.build(files)
            if status == "breaks" and has_placeholder(a["edit"]) and hasattr(builder, "fill"):
                status, filled = builder.fill(files)
                why = f"{filled}; as delivered: {why}"
        except Exception as e:  # an edit that cannot even be applied breaks
            status, why = "breaks", f"edit does not apply: {e}"
            files = {}
        if args.results:
            with results_lock, open(args.results, "a") as out:
                out.write(json.dumps({
                    "language": language, "group": a["_views"][0], "kind": a["_kind"],
                    "status": status, "why": why,
                    "placeholder": has_placeholder(a["edit"]), "cluster": cluster_of(a),
                    "files": sorted(str(f) for f in files), "key": sample_key(a)[:12]}) + "\n")
        if args.keep_failures and status in ("breaks", "filled-breaks", "changed", "unfilled"):
            # The group leads the name, so the tuning half's failures can be looked at alone.
            keep = args.keep_failures / f"{language}-{a['_views'][0]}-{sample_key(a)[:12]}"
            shutil.rmtree(keep, ignore_errors=True)
            keep.mkdir(parents=True)
            (keep / "edit.json").write_text(json.dumps(a["edit"], indent=1))
            (keep / "reason.txt").write_text(f"{status}: {why}\n")
            write_files(files, keep / "after")
        return a, status, why

    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for a, status, why in pool.map(one, chosen):
            results.append((a, status, why))
            if args.verbose:
                print(f"  {language} {a['_views'][0]} {a['_kind']:<11} {status:<8} "
                      f"{'placeholder ' if has_placeholder(a['edit']) else ''}{why}", flush=True)

    def count(kind=None, status=None, placeholder=None):
        return sum(1 for a, s, _ in results
                   if (kind is None or a["_kind"] == kind) and (status is None or s == status)
                   and (placeholder is None or has_placeholder(a["edit"]) == placeholder))

    # Per group: the summary a later run is compared with.
    seen = {v for a in actions for v in a["_views"]}
    cluster_views: dict[str, list[str]] = {c: grouping.views(f)
                                           for c, f in stats["clusters"].items()}
    seen |= {v for vs in cluster_views.values() for v in vs}
    columns = grouping.columns(seen)
    summary: dict[str, dict] = {}
    for view in columns:
        mine = [(a, st, w) for a, st, w in results if view in a["_views"]]
        offered_here = [a for a in actions if view in a["_views"]]
        by_status = {}
        for _, st, _ in mine:
            by_status[st] = by_status.get(st, 0) + 1
        breaks: dict[str, int] = {}
        for _, st, w in mine:
            if st in ("breaks", "filled-breaks"):
                c = break_class(st, w)
                breaks[c] = breaks.get(c, 0) + 1
        held: dict[str, int] = {}
        for action, cluster, reason in withheld:
            if view in cluster_views.get(cluster, ["none", "all"]):
                key = f"{action}: {reason}"
                held[key] = held.get(key, 0) + 1
        refused: dict[str, int] = {}
        for a in offered_here:
            if a.get("_refusal"):
                r = re.sub(r"`[^`]*`", "`…`", a["_refusal"])[:120]
                refused[r] = refused.get(r, 0) + 1
        summary[view] = {
            "offered": len(offered_here),
            "offered_by_kind": {k: sum(1 for a in offered_here if a["_kind"] == k)
                                for k in ("extract", "merge", "consolidate")},
            "with_edit": sum(1 for a in offered_here if "edit" in a),
            "applied": len(mine),
            "builds": by_status.get("builds", 0),
            "builds_after_fill": by_status.get("filled", 0),
            "breaks": by_status.get("breaks", 0) + by_status.get("filled-breaks", 0),
            "breaks_by_class": dict(sorted(breaks.items())),
            "unfillable": by_status.get("unfilled", 0),
            "changed": by_status.get("changed", 0),
            "not_compiled": by_status.get("uncompiled", 0),
            "not_counted": by_status.get("excluded", 0),
            "withheld": sum(held.values()),
            "withheld_by_reason": dict(sorted(held.items(), key=lambda x: (-x[1], x[0]))),
            "refused_on_resolve": refused,
        }
        if language in ("csharp", "python"):
            # What stands behind "builds": a program run, a test suite, or nothing run.
            runs: dict[str, int] = {}
            for _, st, w in mine:
                if st == "builds":
                    w = w if language == "csharp" or w == "no tests" else "tests unchanged"
                    runs[w or "built"] = runs.get(w or "built", 0) + 1
            summary[view]["builds_by_run"] = runs

    lines = [f"### {language}: {stats['files']} files, {stats['diagnostics']} diagnostics "
             f"(analysis and actions {stats['seconds']} s)", ""]
    if language == "rust":
        for half in ("tuning", "check"):
            names = sorted(v["package"] for v in grouping.crates.values() if v["half"] == half)
            lines.append(f"Crates of the {half} half ({len(names)}): " +
                         ", ".join(n.removeprefix("librust-").removesuffix("-dev") for n in names))
        lines.append("")
    lines.append("| | " + " | ".join(columns) + " |")
    lines.append("|---|" + "---:|" * len(columns))
    for label, key in (("offered", "offered"), ("applied", "applied"),
                       ("builds as delivered", "builds"),
                       ("builds after filling the placeholder", "builds_after_fill"),
                       ("breaks (engine fault)", "breaks"),
                       ("placeholder no single type fills", "unfillable"),
                       ("behaviour changed", "changed"),
                       ("not compiled by the check", "not_compiled"),
                       ("not counted: unit broken before", "not_counted"),
                       ("withheld (distinct action, cluster, reason)", "withheld")):
        lines.append(f"| {label} | " + " | ".join(str(summary[v][key]) for v in columns) + " |")
    classes = sorted({c for v in columns for c in summary[v]["breaks_by_class"]})
    for c in classes:
        lines.append(f"| – {c} | " + " | ".join(str(summary[v]["breaks_by_class"].get(c, 0))
                                                  for v in columns) + " |")
    reasons = sorted({r for v in columns for r in summary[v]["withheld_by_reason"]},
                     key=lambda r: -summary["all"]["withheld_by_reason"].get(r, 0))
    for r in reasons:
        lines.append(f"| – withheld {r} | " + " | ".join(
            str(summary[v]["withheld_by_reason"].get(r, 0)) for v in columns) + " |")
    if language in ("csharp", "python"):
        runs = sorted({r for v in columns for r in summary[v]["builds_by_run"]})
        for r in runs:
            lines.append(f"| – builds: {r} | " + " | ".join(
                str(summary[v]["builds_by_run"].get(r, 0)) for v in columns) + " |")

    lines += ["", "By kind, every group together:", ""]
    offered = {k: sum(1 for a in actions if a["_kind"] == k)
               for k in ("extract", "merge", "consolidate")}
    mechanical = {k: sum(1 for a in actions if a["_kind"] == k and "edit" in a)
                  for k in ("merge", "consolidate")}
    lines.append("| | extract | merge | consolidate |")
    lines.append("|---|---:|---:|---:|")
    lines.append(f"| offered | {offered['extract']} | {offered['merge']} | {offered['consolidate']} |")
    lines.append(f"| mechanical (resolved with an edit) | {offered['extract']} | "
                 f"{mechanical['merge']} | {mechanical['consolidate']} |")
    lines.append(f"| applied (sample of {len(chosen)} of {len(applicable)}) | "
                 + " | ".join(str(count(k)) for k in ("extract", "merge", "consolidate")) + " |")
    for label, statuses in (("builds as delivered", ("builds",)),
                            ("builds after filling the placeholder", ("filled",)),
                            ("breaks (after filling: the placeholder filled, still broken)",
                             ("breaks", "filled-breaks")),
                            ("apart: placeholder the compiler's types cannot fill", ("unfilled",)),
                            ("behaviour changed", ("changed",)),
                            ("not counted: code the check does not compile", ("uncompiled",)),
                            ("not counted: unit broken before the edit", ("excluded",))):
        cells = []
        for k in ("extract", "merge", "consolidate"):
            n = sum(count(k, st) for st in statuses)
            p = sum(count(k, st, True) for st in statuses)
            f = count(k, "filled-breaks")
            cell = str(n)
            if "filled-breaks" in statuses and f:
                cell += f" ({p} with placeholder, {f} after filling)"
            elif p and statuses != ("filled",) and statuses != ("unfilled",):
                cell += f" ({p} with placeholder)"
            cells.append(cell)
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    breaks = [(a, s, w) for a, s, w in results if s in ("breaks", "filled-breaks", "changed")]
    if breaks:
        lines += ["", "Breaks and behaviour changes:"]
        for a, s, w in breaks:
            ph = ", placeholder" if has_placeholder(a["edit"]) else ""
            lines.append(f"- {a['_views'][0]} {a['_kind']} ({s}{ph}) "
                         f"[{sample_key(a)[:12]}]: {w}")
    for title, status in (("Placeholders not filled:", "unfilled"),
                          ("Not compiled by the check:", "uncompiled")):
        why = {}
        for _, s, w in results:
            if s == status:
                w = re.sub(r"; as delivered: .*", "", w)
                why[w] = why.get(w, 0) + 1
        if why:
            lines += ["", title] + [f"- {n} × {w}" for w, n in sorted(why.items())]
    excluded = [(a, w) for a, s, w in results if s == "excluded"]
    if excluded:
        why = {}
        for _, w in excluded:
            why[w] = why.get(w, 0) + 1
        lines += ["", "Not counted:"] + [f"- {n} × {w}" for w, n in sorted(why.items())]
    refusals = summary["all"]["refused_on_resolve"]
    if refusals:
        lines += ["", "Offered but refused on resolve:"]
        lines += [f"- {n} × {r}" for r, n in sorted(refusals.items(), key=lambda x: -x[1])]
    extra = {"files": stats["files"], "diagnostics": stats["diagnostics"],
             "seconds": stats["seconds"], "groups": summary}
    if language == "rust":
        extra["crates"] = {d: {k: v[k] for k in ("package", "version", "half", "old", "bytes")}
                           for d, v in grouping.crates.items()}
    return "\n".join(lines) + "\n", extra


def compare(before: Path, after: Path) -> str:
    """Two --summary files side by side, group by group."""
    a, b = json.loads(before.read_text()), json.loads(after.read_text())
    lines = [f"## {before} → {after}", ""]
    keys = ["offered", "applied", "builds", "builds_after_fill", "breaks", "unfillable",
            "changed", "not_compiled", "not_counted", "withheld"]
    for language in [l for l in a["languages"] if l in b["languages"]]:
        ga, gb = a["languages"][language]["groups"], b["languages"][language]["groups"]
        views = [v for v in gb if v in ga] + [v for v in gb if v not in ga]
        lines += [f"### {language}", "", "| | " + " | ".join(views) + " |",
                  "|---|" + "---:|" * len(views)]
        for k in keys:
            lines.append(f"| {k} | " + " | ".join(
                f"{ga.get(v, {}).get(k, '–')} → {gb[v][k]}" for v in views) + " |")
        lines.append("")
    return "\n".join(lines)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--lsp", type=Path, default=REPO / "build/kovrix-lsp")
    env_trees = os.environ.get("KOVRIX_BENCH_TREES")
    p.add_argument("--trees", type=Path,
                   default=Path(env_trees) / "refactor" if env_trees
                   else Path.home() / ".cache/kovrix-refactor-trees")
    p.add_argument("--only", default="rust,csharp,python")
    p.add_argument("--max-edits", type=int, default=60)
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--keep-failures", type=Path, default=None)
    p.add_argument("--results", type=Path, default=None)
    p.add_argument("--summary", type=Path, default=None)
    p.add_argument("--server-logs", type=Path, default=None)
    p.add_argument("--trees-only", action="store_true")
    p.add_argument("--rust-old", action="store_true")
    p.add_argument("--compare", type=Path, nargs=2, default=None)
    p.add_argument("--rust-crates", type=int, default=None)
    p.add_argument("--generated", action="store_true")
    p.add_argument("--generated-units", type=int, default=0)
    p.add_argument("--generated-per-unit", type=int, default=0)
    args = p.parse_args()
    if args.compare:
        print(compare(*args.compare))
        return
    global RUST_JOBS, RUST_OLD, RUST_CRATES
    RUST_JOBS = args.jobs
    RUST_OLD = args.rust_old
    RUST_CRATES = args.rust_crates or RUST_CRATES
    TREE_RULES["rust"] = rust_tree_rule()
    if args.results:
        args.results.write_text("")
    args.lsp = args.lsp.resolve()
    if not args.lsp.is_file() and not args.trees_only:
        sys.exit(f"no server at {args.lsp}")
    trees = args.trees.expanduser().resolve()
    if str(trees).startswith(str(REPO) + "/"):
        sys.exit("the trees must live outside the repository")
    trees.mkdir(parents=True, exist_ok=True)
    if args.trees_only:
        builders = {"rust": build_rust, "csharp": build_csharp, "python": build_python}
        for language in args.only.split(","):
            name = "rust-old" if language == "rust" and RUST_OLD else language
            note(f"{language}: {build_tree(trees, name, builders[language], TREE_RULES[name])}")
        return
    if args.generated:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from refactor_soundness import generate_copies
        print(f"## Refactorings applied to generated copies of real trees ({args.lsp}, "
              f"--max-edits {args.max_edits}, --generated-units {args.generated_units}, "
              f"--generated-per-unit {args.generated_per_unit})\n")
    else:
        print(f"## Refactorings applied to real trees ({args.lsp}, --max-edits {args.max_edits})\n")
    summary = {"lsp": str(args.lsp), "max_edits": args.max_edits, "languages": {}}
    if args.generated:
        summary.update(generated_units=args.generated_units,
                       generated_per_unit=args.generated_per_unit)
    for language in args.only.split(","):
        if args.generated:
            text, summary["languages"][language] = generate_copies.run(
                args, trees, language, sys.modules[__name__])
        else:
            text, summary["languages"][language] = bench_language(args, trees, language)
        print(text, flush=True)
        if args.summary:
            args.summary.write_text(json.dumps(summary, indent=1, ensure_ascii=False) + "\n")


if __name__ == "__main__":
    main()
