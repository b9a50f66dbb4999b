"""Building an edited C# unit with mono's `mcs` and running the programs it touches, before and
after the edit."""

from __future__ import annotations

import difflib
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

from .common import BUILD_TIMEOUT, first_error, run
from .edits import learn_slot_types, write_files


def writable_csharp_type(t: str) -> str | None:
    """A type mcs named that a declaration can spell, or None (null, anonymous types, lambdas)."""
    if t in ("null", "<null>") or "AnonymousType" in t or "anonymous method" in t or "lambda" in t:
        return None
    return t


UNSTABLE = "<differs between unedited runs>"


# Mono names each frame's assembly by its module id, which every compilation draws afresh.
MODULE_ID = re.compile(r" in <[0-9a-f]{32}>:\d+")


def mask_unstable(output: str, reference: str, differing: bool) -> str:
    """`output` with each line masked where `reference` has the mask there, or with `differing`
    also where its line differs (line counts equal); unchanged otherwise. Module ids in stack
    traces are masked always."""
    output = MODULE_ID.sub(" in <module>", output)
    a, b = output.split("\n"), reference.split("\n")
    if len(a) != len(b):
        return output
    return "\n".join(UNSTABLE if y == UNSTABLE or (differing and x != y) else x
                     for x, y in zip(a, b))


NOWARN = "-nowarn:0168,0219,0414,0618,0612"


def library_command(out: str, args: list[str], sources: list[str]) -> list[str]:
    """mcs building one library unit, as the tree's choice of libraries and every later build of
    it do."""
    return ["mcs", "-target:library", NOWARN, f"-out:{out}", "-unsafe", *args, *sources]


class CSharpBuilder:
    def __init__(self, trees: Path, tree: Path):
        self.tree = tree
        self.work = trees / "csharp-work"
        self.work.mkdir(exist_ok=True)
        self.baseline: dict[str, tuple[bool, str]] = {}
        self.outputs: dict[tuple, tuple[bool, str]] = {}
        self.lock = threading.Lock()
        # Each library file's project: its sources, built together, and the compiler's arguments
        # ({tree} standing for the tree, which the generated copy of it moves).
        self.library: dict[str, dict] = {}
        index = tree / ".refs/libraries.json"
        if index.is_file():
            for project in json.loads(index.read_text())["projects"]:
                for source in project["sources"]:
                    self.library[source] = project
        self.unit_locks: dict[str, threading.Lock] = {}

    def refs(self, rel: Path) -> list[str]:
        project = self.library.get(str(rel))
        if project:
            return [a.replace("{tree}", str(self.tree)) for a in project["args"]]
        group = {"gtk-sharp2": "gtk2", "gtk-sharp3": "gtk3"}.get(rel.parts[0])
        dlls = sorted((self.tree / ".refs/common").glob("*.dll"))
        if group:
            dlls += sorted((self.tree / ".refs" / group).glob("*.dll"))
        return ["-r:" + str(d) for d in dlls] + ["-r:System.Xml.dll"]

    def compile(self, root: Path, sources: list[Path], rel: Path) -> tuple[bool, str]:
        return self.compile_output(root, sources, rel)[:2]

    def compile_output(self, root: Path, sources: list[Path], rel: Path) -> tuple[bool, str, str]:
        with tempfile.TemporaryDirectory(dir=self.work) as out:
            r = run(library_command(f"{out}/unit.dll", self.refs(rel),
                                    [str(root / s) for s in sources]), timeout=BUILD_TIMEOUT)
        return r.returncode == 0, first_error(r.stdout, r"error CS"), r.stdout

    def unit(self, rel: Path) -> list[Path] | None:
        """The sources built with `rel`: a library's project, else itself, else its directory's,
        else none."""
        project = self.library.get(str(rel))
        if project:
            return self.library_unit(project)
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

    def library_unit(self, project: dict) -> list[Path] | None:
        """A library's sources, once they are seen to build together before any edit."""
        key = "project " + project["project"]
        with self.lock:
            lock = self.unit_locks.setdefault(key, threading.Lock())
        with lock:
            with self.lock:
                cached = self.baseline.get(key)
            sources = [Path(s) for s in project["sources"]]
            if cached is None:
                ok, why = self.compile(self.tree, sources, sources[0])
                cached = (ok, "project" if ok else why)
                with self.lock:
                    self.baseline[key] = cached
        if not cached[0]:
            with self.lock:
                for s in project["sources"]:
                    self.baseline.setdefault(s, cached)
            return None
        return sources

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
                why = "library, not run" if str(rel) in self.library else \
                    self.not_runnable(self.tree, sources)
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
