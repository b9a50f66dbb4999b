"""Building an edited Python module and running its tests (the standard library's with
`-m test`, networkx's with pytest), compared test by test with the unedited copy's run."""

from __future__ import annotations

import os
import subprocess
import tempfile
import threading
import xml.etree.ElementTree as ET
from pathlib import Path

from .common import BUILD_TIMEOUT, PYTHON, TEST_TIMEOUT, first_error, run
from .edits import write_files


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
