/*
 * Locates a byte range in a syntax tree as a run of adjacent siblings and answers questions about
 * that run. sibling_run walks down from the root to find it, while aligned_within and
 * run_node_count read its children, with the last index inclusive. The run points into the tree,
 * which must outlive it.
 */
#include "core/cluster/region.h"

#include "core/fingerprint.h"
#include "core/text.h"

#include <algorithm>

namespace kovrix::core::cluster {

std::optional<SiblingRun> sibling_run(const lang::AstNode& root, std::uint64_t start,
                                      std::uint64_t end) {
  const lang::AstNode* node = &root;
  // The root has no parent to index into, so its exact range gives none.
  if (node->start_byte == start && node->end_byte == end)
    return std::nullopt;
  while (node->start_byte <= start && end <= node->end_byte) {
    const auto& children = node->children;
    // Children are in source order: the first one that does not end before `start` is the only
    // one that can open the run or contain the range.
    const auto at = std::partition_point(children.begin(), children.end(),
                                         [&](const lang::AstNode& c) { return c.end_byte <= start; });
    if (at == children.end())
      return std::nullopt;
    // With children 0..10, 10..20 and 20..30, the range 10..30 gives first 1 and last 2. The range
    // 10..15 ends no run here, so the walk goes down into the second child.
    if (at->start_byte == start) {
      for (auto last = at; last != children.end() && last->end_byte <= end; ++last) {
        if (last->end_byte == end)
          return SiblingRun{node, static_cast<std::size_t>(at - children.begin()),
                            static_cast<std::size_t>(last - children.begin())};
      }
    }
    if (!(at->start_byte <= start && end <= at->end_byte))
      return std::nullopt;
    node = &*at;
  }
  return std::nullopt;
}

bool aligned_within(const SiblingRun& run, std::uint64_t start, std::uint64_t end) {
  bool starts = false;
  bool ends = false;
  for (std::size_t i = run.first; i <= run.last; ++i) {
    starts = starts || run.parent->children[i].start_byte == start;
    ends = ends || run.parent->children[i].end_byte == end;
  }
  // The two edges may be met by different children of the run.
  return starts && ends;
}

std::uint64_t run_node_count(const SiblingRun& run) {
  std::uint64_t count = 0;
  for (std::size_t i = run.first; i <= run.last; ++i)
    count = text::sat_add(count, subtree_node_count(run.parent->children[i]));
  return count;
}

} // namespace kovrix::core::cluster
