"""The trees the harness measures, each made once from Debian packages (downloaded with
`apt-get download` and unpacked, never installed) and reused until the rule choosing it changes:
the Rust crates chosen in the fixed SHA-1 order and split into halves by the SHA-1's parity, the
C# example programs with libraries from Debian's source packages (these fetched from the mirror
and checked against its index), the Python standard library with networkx."""

from __future__ import annotations

import concurrent.futures
import hashlib
import json
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from . import common, csharp_libraries
from .cargo import RustChecker, dev_dependencies, manifest_of, rust_modes, strip_dev_dependencies
from .common import BUILD_TIMEOUT, first_error, note, run
from .csharp_builder import library_command


CSHARP_EXAMPLES = ["gtk-sharp2-examples", "gtk-sharp3-examples", "libsbml5-examples"]
CSHARP_ASSEMBLIES = ["libglib2.0-cil", "libgtk2.0-cil", "libglade2.0-cil", "libglib3.0-cil",
                     "libgtk3.0-cil", "libgdk3.0-cil", "libatk3.0-cil", "libgio3.0-cil",
                     "libpango3.0-cil", "libcairo1.10-cil", "libmono-cairo4.0-cil",
                     "libmono-system-drawing4.0-cil", "libsbml5-cil"]
# Which C# libraries stand beside the example programs (the group `libraries`). Candidates are the
# bookworm source packages whose build dependencies name cli-common-dev (Debian's helper for CLI
# libraries), in name order (the index checked against the Release file's SHA-256). Of each, the
# upstream tarballs (every tarball but the .debian one; Debian's patches are not applied), each
# checked against the source index's SHA-256 before it is unpacked; a package the mirror does not
# serve is passed. Its .csproj files are judged in path order, each after the projects it
# references: one is taken when it builds a library (OutputType Library), every file it compiles is
# in the tarball and in no project taken before, those files hold at most CSHARP_PROJECT_BYTES of
# C#, and mcs compiles them as one library (-unsafe, the symbols its Release configuration defines)
# against the framework assemblies it names (mono's own, else those of Debian's libmono-*-cil
# packages) and the libraries of the projects taken before it. Packages are read until the projects
# taken hold CSHARP_LIBRARY_BYTES of C# in all. The cap keeps each edit's build (the whole project,
# some second per megabyte with mcs) and the analysis of one unit short; the total brings some twice
# the example programs' methods, the whole corpus some three times theirs.
CSHARP_LIBRARY_INDEX_DEPENDENCY = "cli-common-dev"
CSHARP_PROJECT_BYTES = 1_200_000
CSHARP_LIBRARY_BYTES = 700_000
PYTHON_PACKAGES = ["libpython3.11-minimal", "libpython3.11-stdlib"]
PYTHON_TESTS = "libpython3.11-testsuite"
# A third-party library analysed beside the standard library; its tests ship inside the package
# and run with pytest, which (with what it needs) is unpacked beside the tree, never analysed.
PYTHON_LIBRARY = "python3-networkx"
PYTEST_PACKAGES = ["python3-pytest", "python3-attr", "python3-more-itertools",
                   "python3-pkg-resources", "python3-pluggy", "python3-py", "python3-iniconfig",
                   "python3-packaging"]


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


def rust_source_bytes(crate_dir: Path) -> int:
    return sum(p.stat().st_size for p in crate_dir.rglob("*.rs") if p.is_file())


