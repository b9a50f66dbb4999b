#include "core/detection/cluster/scoring.h"

#include "core/base/text.h"
#include "core/detection/cluster/signals.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovrix::core::cluster {

std::vector<float> normalised(std::span<const float> v) {
  float sum = 0.0f;
  for (float c : v)
    sum += c * c; // deliberately not fused: the norm must match the neighbour index
  const float norm = std::sqrt(sum);
  std::vector<float> out(v.size(), 0.0f);
  if (norm <= std::numeric_limits<float>::epsilon())
    return out;
  for (std::size_t i = 0; i < v.size(); ++i)
    out[i] = v[i] / norm;
  return out;
}

double cosine_of_normalised(std::span<const float> x, std::span<const float> y) {
  float dot = 0.0f;
  const std::size_t n = std::min(x.size(), y.size());
  for (std::size_t i = 0; i < n; ++i)
    dot = std::fmaf(x[i], y[i], dot);
  const float distance = 1.0f - dot;
  return std::clamp(1.0 - static_cast<double>(distance), 0.0, 1.0);
}

static std::uint32_t saturated_count(std::uint64_t count) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

// Below this many pairs of signatures their summed token Jaccard is exact however it is added
// up: each term is a count of equal slots over 128, exact in a double, and the sum stays below
// 2^53/128.
static constexpr std::uint64_t kExactJaccardPairs = (std::uint64_t{1} << 53) / kMinHashSlots;

// The sum of the token Jaccard of every pair of signatures: counted per slot while that is exact,
// the same value a walk over every pair adds up.
static double jaccard_sum_over_pairs(std::span<const MinHashSignature* const> signatures) {
  if (pairs_among(signatures.size()) >= kExactJaccardPairs) {
    double sum = 0.0;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      for (std::size_t j = i + 1; j < signatures.size(); ++j)
        sum += signature_jaccard(*signatures[i], *signatures[j]);
    }
    return sum;
  }
  return static_cast<double>(equal_slots_over_pairs(signatures)) /
         static_cast<double>(kMinHashSlots);
}

namespace {

// What a fragment's unique signature is drawn from.
struct UniqueSignatureKey {
  FingerprintHash hash;
  std::uint64_t start_byte;
  std::uint64_t end_byte;

  friend auto operator<=>(const UniqueSignatureKey&, const UniqueSignatureKey&) = default;
};

} // namespace

// The number of pairs of equal keys.
static std::uint64_t pairs_of_equal_keys(std::vector<UniqueSignatureKey>& keys) {
  std::sort(keys.begin(), keys.end());
  std::uint64_t pairs = 0;
  for (std::size_t from = 0; from < keys.size();) {
    std::size_t to = from + 1;
    while (to < keys.size() && keys[to] == keys[from])
      ++to;
    pairs += pairs_among(to - from);
    from = to;
  }
  return pairs;
}

