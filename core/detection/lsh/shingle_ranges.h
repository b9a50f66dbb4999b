// Range minima over one token stream: the slot-wise minimum of the shingles starting at any run
// of positions, answered from per-block minima in a segment tree, so that the signature of any
// contiguous piece of a file's stream costs a few folds rather than one per position.
#pragma once

#include "core/detection/lsh.h"
#include "core/detection/lsh/shingle_values.h"

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace kovrix::core::lsh {

// The shingle values of every position of one token stream, with per-block minima in a segment
// tree: the minimum over any run of positions then costs at most two partial blocks and two block
// minima per tree level. The tokens are kept rather than each distinct shingle's values: those
// take 1 KiB a shingle, a file's distinct shingles run to thousands, and the thread's memo finds
// the values of the few positions a query reads one by one as cheaply. The tokens must live as
// long as the process (node kinds, canonical tokens).
class ShingleRanges {
public:
  explicit ShingleRanges(std::vector<Token> stream);

  /// Slot-wise minimum over the shingles starting at positions first ... last (inclusive).
  [[nodiscard]] MinHashSignature range_min(std::size_t first, std::size_t last) const;

private:
  // The tree holds two 1 KiB minima per block on every signing thread; smaller blocks make it
  // larger, while larger blocks leave each query more positions to fold one by one.
  static constexpr std::size_t kBlock = 16;

  const MinHashSignature& values_at(std::size_t p, std::string& buffer) const {
    return lasting_shingle_values(std::span(stream_).subspan(p, kShingleLength), buffer);
  }

  std::vector<Token> stream_;
  std::size_t blocks_ = 0;
  std::vector<MinHashSignature> tree_; // leaves (block minima) at [blocks_, 2 * blocks_)
};

} // namespace kovrix::core::lsh
