/*
 * Joins each occurrence of a cluster to its file's bytes and raw syntax tree, then answers the
 * range, text, node and digest queries asked of the resulting views. Control starts in
 * `occurrence_views`, which takes bytes, tree and the shared digest cache from one `SnippetTrees`;
 * the other functions work on finished views or raw nodes. A missing tree or an unusable range
 * comes back as none, an empty list or false, so callers test the result instead of catching an
 * error.
 */
#include "core/report/hide/snippets.h"

#include "core/base/text.h"
#include "core/lang/language.h"
#include "core/lang/shared.h"

#include <algorithm>
#include <array>
#include <set>

namespace kovrix::core::cluster_filters {

// Ranges are half-open, so an end equal to the source size is valid: in 10 bytes, 4..10 passes and
// 4..11 does not. Checking the order of the ends also keeps `end - start` from wrapping in the
// callers.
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
    // One file without content drops the whole list, so a returned list always matches the
    // occurrences index by index. A null tree does not stop the view from being made.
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

std::vector<TSNode> nodes_around(const OccurrenceView& view) {
  std::vector<TSNode> around;
  if (!view.tree)
    return around;
  // The walk `innermost_node_of_kinds` makes, keeping every node it descends into: the innermost
  // node of any kinds is then the last of these of one of them.
  walk_named_within(root_of(view.tree), view.end_byte, view.start_byte, [&](TSNode node) {
    // Equal ends count as containing: for a view of 10..20, nodes 0..50 and 10..20 are kept, while
    // 12..20 is skipped together with its subtree.
    if (ts_node_start_byte(node) > view.start_byte || ts_node_end_byte(node) < view.end_byte)
      return Walk::Skip;
    around.push_back(node);
    return Walk::Descend;
  });
  return around;
}

std::optional<TSNode> innermost_around(const OccurrenceView& view,
                                       std::span<const std::string_view> kinds) {
  if (!view.tree)
    return std::nullopt;
  if (view.around == nullptr)
    return innermost_node_of_kinds(root_of(view.tree), view.start_byte, view.end_byte, kinds);
  if (kinds.empty())
    return std::nullopt;
  // The list runs from the root inwards, so the first match from the back is the innermost.
  // Containment is not tested again, so `around` must have been built for this same tree and
  // range.
  for (auto node = view.around->rbegin(); node != view.around->rend(); ++node)
    if (kind_in(*node, kinds))
      return *node;
  return std::nullopt;
}

const lang::LanguageProfile& profile_of(const OccurrenceView& view) {
  return lang::profile_named(view.language);
}

bool has_framework_rules(const OccurrenceView& view, lang::FrameworkRules rules) {
  return profile_of(view).hide.framework == rules;
}

// An empty span gives true, so a caller that needs at least one view must check for it separately.
bool all_with_framework_rules(std::span<const OccurrenceView> views, lang::FrameworkRules rules) {
  return std::all_of(views.begin(), views.end(),
                     [&](const OccurrenceView& view) { return has_framework_rules(view, rules); });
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
  // This must come before the loops, which index the source directly. The lenient form can hand
  // back a range outside the source, so its result still needs a bounds check before slicing.
  if (!range_in_source(view.start_byte, view.end_byte, view.source) ||
      view.start_byte == view.end_byte)
    return fallback();
  std::uint64_t s = view.start_byte;
  std::uint64_t e = view.end_byte;
  // For the source "  x = 1\n" and the range 0..8, `s` stops at 2 and `e` at 7, leaving "x = 1".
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
    // Comparing with the first text is enough: if none differs from it, all the readable texts are
    // equal.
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
  // The cache key holds the file and byte range but not the comment kinds, so views sharing a
  // cache must use one language per file.
  if (view.token_digests != nullptr)
    return view.token_digests->digest(view.file_id, node, view.source, comment_kinds);
  return token_digest(std::span<const TSNode>(&node, 1), view.source, comment_kinds);
}

std::optional<TokenDigest> node_shape_digest(const OccurrenceView& view, TSNode node) {
  const lang::LanguageProfile& language = profile_of(view);
  if (view.token_digests != nullptr)
    return view.token_digests->shape(view.file_id, node, language);
  return shape_digest(node, language);
}

std::optional<TokenDigest> nodes_token_digest(const OccurrenceView& view,
                                              std::span<const TSNode> nodes) {
  // Node boundaries leave no mark in the digest, so the same tokens split differently among nodes
  // digest alike. One null node makes the whole result none.
  return token_digest(nodes, view.source, profile_of(view).comment_kinds);
}

bool node_text_is(TSNode node, std::string_view source, std::string_view text) {
  const auto t = node_text(node, source);
  return t && *t == text;
}

bool spans_several_files(std::span<const OccurrenceView> views) {
  // `front()` is read only inside the loop, so an empty span is valid and gives false.
  for (const auto& view : views)
    if (view.file_id != views.front().file_id)
      return true;
  return false;
}

} // namespace kovrix::core::cluster_filters