// The mean token Jaccard over all pairs of the occurrences whose keepers have signatures.
static double mean_token_jaccard(std::span<const Fingerprint> fingerprints,
                                 std::span<const Occurrence> occurrences,
                                 SignatureView signatures) {
  std::size_t signed_count = 0;
  for (const Occurrence& occurrence : occurrences)
    signed_count += occurrence.keeper < signatures.size() ? 1U : 0U;
  // A unique signature is drawn from its fragment's hash and range: it agrees with no other
  // signature, but in every slot with the unique signature of a fragment of the same hash and
  // range (the same code in two files). Such keepers are counted by that key, so their
  // signatures, 1 KiB of hash output each, are never made. The sum over every pair, taken where
  // the count per slot would not be exact, reads them all.
  const bool counted_per_slot = pairs_among(signed_count) < kExactJaccardPairs;
  std::vector<UniqueSignatureKey> unique_keys;
  // The other keepers' signatures, read out of the run's table; reserved in full, so pointers
  // into it stay valid.
  std::vector<MinHashSignature> keeper_values;
  std::vector<const MinHashSignature*> keeper_signatures;
  keeper_values.reserve(signed_count);
  for (const Occurrence& occurrence : occurrences) {
    if (occurrence.keeper >= signatures.size())
      continue;
    if (counted_per_slot && signatures.is_unique(occurrence.keeper)) {
      const Fingerprint& keeper = fingerprints[occurrence.keeper];
      unique_keys.push_back({keeper.hash, keeper.start_byte, keeper.end_byte});
      continue;
    }
    keeper_values.push_back(signatures.at(occurrence.keeper));
    keeper_signatures.push_back(&keeper_values.back());
  }
  const std::uint32_t signature_pairs = saturated_count(pairs_among(signed_count));
  const double jaccard_sum =
      counted_per_slot ? static_cast<double>(equal_slots_over_pairs(keeper_signatures) +
                                             kMinHashSlots * pairs_of_equal_keys(unique_keys)) /
                             static_cast<double>(kMinHashSlots)
                       : jaccard_sum_over_pairs(keeper_signatures);
  return signature_pairs == 0 ? 0.0 : jaccard_sum / static_cast<double>(signature_pairs);
}

// The mean cosine over all pairs of the occurrences whose keepers have embeddings. Each member's
// vector is normalised once; a pair then costs one dot product. Cosines are summed pair by pair
// in member order: their rounding depends on it.
static double mean_embedding_cos(std::span<const Occurrence> occurrences,
                                 const EmbeddingsByFragment& embeddings) {
  std::vector<std::vector<float>> vectors;
  for (const Occurrence& occurrence : occurrences) {
    const auto found = embeddings.find(occurrence.keeper);
    if (found != embeddings.end())
      vectors.push_back(normalised(found->second));
  }
  std::uint32_t embedding_pairs = 0;
  double cosine_sum = 0.0;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (std::size_t j = i + 1; j < vectors.size(); ++j) {
      embedding_pairs = text::sat_add<std::uint32_t>(embedding_pairs, 1);
      cosine_sum += cosine_of_normalised(vectors[i], vectors[j]);
    }
  }
  return embedding_pairs == 0 ? 0.0 : cosine_sum / static_cast<double>(embedding_pairs);
}

RankedCluster occurrences_cluster(std::span<const Fingerprint> fingerprints,
                                  std::vector<Occurrence> occurrences, SignatureView signatures,
                                  const EmbeddingsByFragment& embeddings) {
  std::sort(occurrences.begin(), occurrences.end(),
            [](const Occurrence& x, const Occurrence& y) { return x.keeper < y.keeper; });

  std::vector<std::vector<FingerprintHash>> hashes;
  hashes.reserve(occurrences.size());
  for (Occurrence& occurrence : occurrences)
    hashes.push_back(std::move(occurrence.hashes));
  const std::uint32_t hash_pairs = saturated_count(pairs_among(occurrences.size()));
  const std::uint32_t equal_hashes = saturated_count(pairs_sharing_a_hash(hashes));
  const double structural =
      hash_pairs == 0 ? 0.0 : static_cast<double>(equal_hashes) / static_cast<double>(hash_pairs);
  const double token_jaccard = mean_token_jaccard(fingerprints, occurrences, signatures);
  const double embedding_cos = mean_embedding_cos(occurrences, embeddings);

  // A region keeps its keeper's hash (and so the cluster its id) but reports its own range.
  std::vector<Fingerprint> copies;
  copies.reserve(occurrences.size());
  for (const Occurrence& occurrence : occurrences) {
    const Fingerprint& keeper = fingerprints[occurrence.keeper];
    copies.push_back(make_fingerprint(keeper.hash, occurrence.start_byte, occurrence.end_byte,
                                      occurrence.node_count, keeper.file_id));
  }
  return RankedCluster::create(std::move(copies), structural, token_jaccard, embedding_cos);
}

} // namespace kovrix::core::cluster
