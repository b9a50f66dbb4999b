// Semantic neighbour pairs: what the neighbour index hands to candidate-pair collection.
// Only the record lives here so far; the index that produces it is built with the embedding pass.
#pragma once

#include <cstdint>

namespace kovrix::core::embedding {

/// One semantic candidate pair: two fragment (or point) indices and the cosine similarity of
/// their embeddings. Once translated to fragment indices, `lower` may exceed `higher`; candidate
/// collection orders each pair itself.
struct EmbeddingNeighbourPair {
  std::uint64_t lower = 0;
  std::uint64_t higher = 0;
  double similarity = 0.0;

  friend bool operator==(const EmbeddingNeighbourPair&, const EmbeddingNeighbourPair&) = default;
};

} // namespace kovrix::core::embedding
