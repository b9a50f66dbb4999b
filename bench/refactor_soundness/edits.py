"""Applying a workspace edit the server resolved to the files of a tree, and what the builders
share about placeholders."""

from __future__ import annotations

import difflib
import json
import re
from pathlib import Path

from .server import path_of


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
