/*
 * Defines the text of the guide that travels in each report, as one constant with no code that
 * runs. The guide is a single raw string literal, so its Markdown tables, code fences, quotes and
 * backticks stand as they are read, without escapes. Nothing in it is computed: bucket keys, field
 * names, default factors, thresholds and the list of languages are written out by hand, so a
 * change to such a value elsewhere in the program leaves the guide stale until its wording is
 * edited too. The include supplies the `extern` declaration that the definition relies on for its
 * linkage.
 */
#include "core/report/context.h"

namespace kovrix::core::report {

// A `const` at namespace scope has internal linkage by default; the earlier `extern` declaration
// in the header is what makes this one visible to other translation units. The view points at the
// literal, which lives as long as the program, so copies of it never dangle. The text starts right
// after the opening parenthesis, which keeps a blank line from preceding the title, and runs to
// the first closing parenthesis followed by GUIDE and a quote, so that sequence must not occur
// inside. Anything typed between the delimiters, including a would-be code comment, becomes report
// text. The length counts bytes, and signs such as × or ≈ may take several.
const std::string_view kReportContext = R"GUIDE(# Kovrix Report Context

This document travels inside every Kovrix report (the `schema_doc` field). It explains what the
report contains and how to act on it. Read it once before you interpret the clusters.

## What this is

This report was produced by Kovrix, a static analysis tool that finds duplicated code. It parses
every supported source file into a syntax tree and compares the files with AST fingerprinting plus
token MinHash/LSH, so it finds copies even when identifiers, literals or formatting were changed.

The report lists the worst offenders first. Clusters are ranked by an impact score (the cluster
`weight`), not by how many copies they have: a large function copied twice can rank above a
small snippet copied ten times, because extracting it removes more duplicated code.

Nothing in the report was executed or type-checked. Every finding is a textual and structural
observation about source code, and each one deserves a quick look before you change anything.

## How it works (so you know what the signals mean)

1. **Normalisation.** Each file is parsed with tree-sitter. Comments are dropped, identifiers
   become a single placeholder kind and literals another, so two subtrees that differ only in
   names or constant values look the same to the later passes.
2. **Three passes over the normalised tree.**
   - *Merkle subtree hashes.* Every subtree with at least the minimum number of nodes gets a
     BLAKE3 hash over its node kind and its children's hashes. Two copies with equal hashes have
     the same normalised shape, which is what `structural` = 1.0 means.
   - *Sibling windows.* Runs of two to eight consecutive statements or members under one parent
     are hashed as a unit, so a duplicated block inside otherwise different functions is found.
   - *MinHash over 5-grams.* The sequence of normalised node kinds of each fragment is cut into
     5-grams and summarised by a 128-slot MinHash signature. Locality-sensitive hashing (LSH)
     bands those signatures to find candidates cheaply. `token_jaccard` is the estimated Jaccard
     similarity of the two 5-gram sets: 1.0 means the same token sequence, 0.5 roughly half of
     it shared.
3. **Language boundaries.** Candidate pairs stay within one language. Pairs across languages are
   only considered when `[analysis] allow_cross_language_comparison = true` is set in
   `.kovrix.toml`.
4. **Imports and prologues.** Import statements, using directives, use declarations and similar
   prologue ranges are filtered out before they can become clusters. When the configuration asks
   for it, they are listed separately as `boilerplate_hints` instead.
5. **Clusters.** Surviving pairs are closed transitively into clusters, nested duplicates are
   pruned so each duplication is reported once, and the copies' real identifier and literal texts
   are compared to tell renamed copies from copies with different content.

## Clone buckets (canonical)

Every cluster has exactly one `bucket`. The bucket says how alike the copies are.

| bucket | label | academic reference | meaning |
|---|---|---|---|
| `identical` | Identical code | Type-1/2 | The copies are the same code, allowing for formatting, comments and consistent renaming. Safe to extract. |
| `nearly_identical` | Nearly identical code | Type-3 | Same structure with small edits: an added statement, a changed condition, a different constant. Review the differences. |
| `structural_only` | Same shape, different content | structural-only | The syntax shape matches but the names and literals mostly do not. Often sibling boilerplate; verify before extracting. |
| `loosely_similar` | Loosely similar code | weak LSH-only | Only a loose token overlap. Treat as a hint. |
| `same_behavior` | Same behavior, different code | Type-4 | An embedding model judged the copies to do the same thing although they are written differently. |

`SameBehavior` (`same_behavior`) is filled only when the embedding pass ran; without it the bucket
stays empty and `embedding_cos` is 0.0 everywhere.

`StructuralOnly` (`structural_only`) clusters carry a configurable weight multiplier,
`[ranking] structural_only` in `.kovrix.toml`, by default `demote` at 0.15. A low rank for such a
cluster therefore does not mean few copies: it means the copies only share their shape.

## Clone category (`logic` vs `data`)

Independently of its bucket, every cluster has a `category`:

- `logic`: the repetition is behaviour (control flow, calls, computations). Extracting a shared
  function, method or type is the usual remedy.
- `data`: the repetition is rows of data (tables of literals, lists of records, maps of
  constants). The advice is different: consider a builder with default arguments, or move the
  rows to a JSON, CSV or asset file.

Data clusters are demoted by default (`[ranking] data_clones = "demote"`, weight factor
`data_clone_weight`, default 0.15) and dropped from the report entirely with
`[ranking] data_clones = "ignore"`. A table copied verbatim from one file to another stays
`logic`: identical copies are a real duplication whatever they contain. An absent or empty
`category` means `logic`.

## How to read the report format

The text report prints one block of three lines per cluster:

```
#1 [0123456789abcdef] weight=412.50 size=3 nodes=165
  3 copies of a 165-node subtree at src/a.rs:10:5, src/b.rs:42:5, src/c.rs:7:1 [structural=1.00, token_jaccard=1.00, embedding_cos=0.00]
  :: Identical code. Safe to extract — every copy is the same. (Type-1 or Type-2 exact clone)
```

"#N" is the rank, the text in brackets is the cluster id, followed by `weight`, `size` and
`nodes`. Data clusters carry the tag "[data table]" after the id.

| field | meaning |
|---|---|
| `id` | Stable 16-character hex id of the cluster; the same clone keeps its id across runs. |
| `weight` | Ranking weight: (visible copies − 1) × nodes × fused score, times the category or structural-only factor. |
| `size` | Number of copies in the cluster. |
| `canonical_node_count` (`nodes`) | Size of one copy in normalised syntax nodes. |
| `signals` | `structural`, `token_jaccard`, `embedding_cos` and the combined `fused` score, each between 0 and 1. |
| `bucket` | One of the five bucket keys above. |
| `category` | `logic` or `data`. |
| `occurrences` | Every copy: `path`, `start_byte`, `end_byte`, `start_line`, `end_line`, `hidden`. |
| `summary` | One line with the copy count, node count, the first three locations and the signals. |
| `interpretation` | The bucket's label, advice and taxonomy. |

Locations in the summary and the text report are written `path:line:column`, 1-based, with the
path relative to the analysed root. Lines and columns are derived from byte offsets by counting
line feeds; the JSON keeps the byte ranges (`start_byte`, `end_byte`, end exclusive), and people
see the lines and columns derived from those same bytes. A line of 0 means the source text was not
available when the report was built.

The three signals:

- `structural`: share of copy pairs whose normalised subtrees hash alike (1.0 = identical shape).
- `token_jaccard`: estimated similarity of the normalised token 5-grams.
- `embedding_cos`: cosine similarity of the copies' embeddings; 0.0 when the embedding pass did
  not run.

`embedding_provenance` names the provider, model, model version and vector dimensions that
produced the embeddings, or is null when the pass did not run. `indexed_subtrees` counts the
distinct embeddings that entered the nearest-neighbour index (identical snippets share one, so it
can be lower than `attempted_subtrees`); `failed_subtrees` counts the subtrees the provider
rejected. Failed subtrees are left out of the semantic search; they are never replaced by zero
vectors.

`boilerplate_hints` lists import and prologue repetition per language, with the byte ranges that
were left out of clone detection. These hints are hygiene notes, not clones, and count toward no
weight or metric.

## Reading the signals together

| pattern | bucket | what it means |
|---|---|---|
| structural ≈ 1.0, token_jaccard ≈ 1.0 | identical | Copy and paste, possibly reformatted or renamed. |
| structural ≈ 1.0, token_jaccard high but below 0.99 | nearly_identical | Same code with small edits. |
| structural ≈ 1.0, token_jaccard ≈ 0, embedding_cos ≈ 0 | structural_only | Same shape, different names and values: sibling boilerplate, parallel handlers, generated-looking code. |
| structural low, embedding_cos ≥ 0.8 | same_behavior | Different code that an embedding model considers equivalent. |
| structural low, token_jaccard moderate | loosely_similar | Weak evidence; usually common idioms. |
| fused high, structural low, token_jaccard ≥ 0.95 | nearly_identical | The token streams agree although subtree boundaries differ. |

`fused` combines the signals with the content evidence (how well the copies' real identifiers and
literals agree). It is the score the weight uses for logic clusters.

## Repo-wide duplication metric

`metrics.duplication_percent = 100 × duplicated_loc / analysed_loc`.

- `analysed_loc` counts the physical lines of every analysed file, whether it has clusters or not.
- `duplicated_loc` counts the lines covered by the copies of the reported clusters, each line of a
  file counted once, however many clusters overlap it.
- Hidden occurrences are excluded: copies in generated files, fixture and migration directories,
  files matched by `report_hide` patterns, and clusters the report hid never count as duplicated
  lines.
- `per_file` gives the same three numbers for each analysed file, most duplicated first.

The CI gate compares this percentage with a threshold, given by `--fail-over <PERCENT>` on the
command line or by `[threshold] max_duplication_percent` in `.kovrix.toml`. When the percentage
is above the threshold, `metrics.threshold.breached` is true and `kovrix` exits with status 3.

## Thresholds (typical defaults)

- Minimum subtree size: fragments smaller than the minimum number of nodes are not compared. The
  report header states the value in use (`min_nodes`).
- Fused-score threshold: a candidate pair survives when its fused score reaches 0.85.
- LSH-only gates: a pair found only by LSH banding must reach a token Jaccard of at least 0.90 and
  have at least 40 nodes.
- Cross-language comparison is off by default (`[analysis] allow_cross_language_comparison`).
- Ranking: data clusters and structural-only clusters are demoted with a factor of 0.15.

## What to do with this report

1. Work from #1 down. The ranking already puts the biggest payoff first; do not start with the
   cluster that has the most copies.
2. Check for generated code before refactoring. If the copies live in generated, vendored or
   fixture files, exclude those files (`report_hide` in `.kovrix.toml`) instead of editing them.
3. Treat import repetition as hygiene. `boilerplate_hints` are not duplicated logic; fix them only
   when it improves readability.
4. Merge overlapping ranges into one logical clone. A cluster and a smaller cluster inside the
   same lines usually describe one duplication; refactor the larger one.
5. For `identical` and `nearly_identical` clusters, extract a shared function, method or type and
   replace the copies; read every copy for small differences first.
6. For `structural_only` and `same_behavior` clusters, decide whether a shared abstraction would
   really be simpler; parallel code is sometimes the clearer choice.
7. For `data` clusters, move the rows into a data file or a builder with defaults rather than
   extracting functions.

## Things to keep in mind when interpreting a report

- The semantic pass may have been off. When `embedding_provenance` is null, `embedding_cos` is 0.0
  everywhere and the `same_behavior` bucket is empty; semantic clones were not searched for.
- Overlapping ranges are expected: a duplicated class contains duplicated methods, and a sibling
  window can overlap a subtree. Pruning removes most of this, not all.
- Only supported languages are analysed: C#, Rust, Python, Dart, JavaScript, TypeScript, TSX, PHP,
  F# and Go. Copies in other files are invisible to the tool.
- Hidden clusters are counted in `clusters_hidden` but not listed; `clusters_hidden_by_config` is the part of them hidden by the project's own configuration (`report_hide` patterns, data or structural-only clusters set to "ignore"), the rest were hidden by built-in rules.
- Copies marked `hidden` stay in a cluster's `occurrences` list but count toward neither the
  weight nor the metrics.

## Tool metadata

- Tool: `kovrix`, a duplicated-code finder for ten languages with a command-line program and a
  language server.
- The text report is a pretty-printer over the canonical JSON report. The JSON carries everything:
  the full occurrence lists with byte ranges and lines, the four signals, the bucket, the category
  and the per-cluster summary.
)GUIDE";

} // namespace kovrix::core::report
