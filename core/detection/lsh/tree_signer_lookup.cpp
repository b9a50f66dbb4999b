#include "core/detection/lsh/tree_signer_impl.h"

#include <limits>

namespace kovrix::core::lsh {

std::optional<std::pair<std::uint32_t, std::uint32_t>>
TreeSigner::Impl::spanning_nodes(std::uint64_t start, std::uint64_t end) {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> best;
  std::uint64_t best_time = std::numeric_limits<std::uint64_t>::max();
  if (const auto node = spanning_index(start, end)) {
    best = std::pair{*node, end_[*node]};
    best_time = 2 * std::uint64_t{*node};
    // Nothing comes before the root: a file's whole range (a file with imports, in most
    // languages its one import-free fragment) needs no table of runs.
    if (*node == 0)
      return best;
  }
  prepare_runs();
  const auto first = std::lower_bound(runs_.begin(), runs_.end(), RunStart{start, 0, 0, 0});
  for (auto it = first; it != runs_.end() && it->start == start; ++it) {
    const std::uint64_t time = 2 * std::uint64_t{it->parent} + 1;
    if (time >= best_time || it->hi < end)
      continue;
    // Only the first child starting at `start` may open a run; it ends at the first child
    // ending at `end` and fails at one ending beyond it.
    for (std::uint32_t c = it->child; c < end_[it->parent]; c = end_[c]) {
      if (nodes_[c].end_byte() > end)
        break;
      if (nodes_[c].end_byte() == end) {
        best = std::pair{it->child, end_[c]};
        best_time = time;
        break;
      }
    }
  }
  return best;
}

void TreeSigner::Impl::prepare_runs() {
  std::call_once(runs_once_, [this] { make_runs(); });
}

void TreeSigner::Impl::make_runs() {
  // The range intersections again (the constructor keeps none): a parent takes part only
  // for ranges within it and all its ancestors.
  std::vector<std::uint64_t> lo(nodes_.size());
  std::vector<std::uint64_t> hi(nodes_.size());
  lo[0] = nodes_[0].start_byte();
  hi[0] = nodes_[0].end_byte();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> children; // (start, index)
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    children.clear();
    for (std::size_t c = i + 1; c < end_[i]; c = end_[c]) {
      lo[c] = std::max(lo[i], nodes_[c].start_byte());
      hi[c] = std::min(hi[i], nodes_[c].end_byte());
      // A range starting before the intersection never gets past an ancestor.
      if (nodes_[c].start_byte() >= lo[i])
        children.emplace_back(nodes_[c].start_byte(), static_cast<std::uint32_t>(c));
    }
    // Sorted by (start, index): the first of each start is the child order's first.
    std::sort(children.begin(), children.end());
    for (std::size_t k = 0; k < children.size(); ++k)
      if (k == 0 || children[k].first != children[k - 1].first)
        runs_.push_back(
            RunStart{children[k].first, static_cast<std::uint32_t>(i), children[k].second, hi[i]});
  }
  std::sort(runs_.begin(), runs_.end());
}

} // namespace kovrix::core::lsh
