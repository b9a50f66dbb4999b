"""One language measured: the server's actions collected over the tree, a sample of them applied
alone and built, the results counted."""

from __future__ import annotations

import concurrent.futures
import json
import re
import shutil
import threading
from pathlib import Path

from . import trees as tree_rules
from .csharp_builder import CSharpBuilder
from .edits import edited_files, has_placeholder, write_files
from .python_builder import PythonBuilder
from .rust_builder import RustBuilder
from .server import collect_actions
from .tabulate import Grouping, action_files, break_class, cluster_of, sample_key, withheld_events
from .trees import TREE_RULES, build_csharp, build_python, build_rust, build_tree
from .common import note


results_lock = threading.Lock()


def bench_language(args, trees: Path, language: str, root: Path | None = None
                   ) -> tuple[str, dict]:
    """Measures the server on the language's tree; `root` names another tree of the same layout
    (the generated copies) to measure instead."""
    builder_of = {"rust": (build_rust, RustBuilder), "csharp": (build_csharp, CSharpBuilder),
                  "python": (build_python, PythonBuilder)}
    tree_builder, builder_class = builder_of[language]
    name = "rust-old" if language == "rust" and tree_rules.RUST_OLD else language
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
