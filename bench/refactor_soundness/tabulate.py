"""Counting and printing: which group an action is in, the refusals the server logged, the
classes of breaks, the tables of one run, and two runs' summaries side by side."""

from __future__ import annotations

import hashlib
import json
import re
from pathlib import Path

from .edits import edited_files
from .trees import OLD_RUST_CRATES


def cluster_of(action: dict) -> str:
    if "data" in action:
        return str(action["data"].get("cluster_id", ""))
    m = re.search(r"(?:extracted_from_cluster_|ExtractedFromCluster_)(\w+)", json.dumps(action["edit"]))
    return m.group(1) if m else ""


def sample_key(action: dict) -> str:
    return hashlib.sha1(action["_key"].encode()).hexdigest()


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
