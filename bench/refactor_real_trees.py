#!/usr/bin/env python3
"""Do the refactorings the language server offers keep real code building and behaving the same?

Builds three pinned trees from Debian packages (downloaded with `apt-get download` and unpacked,
never installed), drives `kovrix-lsp` over each as an editor does, applies every resolved edit
alone to a clean copy, builds the result and, for Python, runs the edited module's tests. Prints
one table per language. Runs by hand only (minutes per language with the default cap); nothing
here is a test. Python standard library only.

Usage: bench/refactor_real_trees.py [--lsp BIN] [--trees DIR] [--only rust,csharp,python]
                                    [--max-edits N] [--jobs N] [--verbose]
                                    [--keep-failures DIR]

  --lsp BIN        the server to measure (default build/kovrix-lsp of this checkout)
  --trees DIR      where trees, baselines and build caches live (default
                   $KOVRIX_BENCH_TREES/refactor, else ~/.cache/kovrix-refactor-trees); never
                   inside the repository
  --only LIST      a comma-separated subset of rust, csharp, python
  --max-edits N    apply at most N edits per language (default 60; 0 means all). The applicable
                   edits are sorted by a hash of their cluster id and action kind and the first N
                   taken, so two runs (and two builds) sample the same clusters where both offer
                   them. The offered and mechanical counts always cover everything.
  --jobs N         edits built at once (default 4)
  --verbose        print one line per applied edit
  --keep-failures DIR  write each edit that breaks or changes behaviour to DIR/<language>-<key>/
                   (the edit, the reason, the edited files)

The trees (each built once, then reused; the .manifest records the package versions):
  rust     the twelve crates below from Debian's librust-<crate>-dev packages
           (/usr/share/cargo/registry). Each is built with `cargo check --offline` by Debian's
           cargo (/usr/bin/cargo, else the first cargo on PATH) against a directory source made
           of the unpacked registries of every librust-*-dev package the crates depend on
           (`apt-cache depends --recurse`). [dev-dependencies] are dropped from the crates'
           Cargo.toml, since a library check never builds them.
  csharp   /usr/share/gtk-sharp2-examples, /usr/share/gtk-sharp3-examples and libsbml's C#
           examples, built with mono's `mcs` against the unpacked GTK#, Cairo and libsbml
           assemblies. A unit is the edited file alone, or where that does not build unedited,
           all the .cs files of its directory together.
  python   /usr/lib/python3.11 of libpython3.11-minimal and libpython3.11-stdlib; the test
           package of libpython3.11-testsuite is added to the copy that runs, not to the
           analysed tree. Debian's /usr/bin/python3.11 runs with PYTHONHOME on the copy and
           frozen modules off, so even `os` comes from the edited files. Each edited file is
           byte-compiled, and the tests of its module (test_<module>, else test_<package>)
           run with `-m test` and compared, test by test, with the unedited copy's run.

Counting rules:
  - An edit whose unit did not build (or whose tests did not run) before it is not counted
    ("unit broken before the edit").
  - Extracts that carry a placeholder for a type that cannot be known (KovrixTodo, or C#'s
    `object` with its TODO) are counted apart: they are meant to be finished by hand.
  - offered: distinct actions over every diagnostic (an extract by its edit, a merge or
    consolidation by its cluster). mechanical: merges and consolidations whose resolve returned
    an edit.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent

RUST_CRATES = ["base64", "fixedbitset", "glob", "aho-corasick", "bumpalo", "atomic", "cookie",
               "encoding-rs", "chrono", "hashbrown", "gimli", "crossbeam-channel"]
CSHARP_EXAMPLES = ["gtk-sharp2-examples", "gtk-sharp3-examples", "libsbml5-examples"]
CSHARP_ASSEMBLIES = ["libglib2.0-cil", "libgtk2.0-cil", "libglade2.0-cil", "libglib3.0-cil",
                     "libgtk3.0-cil", "libgdk3.0-cil", "libatk3.0-cil", "libgio3.0-cil",
                     "libpango3.0-cil", "libcairo1.10-cil", "libmono-cairo4.0-cil",
                     "libmono-system-drawing4.0-cil", "libsbml5-cil"]
PYTHON_PACKAGES = ["libpython3.11-minimal", "libpython3.11-stdlib"]
PYTHON_TESTS = "libpython3.11-testsuite"
PYTHON = "/usr/bin/python3.11"
LANG_EXT = {"rust": (".rs",), "csharp": (".cs",), "python": (".py",)}
BUILD_TIMEOUT = 600
TEST_TIMEOUT = 600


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


def build_tree(trees: Path, name: str, builder) -> Path:
    tree = trees / name
    manifest = trees / f"{name}.manifest"
    if manifest.is_file() and tree.is_dir():
        return tree
    note(f"building the {name} tree in {tree}")
    tmp = trees / f"{name}.tmp"
    shutil.rmtree(tmp, ignore_errors=True)
    shutil.rmtree(tree, ignore_errors=True)
    tmp.mkdir(parents=True)
    versions = builder(trees, tmp)
    tmp.rename(tree)
    manifest.write_text("\n".join(versions) + "\n")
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


def build_rust(trees: Path, tmp: Path) -> list[str]:
    names = []
    for crate in RUST_CRATES:
        names.append(f"librust-{crate}-dev")
        names += run(["apt-cache", "pkgnames", f"librust-{crate}+"]).stdout.split()
    deps = run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *names]).stdout
    packages = sorted({l for l in deps.splitlines() if re.fullmatch(r"librust-[a-z0-9-]+-dev", l)}
                      | {f"librust-{c}-dev" for c in RUST_CRATES})
    versions = unpack_debs(trees, tmp / "unpacked", packages)
    registry = tmp / "unpacked/usr/share/cargo/registry"
    (tmp / "registry").mkdir()
    (tmp / "tree").mkdir()
    for d in registry.iterdir():
        shutil.copytree(d, tmp / "registry" / d.name, symlinks=True)
    for crate in RUST_CRATES:
        stem = crate.replace("-", "_") if crate == "encoding-rs" else crate
        found = [d for d in registry.iterdir() if re.fullmatch(rf"{re.escape(stem)}-\d.*", d.name)]
        if not found:
            sys.exit(f"no registry directory for {crate}")
        dest = tmp / "tree" / found[0].name
        shutil.copytree(found[0], dest, symlinks=True)
        strip_dev_dependencies(dest / "Cargo.toml")
    shutil.rmtree(tmp / "unpacked")
    # The tree is what is analysed; the registry beside it is what crates build against.
    (tmp / "tree").rename(tmp / "src")
    (tmp / "tree").mkdir()
    (tmp / "src").rename(tmp / "tree" / "crates")
    (tmp / "registry").rename(tmp / "tree" / ".registry")
    return versions


def build_csharp(trees: Path, tmp: Path) -> list[str]:
    versions = unpack_debs(trees, tmp / "unpacked", CSHARP_EXAMPLES + CSHARP_ASSEMBLIES)
    u = tmp / "unpacked"
    (tmp / "tree").mkdir()
    shutil.copytree(u / "usr/share/gtk-sharp2-examples", tmp / "tree/gtk-sharp2")
    shutil.copytree(u / "usr/share/gtk-sharp3-examples", tmp / "tree/gtk-sharp3")
    shutil.copytree(u / "usr/share/doc/libsbml5-examples/examples/csharp", tmp / "tree/libsbml")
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
    return versions


# ---------------------------------------------------------------------------------------------
# The editor

class Server:
    def __init__(self, lsp: Path, root: Path, log: Path):
        self.log = open(log, "w")
        self.proc = subprocess.Popen([str(lsp), str(root)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.log, cwd=root)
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
    """Every distinct action over every diagnostic, merges and consolidations resolved."""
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
        for f in files:
            uri = uri_of(f)
            report = server.request("textDocument/diagnostic", {"textDocument": {"uri": uri}})
            items = (report or {}).get("items", [])
            diagnostics += len(items)
            for d in items:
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
                        actions[key] = a
        for a in actions.values():
            if "edit" not in a and "data" in a:
                clean = {k: v for k, v in a.items() if not k.startswith("_")}
                resolved = server.request("codeAction/resolve", clean) or {}
                if "edit" in resolved:
                    a["edit"] = resolved["edit"]
                a["_refusal"] = (resolved.get("disabled") or {}).get("reason")
        stats = {"files": len(files), "diagnostics": diagnostics,
                 "seconds": round(time.time() - started)}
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
    output = re.sub(r"/\S*?/(?:rust|csharp|python)-work/tmp[^/]*/", "", output)
    for line in output.splitlines():
        if re.search(pattern, line):
            return re.sub(r"\s+", " ", line.strip())[:160]
    tail = [l for l in output.splitlines() if l.strip()]
    return (tail[-1].strip() if tail else "no output")[:160]


class RustBuilder:
    def __init__(self, trees: Path, tree: Path):
        self.tree = tree
        self.work = trees / "rust-work"
        self.work.mkdir(exist_ok=True)
        self.cargo_home = self.work / "cargo-home"
        self.cargo_home.mkdir(exist_ok=True)
        (self.cargo_home / "config.toml").write_text(
            '[source.crates-io]\nreplace-with = "debian"\n\n'
            f'[source.debian]\ndirectory = "{tree / ".registry"}"\n\n[net]\noffline = true\n')
        self.cargo = "/usr/bin/cargo" if Path("/usr/bin/cargo").exists() else "cargo"
        self.baseline: dict[str, tuple[bool, str]] = {}
        self.lock = threading.Lock()
        self.crate_locks: dict[str, threading.Lock] = {}

    def unit_of(self, rel: Path) -> str:
        return rel.parts[1]  # crates/<crate>/...

    def check(self, crate_dir: Path, crate: str) -> tuple[bool, str]:
        env = dict(os.environ, CARGO_HOME=str(self.cargo_home),
                   CARGO_TARGET_DIR=str(self.work / "target" / crate), RUSTFLAGS="-A warnings")
        env["PATH"] = "/usr/bin:" + env.get("PATH", "")
        r = run([self.cargo, "check", "--offline", "--quiet", "--lib", "--bins"], cwd=crate_dir,
                env=env, timeout=BUILD_TIMEOUT)
        return r.returncode == 0, first_error(r.stdout, r"^error")

    def copy_crate(self, crate: str, into: Path) -> Path:
        dest = into / crate
        shutil.copytree(self.tree / "crates" / crate, dest, symlinks=True)
        return dest

    def crate_lock(self, crate: str) -> threading.Lock:
        with self.lock:
            return self.crate_locks.setdefault(crate, threading.Lock())

    def base(self, crate: str) -> tuple[bool, str]:
        with self.crate_lock(crate):
            if crate not in self.baseline:
                with tempfile.TemporaryDirectory(dir=self.work) as tmp:
                    self.baseline[crate] = self.check(self.copy_crate(crate, Path(tmp)), crate)
            return self.baseline[crate]

    def build(self, files: dict[Path, str | None]) -> tuple[str, str]:
        crates = sorted({self.unit_of(rel) for rel in files})
        for crate in crates:
            ok, why = self.base(crate)
            if not ok:
                return "excluded", f"{crate} did not build before the edit: {why}"
        for crate in crates:
            # One build per crate at a time: they share the crate's target directory.
            with self.crate_lock(crate), tempfile.TemporaryDirectory(dir=self.work) as tmp:
                dest = self.copy_crate(crate, Path(tmp))
                write_files(files, dest.parent, prefix=Path("crates"))
                ok, why = self.check(dest, crate)
                if not ok:
                    return "breaks", f"{crate}: {why}"
        return "builds", ""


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


class CSharpBuilder:
    def __init__(self, trees: Path, tree: Path):
        self.tree = tree
        self.work = trees / "csharp-work"
        self.work.mkdir(exist_ok=True)
        self.baseline: dict[str, tuple[bool, str]] = {}
        self.lock = threading.Lock()

    def refs(self, rel: Path) -> list[str]:
        group = {"gtk-sharp2": "gtk2", "gtk-sharp3": "gtk3"}.get(rel.parts[0])
        dlls = sorted((self.tree / ".refs/common").glob("*.dll"))
        if group:
            dlls += sorted((self.tree / ".refs" / group).glob("*.dll"))
        return ["-r:" + str(d) for d in dlls] + ["-r:System.Xml.dll"]

    def compile(self, root: Path, sources: list[Path], rel: Path) -> tuple[bool, str]:
        with tempfile.TemporaryDirectory(dir=self.work) as out:
            r = run(["mcs", "-target:library", "-nowarn:0168,0219,0414,0618,0612",
                     f"-out:{out}/unit.dll", "-unsafe", *self.refs(rel),
                     *[str(root / s) for s in sources]], timeout=BUILD_TIMEOUT)
        return r.returncode == 0, first_error(r.stdout, r"error CS")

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
        with tempfile.TemporaryDirectory(dir=self.work) as tmp:
            root = Path(tmp)
            needed = {p for u in units.values() for p in u} | set(files)
            for p in needed:
                (root / p).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy(self.tree / p, root / p)
            write_files(files, root)
            for rel, sources in units.items():
                ok, why = self.compile(root, [s for s in sources if (root / s).exists()], rel)
                if not ok:
                    return "breaks", f"{rel}: {why}"
        return "builds", ""


class PythonBuilder:
    def __init__(self, trees: Path, tree: Path):
        self.tree = tree
        self.work = trees / "python-work"
        self.work.mkdir(exist_ok=True)
        self.baseline: dict[str, tuple[bool, object]] = {}
        self.locks: dict[str, threading.Lock] = {}
        self.lock = threading.Lock()

    def test_for(self, rel: Path) -> str | None:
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
        try:
            r = run([PYTHON, "-X", "frozen_modules=off", "-m", "test", "--junit-xml", str(xml),
                     test], env=env, cwd=home, timeout=TEST_TIMEOUT)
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

def sample_key(action: dict) -> str:
    return hashlib.sha1(action["_key"].encode()).hexdigest()


def bench_language(args, trees: Path, language: str) -> str:
    builder_of = {"rust": (build_rust, RustBuilder), "csharp": (build_csharp, CSharpBuilder),
                  "python": (build_python, PythonBuilder)}
    tree_builder, builder_class = builder_of[language]
    root = build_tree(trees, language, tree_builder)
    analysed = root / "tree"
    # The server's cache from another build must not answer for this one.
    shutil.rmtree(analysed / ".kovrix", ignore_errors=True)
    note(f"{language}: analysing {analysed}")
    actions, stats = collect_actions(args.lsp, analysed, language)
    shutil.rmtree(analysed / ".kovrix", ignore_errors=True)
    offered = {k: sum(1 for a in actions if a["_kind"] == k)
               for k in ("extract", "merge", "consolidate")}
    mechanical = {k: sum(1 for a in actions if a["_kind"] == k and "edit" in a)
                  for k in ("merge", "consolidate")}
    refusals: dict[str, int] = {}
    for a in actions:
        if a.get("_refusal"):
            r = re.sub(r"`[^`]*`", "`…`", a["_refusal"])[:120]
            refusals[r] = refusals.get(r, 0) + 1
    applicable = sorted((a for a in actions if "edit" in a), key=sample_key)
    chosen = applicable if args.max_edits == 0 else applicable[:args.max_edits]
    builder = builder_class(trees, analysed)
    note(f"{language}: {len(actions)} actions, {len(applicable)} with edits; applying {len(chosen)}")

    def one(a):
        try:
            files = edited_files(a["edit"], analysed)
            status, why = builder.build(files)
        except Exception as e:  # an edit that cannot even be applied breaks
            status, why = "breaks", f"edit does not apply: {e}"
            files = {}
        if args.keep_failures and status in ("breaks", "changed"):
            keep = args.keep_failures / f"{language}-{sample_key(a)[:12]}"
            shutil.rmtree(keep, ignore_errors=True)
            keep.mkdir(parents=True)
            (keep / "edit.json").write_text(json.dumps(a["edit"], indent=1))
            (keep / "reason.txt").write_text(why + "\n")
            write_files(files, keep / "after")
        return a, status, why

    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for a, status, why in pool.map(one, chosen):
            results.append((a, status, why))
            if args.verbose:
                print(f"  {language} {a['_kind']:<11} {status:<8} "
                      f"{'placeholder ' if has_placeholder(a['edit']) else ''}{why}", flush=True)

    def count(kind=None, status=None, placeholder=None):
        return sum(1 for a, s, _ in results
                   if (kind is None or a["_kind"] == kind) and (status is None or s == status)
                   and (placeholder is None or has_placeholder(a["edit"]) == placeholder))

    lines = [f"### {language}: {stats['files']} files, {stats['diagnostics']} diagnostics "
             f"(analysis and actions {stats['seconds']} s)", ""]
    lines.append("| | extract | merge | consolidate |")
    lines.append("|---|---:|---:|---:|")
    lines.append(f"| offered | {offered['extract']} | {offered['merge']} | {offered['consolidate']} |")
    lines.append(f"| mechanical (resolved with an edit) | {offered['extract']} | "
                 f"{mechanical['merge']} | {mechanical['consolidate']} |")
    lines.append(f"| applied (sample of {len(chosen)} of {len(applicable)}) | "
                 + " | ".join(str(count(k)) for k in ("extract", "merge", "consolidate")) + " |")
    for label, status in (("builds", "builds"), ("breaks", "breaks"),
                          ("behaviour changed", "changed"),
                          ("not counted: unit broken before the edit", "excluded")):
        cells = []
        for k in ("extract", "merge", "consolidate"):
            n = count(k, status)
            p = count(k, status, True)
            cells.append(f"{n} ({p} with placeholder)" if p else str(n))
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    breaks = [(a, s, w) for a, s, w in results if s in ("breaks", "changed")]
    if breaks:
        lines += ["", "Breaks and behaviour changes:"]
        for a, s, w in breaks:
            ph = ", placeholder" if has_placeholder(a["edit"]) else ""
            lines.append(f"- {a['_kind']} ({s}{ph}): {w}")
    excluded = [(a, w) for a, s, w in results if s == "excluded"]
    if excluded:
        why = {}
        for _, w in excluded:
            why[w] = why.get(w, 0) + 1
        lines += ["", "Not counted:"] + [f"- {n} × {w}" for w, n in sorted(why.items())]
    if refusals:
        lines += ["", "Offered but refused on resolve:"]
        lines += [f"- {n} × {r}" for r, n in sorted(refusals.items(), key=lambda x: -x[1])]
    return "\n".join(lines) + "\n"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--lsp", type=Path, default=REPO / "build/kovrix-lsp")
    env_trees = os.environ.get("KOVRIX_BENCH_TREES")
    p.add_argument("--trees", type=Path,
                   default=Path(env_trees) / "refactor" if env_trees
                   else Path.home() / ".cache/kovrix-refactor-trees")
    p.add_argument("--only", default="rust,csharp,python")
    p.add_argument("--max-edits", type=int, default=60)
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--keep-failures", type=Path, default=None)
    args = p.parse_args()
    args.lsp = args.lsp.resolve()
    if not args.lsp.is_file():
        sys.exit(f"no server at {args.lsp}")
    trees = args.trees.expanduser().resolve()
    if str(trees).startswith(str(REPO) + "/"):
        sys.exit("the trees must live outside the repository")
    trees.mkdir(parents=True, exist_ok=True)
    print(f"## Refactorings applied to real trees ({args.lsp}, --max-edits {args.max_edits})\n")
    for language in args.only.split(","):
        print(bench_language(args, trees, language), flush=True)


if __name__ == "__main__":
    main()
