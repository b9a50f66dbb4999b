// Refactoring sites: which clusters an in-place refactoring may touch, the sorted byte ranges of
// their copies, and the run of whole statements each copy covers in a fresh raw parse of its
// file. Also the text-equality tests the planners share. Decides nothing about what to render.
#pragma once

#include "core/lang/raw_tree.h"
#include "core/lang/shared.h"
#include "core/lang/tables.h"
#include "core/report/records.h"

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {

/// A copy's byte range in its file's source, end exclusive.
struct SiteRange {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;

  friend bool operator==(const SiteRange&, const SiteRange&) = default;
};

/// One site as the refactorings see it. The nodes borrow the caller's tree, which must outlive
/// the site; compare them with `ts_node_eq`, since two nodes of equal kind and range may differ.
struct MergeSite {
  /// The innermost function around the run's container; none when the run lies directly in the
  /// file's root container.
  std::optional<TSNode> enclosing_function;
  /// Consecutive named children of one statement container, in source order; never empty.
  std::vector<TSNode> statements;
  /// The nearest type-level node around the run, or the file's root; helpers go next to it.
  TSNode enclosing_scope{};
};

/// The site's statement span: from its first statement's start to its last statement's end.
/// This, not the report's occurrence range, is what the planners compare and replace.
[[nodiscard]] SiteRange statement_span(const MergeSite& site);
/// `statement_span` of each site, in order.
[[nodiscard]] std::vector<SiteRange> statement_spans(std::span<const MergeSite> sites);

/// A run of statements and the container whose named children they are.
struct StatementRun {
  TSNode container{};
  std::vector<TSNode> statements;
};

/// The number of distinct paths among the visible occurrences, compared component by component
/// (so "a//b", "a/./b" and "a/b/" are one path). 0 when every occurrence is hidden.
[[nodiscard]] std::size_t distinct_file_count(const report::ReportCluster& cluster);

/// The visible occurrences, in report order (possibly none), of a cluster in one of the first
/// three buckets whose occurrence list is complete; none for any other cluster. The pointers
/// borrow `cluster`.
[[nodiscard]] std::optional<std::vector<const report::ReportOccurrence*>>
refactorable_occurrences(const report::ReportCluster& cluster);

/// The ranges of the refactorable occurrences sorted by start, then end: none unless there are
/// at least two, all in one file, and no two overlap (touching ranges are fine).
[[nodiscard]] std::optional<std::vector<SiteRange>>
merge_sites(const report::ReportCluster& cluster);

/// One site per range, in range order, all in the same enclosing scope; none when a range is
/// not a run of whole statements, the list is empty, or the scopes differ. `root` is the root
/// of a fresh parse of the file.
[[nodiscard]] std::optional<std::vector<MergeSite>>
statement_runs(TSNode root, std::span<const SiteRange> ranges, const lang::ScopeTables& scopes);

/// The site of one range: the statements it covers (exactly the range, a whole function or
/// function body inside it, or a run of a container's statements from `start` to `end`), with
/// the function and scope around them. None when the range is not such a run, the run lies
/// outside any function where the language allows no module-level code, or no type-level scope
/// hosts it.
[[nodiscard]] std::optional<MergeSite> site_statement_run(TSNode root, SiteRange range,
                                                          const lang::ScopeTables& scopes);

/// The run a node that spans a site exactly stands for: all statements of a container, the body
/// of a function, or the node itself when its parent is a container. None otherwise, and for a
/// container without statements.
[[nodiscard]] std::optional<StatementRun> statement_run_of_node(TSNode node,
                                                                const lang::ScopeTables& scopes);

/// The statements of a function's "body": the body itself, or its only named child, or that
/// child's only named child, whichever is first a statement container. None when none of them
/// is one, or the container is empty.
[[nodiscard]] std::optional<StatementRun> function_body_run(TSNode function,
                                                            const lang::ScopeTables& scopes);

/// Whether the texts of all ranges are equal once white space is collapsed; false as soon as a
/// range is reversed or ends past the source; true for no ranges. Bytes, not decoded text.
[[nodiscard]] bool sites_byte_identical(std::string_view source, std::span<const SiteRange> ranges);

/// Whether all texts are equal once white space is collapsed (`text::collapse_whitespace`);
/// true for zero or one text. A comment or any other character still makes texts differ.
[[nodiscard]] bool all_texts_equal(std::span<const std::string_view> texts);

/// For each range, the nodes of the normalised tree that make it up: the children of the
/// deepest node covering the range (clipped to the root) that lie inside the range, or that
/// node alone. None when a clipped range is empty. The handles borrow `root`'s tree.
[[nodiscard]] std::optional<std::vector<std::vector<lang::AstNode>>>
site_subtrees(std::span<const SiteRange> ranges, const lang::AstNode& root);

/// The node's named children in source order.
using lang::named_children;

} // namespace kovrix::core::refactor
