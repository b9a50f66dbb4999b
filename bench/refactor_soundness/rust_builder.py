"""Building an edited Rust crate: the crate's own check, the cfg regions no check compiles,
and the placeholder types filled from rustc's own errors."""

from __future__ import annotations

import json
import re
import shutil
import tempfile
import threading
from pathlib import Path

from . import common
from .cargo import RustChecker, default_features, manifest_of
from .edits import changed_spans, learn_slot_types, write_files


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


def writable_rust_type(t: str, crate_names: set[str] | dict[str, str]) -> str | None:
    """`t` as it can be written in the helper's signature, None where it has no name.
    `crate_names` holds the crates the code may name; a map gives, for a dependency renamed in
    the manifest, the name its code writes for the one rustc prints (`jpeg` for `jpeg_decoder`)."""
    if re.search(r"\[closure@|\[async|\{(?!integer\}|float\})|\bimpl\s|\bdyn\s*$|opaque", t):
        return None
    if re.search(r"(?<![\w'])_(?!\w)", t):  # a hole inference left open
        return None
    t = t.replace("{integer}", "i32").replace("{float}", "f64")
    t = re.sub(r"'(?!static\b)[A-Za-z_]\w*", "'_", t)

    def anchor(m):
        head = m.group(1)
        if isinstance(crate_names, dict) and head in crate_names:
            return crate_names[head] + "::"
        if head in ("std", "core", "alloc", "crate", "self", "super") or head in crate_names:
            return m.group(0)
        return "crate::" + m.group(0)
    return re.sub(r"(?<![\w:])([a-z_][a-z0-9_]*)::", anchor, t)


def dependency_names(manifest: dict) -> dict[str, str]:
    """The crates a crate's code may name, by the name rustc prints (the package's, for a
    dependency the manifest renames) mapped to the name the code writes."""
    names: dict[str, str] = {}
    for table in ("dependencies", "dev-dependencies"):
        for key, spec in manifest.get(table, {}).items():
            written = key.replace("-", "_")
            names.setdefault(written, written)
            if isinstance(spec, dict) and spec.get("package"):
                names.setdefault(str(spec["package"]).replace("-", "_"), written)
    # Outside the library (tests, examples) the crate itself is an external crate.
    own = str(manifest.get("lib", {}).get("name")
              or manifest.get("package", {}).get("name", "")).replace("-", "_")
    names.setdefault(own, own)
    return names


class RustBuilder:
    def __init__(self, trees: Path, tree: Path):
        self.tree = tree
        self.work = trees / f"{tree.parent.name}-work"
        self.checker = RustChecker(self.work, tree / ".registry", 1, common.RUST_JOBS)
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
        names = dependency_names(manifest)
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
                # A 2015-edition crate's `use` paths start at the crate root, a type's path at
                # its module: the import's path is written from the root.
                imports = {short: writable_rust_type(path, names) or path
                           for short, path in rust_suggested_imports(errors).items()}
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
