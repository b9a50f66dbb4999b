#include "core/cluster_filters/snippets.h"

#include "core/lang/language.h"
#include "core/lang/shared.h"
#include "core/text.h"

#include <algorithm>
#include <array>
#include <set>

namespace kovrix::core::cluster_filters {

static bool range_in_source(std::uint64_t start, std::uint64_t end, std::string_view source) {
  return start <= end && end <= source.size();
}

std::optional<std::vector<OccurrenceView>>
occurrence_views(std::span<const OccurrenceSpan> occurrences, std::string_view language,
                 SnippetTrees& snippet_trees) {
  // Views of the ten languages carry the registry's own static name, so they never borrow
  // the caller's text.
  if (const auto* support = lang::language_support_by_name(language))
    language = support->name;
  std::vector<OccurrenceView> views;
  views.reserve(occurrences.size());
  for (const auto& occ : occurrences) {
    const auto source = snippet_trees.files().bytes(occ.file_id);
    if (!source)
      return std::nullopt;
    views.push_back(OccurrenceView{
        .language = language,
        .source = *source,
        .start_byte = occ.start_byte,
        .end_byte = occ.end_byte,
        .tree = snippet_trees.tree_for_file(occ.file_id),
        .file_id = occ.file_id,
        .token_digests = &snippet_trees.token_digests(),
    });
  }
  return views;
}

const lang::LanguageProfile& profile_of(const OccurrenceView& view) {
  return lang::profile_named(view.language);
}

bool has_framework_rules(const OccurrenceView& view, lang::FrameworkRules rules) {
  return profile_of(view).hide.framework == rules;
}

bool all_with_framework_rules(std::span<const OccurrenceView> views, lang::FrameworkRules rules) {
  return std::all_of(views.begin(), views.end(),
                     [&](const OccurrenceView& view) { return has_framework_rules(view, rules); });
}

std::optional<TSNode> innermost_node_of_kinds(TSNode root, std::uint64_t start, std::uint64_t end,
                                              std::span<const std::string_view> kinds) {
  if (kinds.empty() || ts_node_is_null(root))
    return std::nullopt;
  std::optional<TSNode> result;
  // Children are pushed in order, so the later sibling is popped first and an earlier sibling
  // that also contains the range (an empty range on their boundary) overwrites its match. Only
  // children that contain the range are walked into, so a node outside it is never visited.
  walk_named_within(root, end, start, [&](TSNode node) {
    if (ts_node_start_byte(node) > start || ts_node_end_byte(node) < end)
      return Walk::Skip;
    if (kind_in(node, kinds))
      result = node;
    return Walk::Descend;
  });
  return result;
}

std::span<const std::string_view> function_kinds(std::string_view language) {
  return lang::profile_named(language).function_kinds;
}

std::optional<ByteRange> trimmed_range(const OccurrenceView& view, TrimForm form) {
  const ByteRange untrimmed{view.start_byte, view.end_byte};
  const auto fallback = [&]() -> std::optional<ByteRange> {
    if (form == TrimForm::Lenient)
      return untrimmed;
    return std::nullopt;
  };
  if (!range_in_source(view.start_byte, view.end_byte, view.source) ||
      view.start_byte == view.end_byte)
    return fallback();
  std::uint64_t s = view.start_byte;
  std::uint64_t e = view.end_byte;
  while (s < e && text::is_ascii_whitespace(view.source[s]))
    ++s;
  while (e > s && text::is_ascii_whitespace(view.source[e - 1]))
    --e;
  if (s == e)
    return fallback();
  return ByteRange{s, e};
}

std::optional<std::string_view> occurrence_text(const OccurrenceView& view) {
  if (!range_in_source(view.start_byte, view.end_byte, view.source))
    return std::nullopt;
  return view.source.substr(view.start_byte, view.end_byte - view.start_byte);
}

std::optional<ByteRange> parsed_strict_range(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  return trimmed_range(view, TrimForm::Strict);
}

bool occurrence_texts_differ(std::span<const OccurrenceView> views) {
  if (views.empty())
    return false;
  const auto first = occurrence_text(views.front());
  if (!first)
    return false;
  for (const auto& view : views) {
    const auto text = occurrence_text(view);
    if (text && *text != *first)
      return true;
  }
  return false;
}

std::optional<std::string_view> node_text(TSNode node, std::string_view source) {
  if (ts_node_is_null(node))
    return std::nullopt;
  const std::uint64_t s = ts_node_start_byte(node);
  const std::uint64_t e = ts_node_end_byte(node);
  if (!range_in_source(s, e, source))
    return std::nullopt;
  return source.substr(s, e - s);
}

std::optional<std::string_view> body_text(TSNode node, std::string_view source) {
  const auto body = field_child(node, "body");
  if (!body)
    return std::nullopt;
  return node_text(*body, source);
}

std::optional<TokenDigest> node_token_digest(const OccurrenceView& view, TSNode node) {
  const auto comment_kinds = profile_of(view).comment_kinds;
  if (view.token_digests != nullptr)
    return view.token_digests->digest(view.file_id, node, view.source, comment_kinds);
  return token_digest(std::span<const TSNode>(&node, 1), view.source, comment_kinds);
}

std::optional<TokenDigest> nodes_token_digest(const OccurrenceView& view,
                                              std::span<const TSNode> nodes) {
  return token_digest(nodes, view.source, profile_of(view).comment_kinds);
}

bool node_text_is(TSNode node, std::string_view source, std::string_view text) {
  const auto t = node_text(node, source);
  return t && *t == text;
}

bool kind_in(TSNode node, std::span<const std::string_view> kinds) {
  if (ts_node_is_null(node))
    return false;
  const std::string_view kind = ts_node_type(node);
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::optional<TSNode> field_child(TSNode node, std::string_view field) {
  if (ts_node_is_null(node))
    return std::nullopt;
  const TSNode child =
      ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  if (ts_node_is_null(child))
    return std::nullopt;
  return child;
}

static std::vector<TSNode> children_of(TSNode node, bool named_only) {
  std::vector<TSNode> out;
  if (ts_node_is_null(node))
    return out;
  lang::Cursor cursor(node);
  if (!ts_tree_cursor_goto_first_child(cursor.get()))
    return out;
  do {
    const TSNode child = ts_tree_cursor_current_node(cursor.get());
    if (!named_only || ts_node_is_named(child))
      out.push_back(child);
  } while (ts_tree_cursor_goto_next_sibling(cursor.get()));
  return out;
}

std::vector<TSNode> named_children(TSNode node) {
  return children_of(node, true);
}

std::vector<TSNode> all_children(TSNode node) {
  return children_of(node, false);
}

// Below this many children one pass over them is cheaper than bisection, whose every probe
// (`ts_node_child`) descends from the node.
constexpr std::uint32_t kBisectFromChildren = 32;

std::vector<TSNode> named_children_within(TSNode node, std::uint64_t min_end,
                                          std::uint64_t max_start) {
  if (ts_node_is_null(node))
    return {};
  // A child lies inside its parent, so when the parent lies inside the window every child does.
  if (ts_node_start_byte(node) >= min_end && ts_node_end_byte(node) <= max_start)
    return named_children(node);
  const auto in_window = [&](TSNode child) {
    return ts_node_end_byte(child) >= min_end && ts_node_start_byte(child) <= max_start;
  };
  std::vector<TSNode> out;
  const std::uint32_t count = ts_node_child_count(node);
  if (count < kBisectFromChildren) {
    for (const TSNode child : named_children(node))
      if (in_window(child))
        out.push_back(child);
    return out;
  }
  // Children, anonymous ones included, never overlap and come in source order, so their starts
  // and their ends both never decrease: those ending at min_end or later are a suffix, and of
  // those the ones starting at max_start or earlier a prefix. `ts_node_child` steps over a hidden
  // run of children (a grammar's repetition) whole, so each probe costs the depth, not the count.
  std::uint32_t lo = 0;
  std::uint32_t hi = count;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (ts_node_end_byte(ts_node_child(node, mid)) < min_end)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (std::uint32_t i = lo; i < count; ++i) {
    const TSNode child = ts_node_child(node, i);
    if (ts_node_start_byte(child) > max_start)
      break;
    if (ts_node_is_named(child))
      out.push_back(child);
  }
  return out;
}

std::optional<TSNode> first_named_child_of_kind(TSNode node, std::string_view kind) {
  for (const TSNode child : named_children(node))
    if (kind_is(child, kind))
      return child;
  return std::nullopt;
}

bool spans_several_files(std::span<const OccurrenceView> views) {
  for (const auto& view : views)
    if (view.file_id != views.front().file_id)
      return true;
  return false;
}

} // namespace kovrix::core::cluster_filters
