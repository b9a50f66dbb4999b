/*
 * Reduces a token stream's shingles to block minima, then answers a range by folding the tree
 * nodes covering its whole blocks and, one by one, the positions at its ragged ends.
 */
#include "core/detection/lsh/shingle_ranges.h"

#include <utility>

namespace kovrix::core::lsh {

ShingleRanges::ShingleRanges(std::vector<Token> stream) : stream_(std::move(stream)) {
  // Returning here keeps the unsigned subtraction below from wrapping; the tree stays empty.
  if (stream_.size() < kShingleLength)
    return;
  const std::size_t count = stream_.size() - kShingleLength + 1;
  blocks_ = (count + kBlock - 1) / kBlock;
  tree_.assign(2 * blocks_, all_max());
  std::string buffer;
  for (std::size_t p = 0; p < count; ++p)
    fold_min(tree_[blocks_ + p / kBlock], values_at(p, buffer));
  // Runs downwards so both children are finished before their parent reads them.
  for (std::size_t i = blocks_ - 1; i > 0; --i) {
    tree_[i] = tree_[2 * i];
    fold_min(tree_[i], tree_[2 * i + 1]);
  }
}

MinHashSignature ShingleRanges::range_min(std::size_t first, std::size_t last) const {
  MinHashSignature sig = all_max();
  std::string buffer;
  const std::size_t lo = (first + kBlock - 1) / kBlock; // whole blocks [lo, hi)
  const std::size_t hi = (last + 1) / kBlock;
  // Without this branch, a range inside one block would fold positions outside it: 5 to 10 gives
  // lo 1 and hi 0, so the loops below would read 5 to 15 and 0 to 10.
  if (lo >= hi) {
    for (std::size_t p = first; p <= last; ++p)
      fold_min(sig, values_at(p, buffer));
    return sig;
  }
  for (std::size_t p = first; p < lo * kBlock; ++p)
    fold_min(sig, values_at(p, buffer));
  for (std::size_t p = hi * kBlock; p <= last; ++p)
    fold_min(sig, values_at(p, buffer));
  // An odd l is a right child whose parent also covers blocks before the range, so it is folded
  // alone; r is exclusive, so an odd r folds the node before it.
  for (std::size_t l = lo + blocks_, r = hi + blocks_; l < r; l >>= 1, r >>= 1) {
    if (l & 1)
      fold_min(sig, tree_[l++]);
    if (r & 1)
      fold_min(sig, tree_[--r]);
  }
  return sig;
}

} // namespace kovrix::core::lsh
