/*
 * Tells whether a cluster's copies are the same code. `occurrences_equivalent` first compares the
 * whole texts with whitespace collapsed, which needs no tree. If that fails, and every file's
 * language allows it, the method declarations are gathered from each tree and the lists compared.
 */
#include "core/report/hide/identical.h"

namespace kovrix::core::cluster_filters {

bool occurrence_texts_equal(std::span<const OccurrenceSpan> occurrences, const FileTable& files) {
  if (occurrences.size() < 2)
    return true;
  std::vector<std::string> texts;
  texts.reserve(occurrences.size());
  for (const auto& occ : occurrences) {
    const auto bytes = files.bytes(occ.file_id);
    if (!bytes)
      return false;
    const std::string_view text = *bytes;
    // Checked before the subtraction below, which would wrap around if the range were reversed.
    if (occ.start_byte > occ.end_byte || occ.end_byte > text.size())
      return false;
    texts.push_back(
        collapse_whitespace(text.substr(occ.start_byte, occ.end_byte - occ.start_byte)));
  }
  // Comparing neighbours is enough, because equality carries along the row.
  for (std::size_t i = 1; i < texts.size(); ++i)
    if (texts[i] != texts[i - 1])
      return false;
  return true;
}

void collect_method_texts(TSNode node, std::uint64_t start, std::uint64_t end,
                          std::string_view source, std::vector<std::string>& out) {
  // Explicit stack over all children (anonymous ones too), pushed in reverse for source order.
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    const std::uint64_t ns = ts_node_start_byte(n);
    const std::uint64_t ne = ts_node_end_byte(n);
    if (!(ns < end && ne > start))
      continue;
    if (kind_is(n, "method_declaration") && ns >= start && ne <= end) {
      if (ns <= ne && ne <= source.size())
        out.push_back(collapse_whitespace(source.substr(ns, ne - ns)));
      // A method that was taken or turned down for its range is not descended into, so methods of
      // types nested inside it are not listed separately.
      continue;
    }
    const auto children = all_children(n);
    stack.insert(stack.end(), children.rbegin(), children.rend());
  }
}

bool occurrences_equivalent(std::span<const OccurrenceSpan> occurrences, const FileTable& files,
                            SnippetTrees& snippet_trees) {
  if (occurrence_texts_equal(occurrences, files))
    return true;
  // One file of another language rules the method comparison out for the whole cluster.
  for (const auto& occ : occurrences) {
    const auto language = files.language(occ.file_id);
    if (!language || !lang::profile(*language).hide.method_lists_equivalent)
      return false;
  }
  std::vector<std::vector<std::string>> lists;
  lists.reserve(occurrences.size());
  for (const auto& occ : occurrences) {
    const auto bytes = files.bytes(occ.file_id);
    if (!bytes)
      return false;
    const auto tree = snippet_trees.tree_for_file(occ.file_id);
    if (!tree)
      return false;
    auto& methods = lists.emplace_back();
    collect_method_texts(root_of(tree), occ.start_byte, occ.end_byte, *bytes, methods);
  }
  for (const auto& list : lists)
    if (list.empty() || list != lists.front())
      return false;
  return true;
}

} // namespace kovrix::core::cluster_filters
