#!/usr/bin/env python3
"""Counts the visible clusters of a JSON report that show one duplication twice.

A pair of clusters is counted when both have the same set of files and every occurrence of one
overlaps (shares at least one byte with) an occurrence of the other in the same file. Prints the
report's cluster count, its duplicated-lines figures, the share of clusters whose every occurrence
overlaps a higher-ranked cluster, the share with at least 85% of their bytes inside the
occurrences of one higher-ranked cluster, the clusters whose largest occurrence is over 4 times
its smallest (in bytes), and the overlapping pairs (at most --show of them). With --root (the
analysed directory, which the report's paths are relative to) it also counts the occurrences that
end in the middle of a line: more code than closing brackets, separators and a comment follows
them on their last line.

    bench/overlap_check.py report.json [--show N] [--root DIR]

Exits 1 when any overlapping pair is found, so it can gate a script.
"""

import argparse
import json
import os
import re
import sys
from collections import defaultdict


def occurrences(cluster):
    return [(o["path"], o["start_byte"], o["end_byte"]) for o in cluster["occurrences"]]


def overlaps(x, y):
    return x[0] == y[0] and x[1] < y[2] and y[1] < x[2]


def covered_by(occs, other):
    """Every occurrence in `occs` overlaps some occurrence of `other`."""
    return all(any(overlaps(o, p) for p in other) for o in occs)


def covered_bytes(occ, other):
    """Bytes of `occ` inside the union of the occurrences of `other` in its file."""
    spans = sorted((max(s, occ[1]), min(e, occ[2])) for p, s, e in other if p == occ[0])
    covered, reach = 0, occ[1]
    for s, e in spans:
        s = max(s, reach)
        if e > s:
            covered += e - s
            reach = e
    return covered


# What may follow a span on its last line without cutting a statement or an entry in two:
# blanks, closing brackets, separators and operators with nothing after them, an opening bracket
# ending the line, a comment, or a keyword that continues the statement (`} else {`).
TAIL_OK = re.compile(rb"^[\s)\]};,:|&+\-*/%?^.<>=!~]*(?:[\[({]\s*)?(?:(?://|#).*)?$"
                     rb"|^[\s)\]}]*(?:else|elif|catch|finally|while|except)\b")


def ends_mid_line(root, occ, cache):
    path, _, end = occ
    if path not in cache:
        try:
            with open(os.path.join(root, path), "rb") as f:
                cache[path] = f.read()
        except OSError:
            cache[path] = None
    data = cache[path]
    if data is None:
        return False
    if end > 0 and data[end - 1:end] == b"\n":
        return False
    stop = data.find(b"\n", end)
    rest = re.sub(rb"/\*.*?\*/", b"", data[end: len(data) if stop < 0 else stop])
    return not TAIL_OK.match(rest)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("report")
    parser.add_argument("--show", type=int, default=10)
    parser.add_argument("--root", help="the analysed directory, to read the occurrences' lines")
    args = parser.parse_args()

    with open(args.report, encoding="utf-8") as f:
        report = json.load(f)
    clusters = report["clusters"]
    occs = [occurrences(c) for c in clusters]
    files = [frozenset(o[0] for o in oc) for oc in occs]

    by_files = defaultdict(list)
    for i, fs in enumerate(files):
        by_files[fs].append(i)
    pairs = []
    for group in by_files.values():
        for x in range(len(group)):
            for y in range(x + 1, len(group)):
                i, j = group[x], group[y]
                if covered_by(occs[i], occs[j]) or covered_by(occs[j], occs[i]):
                    pairs.append((i, j))

    # Clusters whose every occurrence overlaps a higher-ranked cluster (any files).
    by_path = defaultdict(list)
    shadowed = 0
    for i, oc in enumerate(occs):
        if oc and all(any(overlaps(o, p) for p in by_path[o[0]]) for o in oc):
            shadowed += 1
        for o in oc:
            by_path[o[0]].append(o)

    # Clusters with at least 85% of their bytes inside the occurrences of one higher-ranked
    # cluster: the same duplication shown again, nearly whole.
    mostly_inside = 0
    owners = defaultdict(list)  # path -> (start, end, cluster) of the clusters seen so far
    for i, oc in enumerate(occs):
        total = sum(e - s for _, s, e in oc)
        candidates = {j for o in oc for (s, e, j) in owners[o[0]] if s < o[2] and o[1] < e}
        if total > 0 and any(sum(covered_bytes(o, occs[j]) for o in oc) >= 0.85 * total
                             for j in candidates):
            mostly_inside += 1
        for o in oc:
            owners[o[0]].append((o[1], o[2], i))

    mismatched = []
    for i, oc in enumerate(occs):
        sizes = [e - s for _, s, e in oc]
        if sizes and max(sizes) > 4 * min(sizes):
            mismatched.append(i)

    metrics = report["metrics"]
    print(f"clusters: {len(clusters)}")
    print(f"duplicated_loc: {metrics['duplicated_loc']} of {metrics['analysed_loc']} "
          f"({metrics['duplication_percent']:.2f}%)")
    share = 100.0 * shadowed / len(clusters) if clusters else 0.0
    print(f"every occurrence overlapping a higher-ranked cluster: {shadowed} ({share:.1f}%)")
    share = 100.0 * mostly_inside / len(clusters) if clusters else 0.0
    print(f"at least 85% of bytes inside one higher-ranked cluster: {mostly_inside} ({share:.1f}%)")
    print(f"largest occurrence over 4 times the smallest: {len(mismatched)}")
    for i in mismatched[: args.show]:
        print(f"  #{i + 1} {clusters[i]['id']} {occs[i]}")
    if args.root:
        cache = {}
        mid_line = [(i, o) for i, oc in enumerate(occs) for o in oc
                    if ends_mid_line(args.root, o, cache)]
        total = sum(len(oc) for oc in occs)
        print(f"occurrences ending mid-line: {len(mid_line)} of {total}")
        for i, o in mid_line[: args.show]:
            print(f"  #{i + 1} {clusters[i]['id']} {o}")
    print(f"same-files pairs with every occurrence of one overlapping the other: {len(pairs)}")
    for i, j in pairs[: args.show]:
        print(f"  #{i + 1} {clusters[i]['id']} {occs[i]}")
        print(f"  #{j + 1} {clusters[j]['id']} {occs[j]}")
    return 1 if pairs else 0


if __name__ == "__main__":
    sys.exit(main())
