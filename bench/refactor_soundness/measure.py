"""One language measured: the server's actions collected over the tree, a sample of them applied
alone and built, the results counted."""

from __future__ import annotations

import concurrent.futures
import json
import shutil
import threading
from pathlib import Path

from . import trees as tree_rules
from .common import note
from .csharp_builder import CSharpBuilder
from .edits import edited_files, has_placeholder, write_files
from .python_builder import PythonBuilder
from .rust_builder import RustBuilder
from .server import collect_actions
from .tabulate import (Grouping, action_files, cluster_of, failure_lists, group_table, kind_table,
                       run_summary, sample_key, summarise, withheld_events)
from .trees import TREE_RULES, build_csharp, build_python, build_rust, build_tree


results_lock = threading.Lock()


def measured_tree(trees: Path, language: str, root: Path | None) -> Path:
    """The folder holding the tree to analyse: the language's own tree, made when missing, or
    `root`."""
    name = "rust-old" if language == "rust" and tree_rules.RUST_OLD else language
    if root is None:
        tree_builder = {"rust": build_rust, "csharp": build_csharp, "python": build_python}
        root = build_tree(trees, name, tree_builder[language], TREE_RULES[name])
    return root


def analyse(args, language: str, root: Path, grouping: Grouping
            ) -> tuple[list[dict], dict, set[tuple[str, str, str]]]:
    """The server's actions over the tree, each with the groups it is counted in, the analysis's
    figures, and the refusals the server logged."""
    analysed = root / "tree"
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
    return actions, stats, withheld


def sample(actions: list[dict], max_edits: int) -> tuple[list[dict], list[dict]]:
    """The actions with an edit, in the order of their hash, and those of them to apply."""
    applicable = sorted((a for a in actions if "edit" in a), key=sample_key)
    if max_edits == 0:
        chosen = applicable
    else:  # the first N of each group, so that a small group is not crowded out
        taken: dict[str, int] = {}
        chosen = []
        for a in applicable:
            g = a["_views"][0]
            if taken.get(g, 0) < max_edits:
                taken[g] = taken.get(g, 0) + 1
                chosen.append(a)
    return applicable, chosen


def apply_one(args, language: str, builder, analysed: Path, a: dict) -> tuple[dict, str, str]:
    """Applies one action's edit alone to a clean copy and builds it; records the result."""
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


def apply_all(args, language: str, builder, analysed: Path, chosen: list[dict]) -> list[tuple]:
    """(action, status, reason) of each chosen edit, in the order chosen."""
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for a, status, why in pool.map(lambda a: apply_one(args, language, builder, analysed, a),
                                       chosen):
            results.append((a, status, why))
            if args.verbose:
                print(f"  {language} {a['_views'][0]} {a['_kind']:<11} {status:<8} "
                      f"{'placeholder ' if has_placeholder(a['edit']) else ''}{why}", flush=True)
    return results


def bench_language(args, trees: Path, language: str, root: Path | None = None
                   ) -> tuple[str, dict]:
    """Measures the server on the language's tree; `root` names another tree of the same layout
    (the generated copies) to measure instead."""
    root = measured_tree(trees, language, root)
    analysed = root / "tree"
    grouping = Grouping(language, analysed)
    actions, stats, withheld = analyse(args, language, root, grouping)
    applicable, chosen = sample(actions, args.max_edits)
    builder_class = {"rust": RustBuilder, "csharp": CSharpBuilder, "python": PythonBuilder}
    builder = builder_class[language](trees, analysed)
    note(f"{language}: {len(actions)} actions, {len(applicable)} with edits; applying {len(chosen)}")
    results = apply_all(args, language, builder, analysed, chosen)
    columns, summary = summarise(language, grouping, actions, stats, results, withheld)
    lines = group_table(language, stats, grouping, columns, summary)
    lines += kind_table(actions, results, len(chosen), len(applicable))
    lines += failure_lists(results, summary)
    return "\n".join(lines) + "\n", run_summary(language, stats, grouping, summary)
