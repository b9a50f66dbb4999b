"""Cargo, offline: a crate's manifest, its features and dev-dependencies, and `cargo check` of a
crate against Debian's unpacked registry. Both choosing the Rust crates and building an edited
crate check this way."""

from __future__ import annotations

import contextlib
import json
import os
import queue
import re
import subprocess
import tomllib
from pathlib import Path

from .common import BUILD_TIMEOUT, first_error, run


def strip_dev_dependencies(cargo_toml: Path) -> None:
    out, skipping = [], False
    for line in cargo_toml.read_text().splitlines(keepends=True):
        header = re.match(r"\s*\[\[?([^\]]+)\]", line)
        if header:
            skipping = "dev-dependencies" in header.group(1)
        if not skipping:
            out.append(line)
    cargo_toml.write_text("".join(out))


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
