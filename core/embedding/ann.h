// Semantic neighbour pairs: an HNSW index over the normalised vectors of one embedding pass,
// queried once per point, plus an exhaustive comparison for small inputs. No index outlives the
// call; nothing here knows about subtrees or files.
#pragma once

#include "core/embedding/provider.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kovrix::core::embedding {

/// One semantic candidate pair of point indices (or, after the pass maps them, subtree indices).
/// From `build_ann_index`, `lower < higher`; after the pass maps the indices the order is the
/// points' order and need not be ascending.
struct EmbeddingNeighbourPair {
  std::uint64_t lower = 0;
  std::uint64_t higher = 0;
  /// clamp(1 - distance, 0, 1), never below `kNeighbourMinSimilarity`.
  double similarity = 0.0;

  friend bool operator==(const EmbeddingNeighbourPair&, const EmbeddingNeighbourPair&) = default;
};

inline constexpr double kNeighbourMinSimilarity = 0.8;
/// Inputs of at most this many points are also compared pair by pair, so no pair is missed.
inline constexpr std::size_t kExhaustiveMaxPoints = 256;
inline constexpr std::uint64_t kAnnSeed = 0xc0dedec0dedec0deULL;

/// Pairs the points whose vectors point in nearly the same direction. Empty when the vector
/// count differs from `expected_count` or is below 2. Sorted by (lower, higher), each pair once
/// with the highest similarity found. `threads` sizes the pool that answers the queries
/// (0 = hardware concurrency); the result does not depend on it. Never fails.
[[nodiscard]] std::vector<EmbeddingNeighbourPair>
build_ann_index(std::size_t expected_count, const std::vector<Vector>& vectors,
                std::size_t threads = 0);

/// Sorts by lower, higher ascending and similarity descending, then keeps the first record of
/// every (lower, higher).
[[nodiscard]] std::vector<EmbeddingNeighbourPair>
sort_dedup_neighbour_pairs(std::vector<EmbeddingNeighbourPair> pairs);

/// 1 - sum of a_k * b_k over the first min(len) components, accumulated in f32 with fused
/// multiply-adds in component order.
[[nodiscard]] float neighbour_distance(const float* a, const float* b, std::size_t length);

} // namespace kovrix::core::embedding
