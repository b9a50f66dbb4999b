// The raw tree-sitter view of a cluster's occurrences that the cluster filters and the
// refactoring engine judge copies by: a per-report-build cache of parsed files, occurrence views,
// and small queries over raw nodes. Nothing here looks at the normalised tree.
#pragma once

#include "core/detection/storage/file_table.h"
#include "core/lang/language.h"
#include "core/lang/raw_tree.h"
#include "core/report/hide/token_digest.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kovrix::core::cluster_filters {

/// A parsed file shared by the file table and every view of that file.
using SharedTree = SyntaxTree;

/// The part of a cluster member the filters read (an engine fingerprint carries these three).
struct OccurrenceSpan {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint32_t file_id = 0;
};

/// Copies the three fields out of any member record that has them (e.g. a fingerprint).
template <typename Range>
[[nodiscard]] std::vector<OccurrenceSpan> occurrence_spans(const Range& members) {
  std::vector<OccurrenceSpan> out;
  for (const auto& m : members)
    out.push_back(OccurrenceSpan{.start_byte = static_cast<std::uint64_t>(m.start_byte),
                                 .end_byte = static_cast<std::uint64_t>(m.end_byte),
                                 .file_id = static_cast<std::uint32_t>(m.file_id)});
  return out;
}

/// The raw side of one report build: the files' raw syntax trees, which the file table parses on
/// first use and keeps until the build lets them go (a file whose language has no grammar, or
/// whose parse failed, has no tree), and the token digests of their nodes. Safe for concurrent use.
/// The table must outlive it.
class SnippetTrees {
public:
  explicit SnippetTrees(const FileTable& files) : files_(&files) {}

  /// The raw tree of `file_id`; null without content, for a language without a grammar, or when
  /// the parse failed (nothing is logged).
  [[nodiscard]] SharedTree tree_for_file(std::uint32_t file_id) const {
    return files_->syntax_tree(file_id);
  }

  /// The files the trees come from.
  [[nodiscard]] const FileTable& files() const { return *files_; }

  /// Token digests of nodes of the trees, shared by every view this cache makes.
  [[nodiscard]] TokenDigestCache& token_digests() { return token_digests_; }

private:
  const FileTable* files_;
  TokenDigestCache token_digests_;
};

/// One occurrence together with its file's source and tree. `source` is borrowed from the
/// caller's table and must outlive the view; `language` is the registry's static name for the
/// ten languages, and borrowed otherwise. `token_digests` is the cache of the `SnippetTrees`
/// that made the view (the view must not outlive it), or null for no caching.
struct OccurrenceView {
  std::string_view language;
  std::string_view source;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  SharedTree tree;
  std::uint32_t file_id = 0;
  TokenDigestCache* token_digests = nullptr;
  /// `nodes_around(*this)` when worked out once for several queries, else null; borrowed.
  const std::vector<TSNode>* around = nullptr;
};

/// The named nodes whose range contains the view's range, in the order of
/// `innermost_node_of_kinds`'s walk from the root; empty without a tree.
[[nodiscard]] std::vector<TSNode> nodes_around(const OccurrenceView& view);

/// `innermost_node_of_kinds` from the view's root over the view's range, through the view's
/// `around` when it has it; none without a tree.
[[nodiscard]] std::optional<TSNode> innermost_around(const OccurrenceView& view,
                                                     std::span<const std::string_view> kinds);

/// The profile of the view's language (the Unknown profile for any other name).
[[nodiscard]] const lang::LanguageProfile& profile_of(const OccurrenceView& view);

/// True when the view's language applies this family of framework rules.
[[nodiscard]] bool has_framework_rules(const OccurrenceView& view, lang::FrameworkRules rules);

/// True when every view's language applies this family of framework rules.
[[nodiscard]] bool all_with_framework_rules(std::span<const OccurrenceView> views,
                                            lang::FrameworkRules rules);

/// One view per occurrence, in order, all under the cluster's one `language`, with the bytes and
/// trees of the files of `snippet_trees`. None when an occurrence's file has no content.
[[nodiscard]] std::optional<std::vector<OccurrenceView>>
occurrence_views(std::span<const OccurrenceSpan> occurrences, std::string_view language,
                 SnippetTrees& snippet_trees);

