#include "core/base/parallel.h"
#include "core/detection/lsh/tree_signer_impl.h"

#include <string>

namespace kovrix::core::lsh {

void TreeSigner::Impl::prepare_large_subtrees() {
  const std::size_t n = nodes_.size();
  if (n < 4 * kLargeSubtree || !block_minima_.empty())
    return;
  // Made now, on all threads, rather than by the first batch while the others wait for it.
  if (language_)
    prepare_imports();
  const std::size_t positions = n - kShingleLength + 1;
  block_minima_.resize((positions + kBlockPositions - 1) / kBlockPositions);
  parallel::for_each_index(block_minima_.size(), [&](std::size_t b) {
    std::string buffer;
    MinHashSignature sig = all_max();
    const std::size_t last = std::min(positions, (b + 1) * kBlockPositions);
    for (std::size_t p = b * kBlockPositions; p < last; ++p)
      fold_min(sig, lasting_shingle_values(shingle_at(p), buffer));
    block_minima_[b] = sig;
  });
}

MinHashSignature TreeSigner::Impl::positions_min(std::size_t first, std::size_t last) const {
  MinHashSignature sig = all_max();
  std::string buffer;
  const std::size_t lo = (first + kBlockPositions - 1) / kBlockPositions; // whole blocks [lo, hi)
  const std::size_t hi = (last + 1) / kBlockPositions;
  if (lo >= hi) {
    for (std::size_t p = first; p <= last; ++p)
      fold_min(sig, lasting_shingle_values(shingle_at(p), buffer));
    return sig;
  }
  for (std::size_t p = first; p < lo * kBlockPositions; ++p)
    fold_min(sig, lasting_shingle_values(shingle_at(p), buffer));
  for (std::size_t b = lo; b < hi; ++b)
    fold_min(sig, block_minima_[b]);
  for (std::size_t p = hi * kBlockPositions; p <= last; ++p)
    fold_min(sig, lasting_shingle_values(shingle_at(p), buffer));
  return sig;
}

void TreeSigner::Impl::subtree_minima(std::vector<std::pair<std::uint32_t, std::uint32_t>>& wanted,
                                      std::span<MinHashSignature> out) const {
  std::sort(wanted.begin(), wanted.end());
  const std::size_t n = nodes_.size();
  const std::size_t from = wanted.front().first;
  std::size_t to = from;
  for (const auto& [node, fragment] : wanted)
    to = std::max<std::size_t>(to, end_[node]);
  // By pre-order index less `from`. 1: the node is wanted; 2: it or an ancestor is, so its
  // minimum is worth making.
  std::vector<std::uint8_t> need(to - from, 0);
  for (const auto& [node, fragment] : wanted)
    need[node - from] = 3;
  for (std::size_t i = from; i < to; ++i)
    if (need[i - from] != 0)
      for (std::size_t c = i + 1; c < end_[i]; c = end_[c])
        need[c - from] |= 2;

  // The open path; minima[d] is the minimum of open[d] once `any` says it holds one (the
  // minima are kept apart so that opening a node does not clear a KiB).
  struct Open {
    std::uint32_t node;
    bool any;
  };
  std::vector<Open> open;
  std::vector<MinHashSignature> minima;
  std::string buffer;
  const auto fold_into = [&](std::size_t depth, const MinHashSignature& values) {
    if (open[depth].any) {
      fold_min(minima[depth], values);
    } else {
      minima[depth] = values;
      open[depth].any = true;
    }
  };
  const auto close = [&] {
    const std::size_t depth = open.size() - 1;
    const Open top = open.back();
    const std::uint8_t top_need = need[top.node - from];
    if (top_need & 1) {
      auto it = std::lower_bound(wanted.begin(), wanted.end(),
                                 std::pair<std::uint32_t, std::uint32_t>{top.node, 0});
      for (; it != wanted.end() && it->first == top.node; ++it)
        out[it->second] = top.any ? minima[depth] : all_max();
    }
    if (depth >= 1 && top.any && need[open[depth - 1].node - from] != 0)
      fold_into(depth - 1, minima[depth]);
    open.pop_back();
  };
  for (std::size_t p = from; p < to; ++p) {
    while (!open.empty() && end_[open.back().node] <= p)
      close();
    open.push_back(Open{static_cast<std::uint32_t>(p), false});
    if (minima.size() < open.size())
      minima.resize(open.size());
    if (p + kShingleLength > n)
      continue;
    // The open nodes are p's ancestors and p, their ends falling towards the top.
    for (std::size_t k = open.size(); k-- > 0;) {
      if (end_[open[k].node] < p + kShingleLength)
        continue;
      if (need[open[k].node - from] != 0)
        fold_into(k, lasting_shingle_values(shingle_at(p), buffer));
      break;
    }
  }
  while (!open.empty())
    close();
}

} // namespace kovrix::core::lsh