class RustSelection:
    """Choosing the Rust crates: candidates unpacked a batch at a time and judged in the
    background (each verdict kept in rust-judged.json between attempts, so that a tree of another
    size is made again without checking anew), the verdicts taken in the candidates' order."""

    def __init__(self, trees: Path, tmp: Path, name_set: set[str], limit: int):
        self.trees, self.tmp, self.name_set, self.limit = trees, tmp, name_set, limit
        self.unpacked = tmp / "unpacked"
        self.registry = self.unpacked / "usr/share/cargo/registry"
        self.select = trees / "rust-select"  # kept between attempts: its build caches only
        self.select.mkdir(parents=True, exist_ok=True)
        self.checker = RustChecker(self.select, self.registry, 2, common.RUST_JOBS)
        # Each candidate's verdict: package -> {version, dir, bytes, mode or None, why}.
        self.judged_file = trees / "rust-judged.json"
        self.judged = json.loads(self.judged_file.read_text()) \
            if self.judged_file.is_file() else {}
        self.chosen: list[tuple[str, str, dict]] = []
        self.log: list[str] = []
        self.versions: dict[str, str] = {}
        self.batch = max(common.RUST_JOBS * 4, 8)
        # Candidates judged in the background, in the candidates' order, so the choice does not
        # depend on which check ends first.
        self.pending: list[tuple[str, str | None, concurrent.futures.Future]] = []

    def unpack(self, packages: list[str]) -> None:
        """Unpacks beside the registry and moves each crate in whole: checks running meanwhile
        read the registry, and a half-written crate in it would fail them."""
        staging = self.tmp / "staging"
        self.versions.update(v.split(" ", 1) for v in unpack_debs(self.trees, staging, packages))
        done = staging / "usr/share/cargo/registry"
        self.registry.mkdir(parents=True, exist_ok=True)
        if done.is_dir():
            for d in sorted(done.iterdir()):
                if not (self.registry / d.name).exists():
                    d.rename(self.registry / d.name)
        shutil.rmtree(staging)

    def judge(self, c: str, dirs: dict, devs: dict) -> tuple[str, dict | None, str, int]:
        if not dirs[c]:
            return c, None, "no registry directory", 0
        src = self.registry / dirs[c]
        if not (src / "Cargo.toml").is_file():
            return c, None, "no Cargo.toml", 0
        size = rust_source_bytes(src)
        if RUST_OLD and size > OLD_RUST_SOURCE_BYTES:
            return c, None, f"{size} bytes of Rust source, over the cap", size
        seen = self.judged.get(c)
        if seen and seen.get("version") == self.versions.get(c) and seen.get("dir") == dirs[c]:
            return c, seen["mode"], seen["why"], size
        why = []
        for mode in rust_modes(not devs[c]):
            with tempfile.TemporaryDirectory(dir=self.select) as t, self.checker.slot() as slot:
                dest = Path(t) / dirs[c]
                shutil.copytree(src, dest, symlinks=True)
                if mode["profile"] != "test":
                    strip_dev_dependencies(dest / "Cargo.toml")
                ok, err, _ = self.checker.check(dest, slot, mode, RUST_SELECT_TIMEOUT)
            if ok:
                mode = dict(mode, dev=("kept" if mode["profile"] == "test" else
                                       "missing: " + ", ".join(devs[c]) if devs[c] else
                                       "stripped: " + why[0]))
                return c, mode, "", size
            why.append(f"{mode['profile']}/{mode['features']}: {err}")
            if "no library targets" in err:
                break
        return c, None, why[0] if why else "no mode", size

    def take(self, block: bool) -> None:
        """Takes the verdicts that are in (with `block`, waits for them down to one batch)."""
        while self.pending and (block or self.pending[0][2].done()):
            c, d, future = self.pending.pop(0)
            c, mode, why, size = future.result()
            if not why.endswith("over the cap"):
                self.judged[c] = {"version": self.versions.get(c), "dir": d, "bytes": size,
                                  "mode": mode, "why": why}
            if mode and len(self.chosen) < self.limit:
                self.chosen.append((c, d, mode))
                self.log.append(f"taken  {c} {self.versions.get(c, '?')} ({size} bytes): {mode}")
            elif mode:
                self.log.append(f"spare  {c}: checks, but {self.limit} were taken before it")
            else:
                self.log.append(f"passed {c}: {why}")
            note(self.log[-1])
            if block and len(self.pending) <= self.batch:
                break
        self.judged_file.write_text(json.dumps(self.judged, indent=1, sort_keys=True) + "\n")

    def submit(self, pool: concurrent.futures.Executor, group: list[str]) -> None:
        """Unpacks a batch of candidates with what they and their dev-dependencies need, and
        starts judging them."""
        wanted = [n for c in group for n in with_features(c, self.name_set)]
        self.unpack(sorted((apt_closure(wanted) | set(group)) - set(self.versions)))
        dirs = {c: registry_dir_of(sorted((self.trees / "debs").glob(f"{c}_*.deb"))[-1])
                for c in group}
        devs: dict[str, list[str]] = {}
        for c in group:
            if not dirs[c]:
                continue
            missing, extra = [], []
            for crate, feats in dev_dependencies(manifest_of(self.registry / dirs[c])):
                package = f"librust-{crate.replace('_', '-').lower()}-dev"
                if package in self.name_set:
                    extra += with_features(package, self.name_set)
                else:
                    missing.append(crate)
            devs[c] = missing
            if extra and not missing:
                self.unpack(sorted(apt_closure(extra) - set(self.versions)))
        self.pending += [(c, dirs[c], pool.submit(self.judge, c, dirs, devs)) for c in group]

    def choose(self, candidates: list[str]) -> None:
        """Judges the candidates in order until `limit` check."""
        with concurrent.futures.ThreadPoolExecutor(max_workers=common.RUST_JOBS) as pool:
            for start in range(0, len(candidates), self.batch):
                self.take(False)
                # Enough crates taken, or sure to be once the pending ones check.
                if len(self.chosen) >= self.limit:
                    break
                if len(self.chosen) + len(self.pending) >= self.limit:
                    self.take(True)
                    if len(self.chosen) >= self.limit:
                        break
                self.submit(pool, candidates[start:start + self.batch])
                # At most two batches ahead of the verdicts.
                if len(self.pending) > 2 * self.batch:
                    self.take(True)
            while self.pending and len(self.chosen) < self.limit:
                self.take(True)
            for _, _, future in self.pending:
                future.cancel()

    def write_tree(self, candidates: list[str]) -> list[str]:
        """Copies the chosen crates into the tree with .crates.json (each crate's way of
        checking, half and whether the first tree had it); the manifest's lines."""
        tmp, registry = self.tmp, self.registry
        (tmp / "tree/crates").mkdir(parents=True)
        table = {}
        old = 0
        position = {c: i for i, c in enumerate(candidates)}
        for c, d, mode in self.chosen:
            dest = tmp / "tree/crates" / d
            shutil.copytree(registry / d, dest, symlinks=True)
            if mode["profile"] != "test":
                strip_dev_dependencies(dest / "Cargo.toml")
            is_old = old < OLD_RUST_CRATES and position[c] < OLD_RUST_CANDIDATES \
                and self.judged[c]["bytes"] <= OLD_RUST_SOURCE_BYTES
            old += is_old
            table[d] = dict(mode, package=c, version=self.versions.get(c, "?"),
                            half=rust_half(c), old=is_old, bytes=self.judged[c]["bytes"])
        registry.rename(tmp / "tree/.registry")
        shutil.rmtree(self.unpacked)
        if old < OLD_RUST_CRATES:
            note(f"only {old} of the first tree's {OLD_RUST_CRATES} crates are in this one")
        (tmp / "tree/.crates.json").write_text(json.dumps(table, indent=1, sort_keys=True) + "\n")
        return [f"crate {c} {self.versions.get(c, '?')} {mode['profile']}/{mode['features']} "
                f"({mode['dev']}) {rust_half(c)}{' old' if table[d]['old'] else ''}"
                for c, d, mode in self.chosen] + \
            [f"{p} {v}" for p, v in sorted(self.versions.items())]


