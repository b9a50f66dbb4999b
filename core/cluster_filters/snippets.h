// The raw tree-sitter view of a cluster's occurrences that the cluster filters and the
// refactoring engine judge copies by: a per-report-build cache of parsed files, occurrence views,
// and small queries over raw nodes. Nothing here looks at the normalised tree.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::cluster_filters {

/// A parsed file shared by the cache and every view of that file.
using SharedTree = std::shared_ptr<const TSTree>;

/// file id -> the file's bytes exactly as read (the session's `sources`).
using SourceMap = std::map<std::uint32_t, std::string>;
/// file id -> language name (the session's `file_languages`).
using LanguageMap = std::map<std::uint32_t, std::string>;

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

/// Raw syntax trees by file id for one report build. Each file is parsed at most once: a file
/// whose language has no grammar, or whose parse failed, is remembered as having no tree.
/// Not thread-safe; one report build owns it on one thread.
class SnippetTrees {
public:
  /// The tree of `file_id`, parsing `source` under `language` the first time the id is asked
  /// for. Later calls return the cached entry whatever `language` and `source` say. Null when
  /// the language is not one of the ten or the parse failed (nothing is logged).
  [[nodiscard]] SharedTree tree_for_file(std::uint32_t file_id, std::string_view language,
                                         std::string_view source);

private:
  std::map<std::uint32_t, SharedTree> trees_;
};

/// One occurrence together with its file's source and tree. `source` is borrowed from the
/// caller's table and must outlive the view; `language` is the registry's static name for the
/// ten languages, and borrowed otherwise.
struct OccurrenceView {
  std::string_view language;
  std::string_view source;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  SharedTree tree;
  std::uint32_t file_id = 0;
};

/// One view per occurrence, in order, all under the cluster's one `language`. None when any
/// occurrence's file id is missing from `sources`.
[[nodiscard]] std::optional<std::vector<OccurrenceView>>
occurrence_views(std::span<const OccurrenceSpan> occurrences, const SourceMap& sources,
                 std::string_view language, SnippetTrees& snippet_trees);

/// The deepest named node under `root` (root included) whose range contains [start, end] and
/// whose kind is one of `kinds`. For an empty range on the boundary of two siblings the earlier
/// sibling wins. Walks with an explicit stack.
[[nodiscard]] std::optional<TSNode>
innermost_node_of_kinds(TSNode root, std::uint64_t start, std::uint64_t end,
                        std::span<const std::string_view> kinds);

/// `innermost_node_of_kinds` with the one kind `kind`.
[[nodiscard]] inline std::optional<TSNode>
innermost_node_of_kind(TSNode root, std::uint64_t start, std::uint64_t end, std::string_view kind) {
  return innermost_node_of_kinds(root, start, end, std::span<const std::string_view>(&kind, 1));
}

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

/// True when some view's text differs from the first view's text. Views whose range lies
/// outside their source are passed over; a first view outside its source gives false.
[[nodiscard]] bool occurrence_texts_differ(std::span<const OccurrenceView> views);

// ---- Raw-node queries shared by the filters ------------------------------------------------

/// The view's text, or none when its range is reversed or ends past the source.
[[nodiscard]] std::optional<std::string_view> occurrence_text(const OccurrenceView& view);

/// The node's source bytes, or none when its range is reversed or ends past the source.
[[nodiscard]] std::optional<std::string_view> node_text(TSNode node, std::string_view source);

/// True when the node's text exists and equals `text`.
[[nodiscard]] bool node_text_is(TSNode node, std::string_view source, std::string_view text);

[[nodiscard]] inline bool kind_is(TSNode node, std::string_view kind) {
  return !ts_node_is_null(node) && std::string_view(ts_node_type(node)) == kind;
}

[[nodiscard]] bool kind_in(TSNode node, std::span<const std::string_view> kinds);

/// The first child in a field (possibly anonymous), or none.
[[nodiscard]] std::optional<TSNode> field_child(TSNode node, std::string_view field);

/// Named children in source order (read with a cursor, so a long list costs linear time).
[[nodiscard]] std::vector<TSNode> named_children(TSNode node);

/// All children, named and anonymous, in source order.
[[nodiscard]] std::vector<TSNode> all_children(TSNode node);

/// The first named child of a kind, or none.
[[nodiscard]] std::optional<TSNode> first_named_child_of_kind(TSNode node, std::string_view kind);

/// Start < e and end > s.
[[nodiscard]] inline bool overlaps(TSNode node, std::uint64_t s, std::uint64_t e) {
  return ts_node_start_byte(node) < e && ts_node_end_byte(node) > s;
}

/// s <= start and end <= e.
[[nodiscard]] inline bool lies_inside(TSNode node, std::uint64_t s, std::uint64_t e) {
  return s <= ts_node_start_byte(node) && ts_node_end_byte(node) <= e;
}

/// What a pre-order walk does after visiting a node.
enum class Walk : std::uint8_t { Descend, Skip, Stop };

/// Pre-order over `root` and its named descendants with an explicit stack; `visit` decides per
/// node whether its named children are walked, skipped, or the whole walk ends.
template <typename Visit>
void walk_named(TSNode root, Visit&& visit) {
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    switch (visit(node)) {
    case Walk::Stop:
      return;
    case Walk::Skip:
      break;
    case Walk::Descend: {
      const auto children = named_children(node);
      stack.insert(stack.end(), children.rbegin(), children.rend());
      break;
    }
    }
  }
}

/// The tree's root node.
[[nodiscard]] inline TSNode root_of(const SharedTree& tree) {
  return ts_tree_root_node(tree.get());
}

/// The file ids hold at least two distinct values.
[[nodiscard]] bool spans_several_files(std::span<const OccurrenceView> views);

// ---- Text helpers with Rust's string semantics -----------------------------------------------

/// Removes Unicode White_Space (the 25 code points of `char::is_whitespace`) from both ends of
/// valid UTF-8 text.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

/// Byte offset of the first Unicode White_Space character of valid UTF-8 text, or npos.
[[nodiscard]] std::size_t find_unicode_whitespace(std::string_view text);

/// Splits at LF, dropping one CR before each LF; no empty final line ("a\r\nb\n\n" gives
/// "a", "b", "").
[[nodiscard]] std::vector<std::string_view> split_lines(std::string_view text);

} // namespace kovrix::core::cluster_filters
