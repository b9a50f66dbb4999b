// Pair counts behind a cluster's mean signals, taken over all pairs of its occurrences without
// visiting each pair: a component of thousands of copies of one snippet would otherwise cost
// millions of comparisons.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/lsh.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kovrix::core::cluster {

/// The number of unordered pairs among `n` things.
[[nodiscard]] inline std::uint64_t pairs_among(std::uint64_t n) {
  return n < 2 ? 0 : n * (n - 1) / 2;
}

/// The number of pairs {i, j}, i != j, whose hash lists share at least one hash. Each list must be
/// sorted and free of duplicates.
[[nodiscard]] std::uint64_t
pairs_sharing_a_hash(std::span<const std::vector<FingerprintHash>> hashes);

/// The number of equal slots summed over all pairs {i, j}, i != j, of the signatures.
[[nodiscard]] std::uint64_t
equal_slots_over_pairs(std::span<const MinHashSignature* const> signatures);

} // namespace kovrix::core::cluster