def build_rust(trees: Path, tmp: Path) -> list[str]:
    all_names = run(["apt-cache", "pkgnames", "librust-"]).stdout.split()
    candidates = rust_candidates(all_names)
    limit = RUST_CRATES
    if RUST_OLD:
        candidates, limit = candidates[:OLD_RUST_CANDIDATES], OLD_RUST_CRATES
    selection = RustSelection(trees, tmp, set(all_names), limit)
    selection.choose(candidates)
    (trees / ("rust-old-selection.txt" if RUST_OLD else "rust-selection.txt")).write_text(
        "\n".join(selection.log) + "\n")
    return selection.write_tree(candidates)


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
    return versions + build_csharp_libraries(trees, tmp)


def build_csharp_libraries(trees: Path, tmp: Path) -> list[str]:
    """The C# libraries the rule above takes into tmp/tree/libraries, with .refs/libraries.json
    naming each project's sources and compiler arguments; the manifest's lines."""
    tree = tmp / "tree"
    cache = trees / "sources"
    packages = [p for p in csharp_libraries.source_index(cache)
                if CSHARP_LIBRARY_INDEX_DEPENDENCY in p.build_depends]
    selection = csharp_libraries.Selection(
        tree, tmp / "libraries-work", cache,
        lambda names, into: unpack_debs(trees, into, names),
        CSHARP_PROJECT_BYTES, CSHARP_LIBRARY_BYTES,
        known_debs=set(run(["apt-cache", "pkgnames", "libmono-"]).stdout.split()))

    def compile_library(args: list[str], rels: list[Path], out: Path) -> tuple[bool, str]:
        r = run(library_command(str(out), args, [str(tree / r) for r in rels]),
                timeout=BUILD_TIMEOUT)
        return r.returncode == 0, first_error(r.stdout, r"error CS")

    for p in sorted(packages, key=lambda p: p.name):
        if selection.done():
            selection.say(f"not read {p.name}: {CSHARP_LIBRARY_BYTES} bytes taken before it")
            continue
        selection.package(p, compile_library)
    selection.write_index()
    shutil.rmtree(tmp / "libraries-work", ignore_errors=True)
    (trees / "csharp-libraries.txt").write_text("\n".join(selection.log) + "\n")
    note(f"C# libraries: {len(selection.projects)} projects, {selection.taken_bytes} bytes")
    return selection.versions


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


def rust_tree_rule() -> str:
    return f"the first {RUST_CRATES} crates that check, of any size"


TREE_RULES = {
    "rust": rust_tree_rule(),
    "rust-old": f"the first {OLD_RUST_CRATES} crates that check with at most "
                f"{OLD_RUST_SOURCE_BYTES} bytes of source among the first {OLD_RUST_CANDIDATES}",
    "csharp": "gtk-sharp2, gtk-sharp3 and libsbml examples, libsbml's native glue and models; "
              f"libraries of the source packages building with {CSHARP_LIBRARY_INDEX_DEPENDENCY}"
              f", in name order, projects of at most {CSHARP_PROJECT_BYTES} bytes that mcs "
              f"builds, until {CSHARP_LIBRARY_BYTES} bytes",
    "python": "python3.11 standard library and networkx",
}
