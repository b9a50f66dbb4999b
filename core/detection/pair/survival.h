// The survival filter: the candidate pair record with the thresholds it travels with, the gates
// that decide whether it is strong enough to join two fragments, and the survivors of a run
// judged as its keys are made.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/pair/band_pairs.h"
#include "core/detection/pair/run_signatures.h"
#include "core/detection/pair/stars.h"
#include "core/detection/storage/file_table.h"
#include "core/embedding/ann.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kovrix::core::pairing {

/// Default thresholds written into every candidate pair.
inline constexpr double kFusedThreshold = 0.85;
inline constexpr double kLshOnlyMinJaccard = 0.90;
/// Fixed gates of the survival filter.
inline constexpr std::uint64_t kLshOnlyMinNodeCount = 40;
inline constexpr std::uint64_t kSizeMismatchRatio = 4;

/// Whether `larger` is at most `kSizeMismatchRatio` times `smaller`: the size gate of the survival
/// filter, and of a cluster's copies. Exact for all values: a ceiling division, where the product
/// of the ratio and a size past 2^62 would overflow. True when `larger` is in fact the smaller.
[[nodiscard]] constexpr bool within_size_ratio(std::uint64_t smaller, std::uint64_t larger) {
  return smaller >= larger / kSizeMismatchRatio + (larger % kSizeMismatchRatio != 0 ? 1 : 0);
}

/// One pair of fragments to be judged by the survival filter. The thresholds travel with the
/// pair: the filter reads them from here, never from the constants.
struct CandidatePair {
  std::uint64_t min_node_count = 0;
  std::uint64_t max_node_count = 0;
  std::uint64_t a = 0; ///< the smaller fragment index
  std::uint64_t b = 0; ///< the larger fragment index
  std::uint64_t gate_node_count = 0;
  double lsh_only_min_jaccard = kLshOnlyMinJaccard;
  double fused_threshold = kFusedThreshold;
  double structural = 0.0;
  double token_jaccard = 0.0;
  double embedding_cos = 0.0;

  friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

/// Distinct candidate keys per range of fragment indices judged as one task by default.
inline constexpr std::size_t kCandidateKeysPerRange = std::size_t{1} << 15;

/// How many pairs the survival filter saw and why it dropped the others. Every count saturates.
struct PairSurvivalCounts {
  std::uint64_t total = 0;
  std::uint64_t survived = 0;
  std::uint64_t dropped_below_fused = 0;
  std::uint64_t dropped_lsh_only_jaccard = 0;
  std::uint64_t dropped_lsh_only_node_count = 0;
  std::uint64_t dropped_size_mismatch = 0;

  friend bool operator==(const PairSurvivalCounts&, const PairSurvivalCounts&) = default;
};

struct SurvivingPairs {
  std::vector<CandidatePair> pairs; ///< the survivors, in input order
  PairSurvivalCounts counts;
};

/// Judges each pair with its own thresholds (non-finite signals count as 0) and logs the INFO
/// event "pair survival outcome" with the counts, also for an empty input.
[[nodiscard]] SurvivingPairs filter_surviving_pairs(std::span<const CandidatePair> pairs);

/// Logs the INFO event "pair survival outcome" with `counts`.
void log_pair_survival(const PairSurvivalCounts& counts);

/// The same survivors and counts as `filter_surviving_pairs` over `keep_same_language_pairs` of
/// `collect_candidate_pairs`, without ever holding the whole candidate list: each candidate is
/// tested for its language and judged as it is made, on all threads in ranges as
/// `collect_candidate_pairs` makes them. Logs nothing (see `log_pair_survival`).
[[nodiscard]] SurvivingPairs
surviving_same_language_pairs(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                              PairListView lsh_pairs,
                              std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                              std::span<const std::uint32_t> star_classes, const FileTable& files,
                              std::size_t keys_per_range = kCandidateKeysPerRange);

/// The survivors of a run as their keys (a, b) alone: what closing them needs, at a fifth of
/// the size of their records.
struct SurvivingKeys {
  std::vector<FragmentPair> pairs; ///< the survivors' keys, in input order
  PairSurvivalCounts counts;
};

/// `surviving_same_language_pairs` keeping only each survivor's key.
[[nodiscard]] SurvivingKeys
surviving_same_language_keys(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                             PairListView lsh_pairs,
                             std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                             std::span<const std::uint32_t> star_classes, const FileTable& files,
                             std::size_t keys_per_range = kCandidateKeysPerRange);

} // namespace kovrix::core::pairing
