"""Counting and printing: which group an action is in, the refusals the server logged, the
classes of breaks, the tables of one run, and two runs' summaries side by side."""

from __future__ import annotations

import hashlib
import json
import re
from pathlib import Path

from .edits import edited_files, has_placeholder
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
                      "csharp": ["gtk-sharp2", "gtk-sharp3", "libsbml", "libraries"]}[language]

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
        if self.language != "rust" and len({file_half(r) for r in rels}) == 1:
            out.append(f"{file_half(next(iter(rels)))} half")
        return out

    def columns(self, seen: set[str]) -> list[str]:
        apart = [v for v in seen if v.startswith("old ") or v.endswith(" half")]
        extra = sorted(v for v in seen if v not in self.order and v != "all" and v not in apart)
        return self.order + extra + ["all"] + sorted(apart, reverse=True)


def file_half(rel: str) -> str:
    """The half a C# or Python file falls in, by the parity of the SHA-1 of its path in the
    tree, as a Rust crate's by its package name: the tuning half is looked at while the engine
    changes, the check half judges it."""
    return "tuning" if int(hashlib.sha1(rel.encode()).hexdigest(), 16) % 2 == 0 else "check"


def action_files(a: dict, analysed: Path) -> set[str]:
    if "edit" in a:
        try:
            return {str(f) for f in edited_files(a["edit"], analysed)}
        except Exception:
            pass
    return {a["_file"]}


def count(results: list[tuple], kind=None, status=None, placeholder=None) -> int:
    """How many applied edits are of this kind, ended so, with a placeholder or not."""
    return sum(1 for a, s, _ in results
               if (kind is None or a["_kind"] == kind) and (status is None or s == status)
               and (placeholder is None or has_placeholder(a["edit"]) == placeholder))


def view_summary(language: str, view: str, actions: list[dict], results: list[tuple],
                 withheld: set[tuple[str, str, str]], cluster_views: dict[str, list[str]]
                 ) -> dict:
    """The counts of one column: what was offered, applied, built, broken and withheld."""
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
    summary = {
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
        summary["builds_by_run"] = runs
    return summary


def summarise(language: str, grouping: Grouping, actions: list[dict], stats: dict,
              results: list[tuple], withheld: set[tuple[str, str, str]]
              ) -> tuple[list[str], dict[str, dict]]:
    """The columns and, per column, the summary a later run is compared with."""
    seen = {v for a in actions for v in a["_views"]}
    cluster_views: dict[str, list[str]] = {c: grouping.views(f)
                                           for c, f in stats["clusters"].items()}
    seen |= {v for vs in cluster_views.values() for v in vs}
    columns = grouping.columns(seen)
    summary = {view: view_summary(language, view, actions, results, withheld,
                                  cluster_views) for view in columns}
    return columns, summary


def group_table(language: str, stats: dict, grouping: Grouping, columns: list[str],
                summary: dict[str, dict]) -> list[str]:
    """The heading, the Rust halves' crates, and the table of counts per group."""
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
    return lines


def kind_table(actions: list[dict], results: list[tuple], sampled: int, applicable: int
               ) -> list[str]:
    """Every group together, by kind of action; `sampled` of the `applicable` edits applied."""
    lines = ["", "By kind, every group together:", ""]
    offered = {k: sum(1 for a in actions if a["_kind"] == k)
               for k in ("extract", "merge", "consolidate")}
    mechanical = {k: sum(1 for a in actions if a["_kind"] == k and "edit" in a)
                  for k in ("merge", "consolidate")}
    lines.append("| | extract | merge | consolidate |")
    lines.append("|---|---:|---:|---:|")
    lines.append(f"| offered | {offered['extract']} | {offered['merge']} | {offered['consolidate']} |")
    lines.append(f"| mechanical (resolved with an edit) | {offered['extract']} | "
                 f"{mechanical['merge']} | {mechanical['consolidate']} |")
    lines.append(f"| applied (sample of {sampled} of {applicable}) | " + " | ".join(
        str(count(results, k)) for k in ("extract", "merge", "consolidate")) + " |")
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
            n = sum(count(results, k, st) for st in statuses)
            p = sum(count(results, k, st, True) for st in statuses)
            f = count(results, k, "filled-breaks")
            cell = str(n)
            if "filled-breaks" in statuses and f:
                cell += f" ({p} with placeholder, {f} after filling)"
            elif p and statuses != ("filled",) and statuses != ("unfilled",):
                cell += f" ({p} with placeholder)"
            cells.append(cell)
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    return lines


def failure_lists(results: list[tuple], summary: dict[str, dict]) -> list[str]:
    """Each break and behaviour change, and the reasons of the edits not counted."""
    breaks = [(a, s, w) for a, s, w in results if s in ("breaks", "filled-breaks", "changed")]
    lines = []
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
    return lines


def run_summary(language: str, stats: dict, grouping: Grouping, summary: dict[str, dict]
                ) -> dict:
    """What --summary keeps of one language."""
    extra = {"files": stats["files"], "diagnostics": stats["diagnostics"],
             "seconds": stats["seconds"], "groups": summary}
    if language == "rust":
        extra["crates"] = {d: {k: v[k] for k in ("package", "version", "half", "old", "bytes")}
                           for d, v in grouping.crates.items()}
    return extra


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
