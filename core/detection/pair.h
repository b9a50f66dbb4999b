// Candidate pairs: which fragments of a run are worth comparing (equal hashes, LSH band
// collisions, embedding neighbours, cross-language signature overlap), and the survival filter
// that decides which of them are strong enough to join two fragments. Closure lives in cluster.
// The steps live in pair/, each declared beside its definition; this header is the stage's
// face to the layers above, and declares the candidate lists that pair.cpp makes.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/lsh.h"
#include "core/detection/pair/band_pairs.h"
#include "core/detection/pair/run_signatures.h"
#include "core/detection/pair/signing.h"
#include "core/detection/pair/stars.h"
#include "core/detection/pair/survival.h"
#include "core/detection/storage/file_table.h"
#include "core/embedding/ann.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace kovrix::core {

// What the layers above and the rest of detection use of the steps in pair/.
using pairing::append_class_stars;
using pairing::BandPairs;
using pairing::CandidatePair;
using pairing::canonical_signatures;
using pairing::compact_fingerprint_signatures;
using pairing::filter_surviving_pairs;
using pairing::fingerprint_signatures;
using pairing::FirstSignatureMemo;
using pairing::FragmentPair;
using pairing::kCandidateKeysPerRange;
using pairing::kFusedThreshold;
using pairing::kLshBandEntriesPerPass;
using pairing::kLshBands;
using pairing::kLshOnlyMinJaccard;
using pairing::kLshRowsPerBand;
using pairing::kNoStarClass;
using pairing::kSizeMismatchRatio;
using pairing::language_star_classes;
using pairing::log_pair_survival;
using pairing::lsh_band_pairs;
using pairing::lsh_band_pairs_of_run;
using pairing::PairListView;
using pairing::PairSurvivalCounts;
using pairing::RunSignatures;
using pairing::signature_jaccard;
using pairing::SignatureView;
using pairing::surviving_same_language_keys;
using pairing::surviving_same_language_pairs;
using pairing::SurvivingKeys;
using pairing::SurvivingPairs;
using pairing::within_size_ratio;

/// Values given to pairs of fragments of different languages when comparing across languages.
inline constexpr double kCrossLanguageMinJaccard = 0.1;
inline constexpr double kCrossLanguageFusedThreshold = 0.1;
inline constexpr double kCrossLanguageLshOnlyJaccard = 0.1;
inline constexpr std::uint64_t kCrossLanguageGateFloor = 40;

/// The candidate pairs of a run from the three sources (equal hashes with `structural` 1.0, LSH
/// pairs, embedding neighbours with their best cosine), sorted by (a, b). `star_classes` splits
/// the stars of equal-hash groups as in `lsh_band_pairs`. A pair of an index with itself is never
/// a candidate. The keys are made on all threads in ranges of about `keys_per_range` keys, which
/// changes no result.
[[nodiscard]] std::vector<CandidatePair>
collect_candidate_pairs(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                        PairListView lsh_pairs,
                        std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                        std::span<const std::uint32_t> star_classes = {},
                        std::size_t keys_per_range = kCandidateKeysPerRange);

/// One candidate record for key (a, b), or none when a pair without structural support has an
/// index beyond the fingerprints or joins two overlapping fragments of one file.
[[nodiscard]] std::optional<CandidatePair>
candidate_pair_record(FragmentPair key, double structural,
                      std::span<const Fingerprint> fingerprints, SignatureView signatures,
                      const std::map<FragmentPair, double>& cosines);

/// Whether two fragments are of the same language; false when either index is out of range,
/// or either file has no language.
[[nodiscard]] bool same_language(std::uint64_t a, std::uint64_t b,
                                 std::span<const Fingerprint> fragments, const FileTable& files);

/// Keeps, in order, the candidates whose two fragments are of the same language.
[[nodiscard]] std::vector<CandidatePair>
keep_same_language_pairs(std::vector<CandidatePair> candidates,
                         std::span<const Fingerprint> fragments, const FileTable& files);

/// Adds every not yet paired fragment pair of different languages (a fragment without a
/// language entry differs from all) whose canonical signatures agree in at least 10 % of their
/// slots, sorts the list by (a, b), and gives every cross-language pair without structural
/// support the cross-language thresholds. The comparison is exhaustive: quadratic in fragments.
[[nodiscard]] std::vector<CandidatePair>
add_cross_language_candidates(std::vector<CandidatePair> candidates,
                              std::span<const Fingerprint> fragments,
                              std::span<const MinHashSignature> canonical, const FileTable& files);

} // namespace kovrix::core
