"""Do the refactorings the language server offers keep real code building and behaving the same?

Builds three pinned trees from Debian packages (downloaded with `apt-get download` and unpacked,
never installed), drives `kovrix-lsp` over each as an editor does, applies every resolved edit
alone to a clean copy, builds the result and, for Python, runs the edited module's tests. Prints
one table per language. Runs by hand only (minutes per language with the default cap, and for
the first run the time to choose the Rust crates, which builds each candidate: half an hour or
more on a shared machine); nothing here is a test. Python standard library only.

Usage: bench/refactor_real_trees.py [--lsp BIN] [--trees DIR] [--only rust,csharp,python]
                                    [--max-edits N] [--jobs N] [--verbose]
                                    [--keep-failures DIR] [--results FILE] [--summary FILE]
                                    [--server-logs DIR] [--trees-only] [--rust-crates N] [--rust-old]
                                    [--generated [--generated-units N]
                                     [--generated-per-unit K]
                                     [--generated-half both|tuning|check]]
       bench/refactor_real_trees.py --compare BEFORE.json AFTER.json

  --lsp BIN        the server to measure (default build/kovrix-lsp of this checkout)
  --trees DIR      where trees, baselines and build caches live (default
                   $KOVRIX_BENCH_TREES/refactor, else ~/.cache/kovrix-refactor-trees); never
                   inside the repository. Two servers measured on one DIR see the same trees.
  --only LIST      a comma-separated subset of rust, csharp, python
  --max-edits N    apply at most N edits per group (a Rust half, the Python standard library or
                   networkx, a C# corpus; default 60; 0 means all). The applicable edits are
                   sorted by a hash of their cluster id and action kind and the first N taken,
                   so two runs (and two builds) sample the same clusters where both offer them.
                   The offered and withheld counts always cover everything.
  --jobs N         edits built at once, and crates tried at once while the Rust tree is first
                   chosen (default 3)
  --verbose        print one line per applied edit
  --keep-failures DIR  write each edit that breaks, changes behaviour or keeps a placeholder
                   the compiler cannot fill to DIR/<language>-<group>-<key>/ (the edit, the
                   reason, the edited files); rust-tuning-* are the tuning half's
  --results FILE   write one JSON line per applied edit (language, group, kind, status, reason,
                   placeholder, cluster, files), for comparing two servers edit by edit
  --summary FILE   write the per-group counts (and the Rust crates of each half) as JSON;
                   --compare prints two such files side by side
  --server-logs DIR  keep each language's server log (DIR/<language>-server.log)
  --trees-only     make the trees (choosing the Rust crates) and stop
  --rust-crates N  make the Rust tree of the first N crates that check instead of 340: since
                   the order is fixed, they are the first N of the full tree (a sample for a
                   short run; the tree is made again, without checking anew, when N changes)
  --rust-old       measure Rust on the first form of the tree alone (the old 80 crates, see
                   below), to compare with figures taken before the tree grew
  --generated      measure on generated copies of the trees instead: each function of a unit
                   copied beside itself with marks around one run of its statements (the
                   longest of at least 30 tokens that an extract by hand could lift, where
                   there is one; each Rust function up to six times and each C# method up to
                   ten, around different runs; files with a generated header left alone), kept
                   where the compiler accepts it (bench/refactor_soundness/generate_copies.py
                   says the rules); counted as below, with a table of the copies made and kept
  --generated-units N  with --generated, only the first N Rust crates of each half (in the
                   tree's own order); 0 means all
  --generated-per-unit K  with --generated, at most K copies per unit (crate, C# unit, Python
                   module), the first K by a hash of unit, file and function; 0 means all
  --generated-half H  with --generated, Rust only: both (the default), or only the tuning or
                   the check half's crates get copies; the other half's crates are left out of
                   the generated tree, so the server analyses half the files. A tree of one
                   half is made apart from one of both (its manifest names the half), in the
                   same place: switching makes the tree again

The trees (each built once, then reused until the rule choosing them changes; the .manifest
records the rule and the package versions):
  rust     library crates of Debian's registry (librust-<crate>-dev, /usr/share/cargo/registry),
           chosen by a rule: every librust-*-dev package that is not a feature package is a
           candidate; candidates are taken in the order of the SHA-1 of their package name, of
           any size, and the first RUST_CRATES whose library checks are kept. The crates of the
           first form of this tree (the first 80 that check with at most 800 kB of Rust source
           among the first 200 candidates) are all among them, counted again in the column
           "old 80". The crates are split in two halves by the parity of the SHA-1 of the
           package name (as a number): even is the tuning half, whose failures are looked at
           while the engine changes, odd the check half, which judges it.
           A crate is checked with Debian's cargo
           (/usr/bin/cargo, else the first cargo on PATH) offline, against a directory source
           made of the unpacked registries of every librust-*-dev package it and its
           [dev-dependencies] need (`apt-cache depends --recurse`, every feature package
           included), the first of these ways that passes:
             1. `cargo check --lib --profile test --all-features` (unit tests and every feature)
             2. `cargo check --lib --profile test` (default features)
             3. `cargo check --lib --all-features`, [dev-dependencies] dropped
             4. `cargo check --lib`, [dev-dependencies] dropped
           Ways 1 and 2 need every dev-dependency packaged; 3 and 4 compile no `#[cfg(test)]`
           code. tree/.crates.json keeps each crate's way, and every edit of the crate is
           checked the same way; rust-selection.txt beside the tree says why each candidate
           was passed over.
  csharp   /usr/share/gtk-sharp2-examples, /usr/share/gtk-sharp3-examples and libsbml's C#
           examples, built with mono's `mcs` against the unpacked GTK#, Cairo and libsbml
           assemblies. A unit is the edited file alone, or where that does not build unedited,
           all the .cs files of its directory together. Beside them, under libraries/, C#
           libraries from bookworm's source packages (the rule is in trees.py; each tarball
           fetched from deb.debian.org, checked against the source index, cached in sources/);
           a library's unit is its whole project, built with `mcs -target:library`, and its
           edits are built, never run. csharp-libraries.txt beside the tree says why each
           package and project was taken or passed over.
  python   /usr/lib/python3.11 of libpython3.11-minimal and libpython3.11-stdlib, with
           networkx (python3-networkx, its tests included) added as a top-level package; the test
           package of libpython3.11-testsuite is added to the copy that runs, not to the
           analysed tree. Debian's /usr/bin/python3.11 runs with PYTHONHOME on the copy and
           frozen modules off, so even `os` comes from the edited files. Each edited file is
           byte-compiled, and the tests of its module (test_<module>, else test_<package>)
           run with `-m test` and compared, test by test, with the unedited copy's run. A
           networkx edit runs, with pytest (unpacked from Debian's python3-pytest and what it
           needs, beside the tree), the edited test file itself, else the test_<module>.py
           beside the module, else the nearest tests/ package above it.
  The C# programs an edit touches that have a Main and use no GUI toolkit are also built as
  programs and run under mono (no arguments, no input), before and after the edit; a
  difference in what they print or in their exit status counts as a behaviour change. None
  of these corpora has NUnit tests.

Counting rules:
  - An edit whose unit did not build (or whose tests did not run) before it is not counted
    ("unit broken before the edit").
  - A Rust edit outside the library is checked with its own target where the crate is
    checked with its tests (`--test`, `--bench` or `--example` <name>, which must build
    unedited too). An edit that touches code no check compiles is not counted: a file of no
    target (a module behind a cfg, a test of a crate checked without its dev-dependencies),
    or an item under a `#[cfg(...)]` that is off in the crate's check (`#[cfg(test)]` where
    the dev-dependencies are missing, a feature outside the defaults where --all-features
    did not build, another platform).
  - Extracts may carry a placeholder for a type the engine could not know (Rust's KovrixTodo,
    C#'s `object` with its TODO). One that builds as delivered counts as building. One that
    breaks is checked again with each placeholder filled from the compiler's own types: each
    placeholder becomes a distinct empty type, and the type rustc's mismatched-types errors
    (E0308 "expected ..., found ...") or mcs's conversion errors (CS1503, CS0029) name in
    its place is written there; a type rustc names by a short path takes the path of the
    import rustc suggests. It then counts as "builds after filling", or as a break "after
    filling", or apart with the reason where no single writable type is found (none named,
    two different ones, a closure or other type without a name).
  - offered: distinct actions over every diagnostic (an extract by its edit, a merge or
    consolidation by its cluster). mechanical: merges and consolidations whose resolve returned
    an edit.
  - Every count is given per group (Rust: the tuning and the check half, and the old 80
    crates; Python: the standard library and networkx; C#: each corpus) and in all; C# and
    Python actions are also counted in a tuning and a check half, by the parity of the SHA-1
    of the path of the files they edit. An action
    is in the group of the files it edits; one that edits two groups is counted under both
    names joined.
  - breaks are classed by the compiler's code (rustc's E…, mcs's CS…): "engine fault" as
    delivered, "engine fault after filling" where the filled placeholder still does not build.
  - withheld: the server runs with KOVRIX_LOG=info,kovrix_core::refactor=debug, and each DEBUG
    line "refactoring withheld" (fields action, cluster, reason) counts once per distinct
    (action, cluster, reason), however often the editor asked; an older server's "extract
    withheld" counts under its own reason text. A cluster is in the groups of the files its
    diagnostics are in.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

from . import common, generate_copies, trees as tree_rules
from .common import REPO, note
from .measure import bench_language
from .tabulate import compare
from .trees import TREE_RULES, build_csharp, build_python, build_rust, build_tree, rust_tree_rule


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--lsp", type=Path, default=REPO / "build/kovrix-lsp")
    env_trees = os.environ.get("KOVRIX_BENCH_TREES")
    p.add_argument("--trees", type=Path,
                   default=Path(env_trees) / "refactor" if env_trees
                   else Path.home() / ".cache/kovrix-refactor-trees")
    p.add_argument("--only", default="rust,csharp,python")
    p.add_argument("--max-edits", type=int, default=60)
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--keep-failures", type=Path, default=None)
    p.add_argument("--results", type=Path, default=None)
    p.add_argument("--summary", type=Path, default=None)
    p.add_argument("--server-logs", type=Path, default=None)
    p.add_argument("--trees-only", action="store_true")
    p.add_argument("--rust-old", action="store_true")
    p.add_argument("--compare", type=Path, nargs=2, default=None)
    p.add_argument("--rust-crates", type=int, default=None)
    p.add_argument("--generated", action="store_true")
    p.add_argument("--generated-units", type=int, default=0)
    p.add_argument("--generated-per-unit", type=int, default=0)
    p.add_argument("--generated-half", choices=generate_copies.HALVES, default="both")
    args = p.parse_args()
    if args.generated_half != "both" and args.only != "rust":
        # A C# or Python unit's files fall in both halves: only a Rust crate lies in one.
        p.error("--generated-half needs --only rust")
    if args.compare:
        print(compare(*args.compare))
        return
    common.RUST_JOBS = args.jobs
    tree_rules.RUST_OLD = args.rust_old
    tree_rules.RUST_CRATES = args.rust_crates or tree_rules.RUST_CRATES
    TREE_RULES["rust"] = rust_tree_rule()
    if args.results:
        args.results.write_text("")
    args.lsp = args.lsp.resolve()
    if not args.lsp.is_file() and not args.trees_only:
        sys.exit(f"no server at {args.lsp}")
    trees = args.trees.expanduser().resolve()
    if str(trees).startswith(str(REPO) + "/"):
        sys.exit("the trees must live outside the repository")
    trees.mkdir(parents=True, exist_ok=True)
    if args.trees_only:
        builders = {"rust": build_rust, "csharp": build_csharp, "python": build_python}
        for language in args.only.split(","):
            name = "rust-old" if language == "rust" and tree_rules.RUST_OLD else language
            note(f"{language}: {build_tree(trees, name, builders[language], TREE_RULES[name])}")
        return
    if args.generated:
        print(f"## Refactorings applied to generated copies of real trees ({args.lsp}, "
              f"--max-edits {args.max_edits}, --generated-units {args.generated_units}, "
              f"--generated-per-unit {args.generated_per_unit}, "
              f"--generated-half {args.generated_half})\n")
    else:
        print(f"## Refactorings applied to real trees ({args.lsp}, --max-edits {args.max_edits})\n")
    summary = {"lsp": str(args.lsp), "max_edits": args.max_edits, "languages": {}}
    if args.generated:
        summary.update(generated_units=args.generated_units,
                       generated_per_unit=args.generated_per_unit,
                       generated_half=args.generated_half)
    for language in args.only.split(","):
        if args.generated:
            text, summary["languages"][language] = generate_copies.run(
                args, trees, language)
        else:
            text, summary["languages"][language] = bench_language(args, trees, language)
        print(text, flush=True)
        if args.summary:
            args.summary.write_text(json.dumps(summary, indent=1, ensure_ascii=False) + "\n")