/// Function-like node kinds of a language; empty for any other name.
[[nodiscard]] std::span<const std::string_view> function_kinds(std::string_view language);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class TrimForm : std::uint8_t { Strict, Lenient };

/// The view's range without ASCII whitespace (space, tab, LF, FF, CR; not VT) at either end.
/// An empty, out-of-source or all-whitespace range gives the untrimmed range (lenient) or none
/// (strict).
[[nodiscard]] std::optional<ByteRange> trimmed_range(const OccurrenceView& view, TrimForm form);

/// `trimmed_range(view, TrimForm::Strict)` of a view that has a tree; none when it has no tree.
[[nodiscard]] std::optional<ByteRange> parsed_strict_range(const OccurrenceView& view);

/// True when some view's text differs from the first view's text. Views whose range lies
/// outside their source are passed over; a first view outside its source gives false.
[[nodiscard]] bool occurrence_texts_differ(std::span<const OccurrenceView> views);

// ---- Raw-node queries shared by the filters ------------------------------------------------

// The generic queries and walks live with the parser; the filters name them unqualified.
using lang::all_children;
using lang::field_child;
using lang::first_named_child_of_kind;
using lang::innermost_node_of_kind;
using lang::innermost_node_of_kinds;
using lang::kind_in;
using lang::kind_is;
using lang::named_children;
using lang::named_children_within;
using lang::Walk;
using lang::walk_named;
using lang::walk_named_within;
using lang::walk_tree;

/// The view's text, or none when its range is reversed or ends past the source.
[[nodiscard]] std::optional<std::string_view> occurrence_text(const OccurrenceView& view);

/// The node's source bytes, or none when its range is reversed or ends past the source.
[[nodiscard]] std::optional<std::string_view> node_text(TSNode node, std::string_view source);

/// The text of the node's "body" field (a function's body), or none when it has no body or the
/// body's range is not in the source.
[[nodiscard]] std::optional<std::string_view> body_text(TSNode node, std::string_view source);

/// The token digest of a node of the view's tree: its token texts with the comments of the
/// view's language and layout left out (`token_digest`). Through the view's cache when it has
/// one, so each node is walked once per report build. None when the node's range is not in the
/// source.
[[nodiscard]] std::optional<TokenDigest> node_token_digest(const OccurrenceView& view, TSNode node);

/// The shape digest of a node of the view's tree under the view's language (`shape_digest`),
/// through the view's cache when it has one.
[[nodiscard]] std::optional<TokenDigest> node_shape_digest(const OccurrenceView& view, TSNode node);

/// The token digest of several nodes of the view's tree taken as one token sequence, in the
/// given order (not cached).
[[nodiscard]] std::optional<TokenDigest> nodes_token_digest(const OccurrenceView& view,
                                                            std::span<const TSNode> nodes);

/// True when the node's text exists and equals `text`.
[[nodiscard]] bool node_text_is(TSNode node, std::string_view source, std::string_view text);

/// Start < e and end > s.
[[nodiscard]] inline bool overlaps(TSNode node, std::uint64_t s, std::uint64_t e) {
  return ts_node_start_byte(node) < e && ts_node_end_byte(node) > s;
}

/// s <= start and end <= e.
[[nodiscard]] inline bool lies_inside(TSNode node, std::uint64_t s, std::uint64_t e) {
  return s <= ts_node_start_byte(node) && ts_node_end_byte(node) <= e;
}

/// The tree's root node.
[[nodiscard]] inline TSNode root_of(const SharedTree& tree) {
  return ts_tree_root_node(tree.get());
}

/// True when `extract(item)` gives a value for every item and some value differs from the first
/// one. False as soon as an item gives none; later items are not asked. The items are occurrence
/// views, or values a live build kept for each copy.
template <typename Item, typename Extract>
[[nodiscard]] bool extracted_values_differ(std::span<const Item> items, Extract&& extract) {
  using Result = std::remove_cvref_t<std::invoke_result_t<Extract&, const Item&>>;
  std::vector<typename Result::value_type> values;
  for (const auto& item : items) {
    decltype(auto) value = extract(item);
    if (!value)
      return false;
    values.push_back(std::move(*value));
  }
  for (const auto& value : values)
    if (value != values.front())
      return true;
  return false;
}

/// The file ids hold at least two distinct values.
[[nodiscard]] bool spans_several_files(std::span<const OccurrenceView> views);

} // namespace kovrix::core::cluster_filters
