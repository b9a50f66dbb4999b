// Candidate lists: the records of a run's candidate keys, the same-language test, and the pairs
// added across languages. The keys, the banding, the signatures and the survival filter each
// live in their own file under pair/.
#include "core/detection/pair.h"

#include "core/base/parallel.h"
#include "core/detection/pair/candidate_keys.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <tuple>

namespace kovrix::core {

std::vector<CandidatePair>
collect_candidate_pairs(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                        PairListView lsh_pairs,
                        std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                        std::span<const std::uint32_t> star_classes, std::size_t keys_per_range) {
  const pairing::CandidateKeyLists keys(fingerprints, lsh_pairs, embedding_pairs, star_classes,
                                        keys_per_range);
  // The records of each range are counted first (which reads no signature), so that every
  // range writes its records straight to their place in the one list.
  std::vector<std::size_t> start(keys.range_count() + 1, 0);
  parallel::for_each_index(keys.range_count(), [&](std::size_t r) {
    keys.walk(r, [&](FragmentPair key, bool star, double) {
      if (!pairing::candidate_key_skipped(key, star ? 1.0 : 0.0, fingerprints))
        ++start[r + 1];
    });
  });
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<CandidatePair> candidates(start.back());
  parallel::for_each_index(keys.range_count(), [&](std::size_t r) {
    std::size_t next = start[r];
    FirstSignatureMemo memo;
    keys.walk(r, [&](FragmentPair key, bool star, double cosine) {
      if (auto record =
              pairing::pair_record(key, star ? 1.0 : 0.0, cosine, fingerprints, signatures, memo))
        candidates[next++] = *record;
    });
  });
  return candidates;
}

std::optional<CandidatePair> candidate_pair_record(FragmentPair key, double structural,
                                                   std::span<const Fingerprint> fingerprints,
                                                   SignatureView signatures,
                                                   const std::map<FragmentPair, double>& cosines) {
  const auto cosine = cosines.find(key);
  FirstSignatureMemo memo;
  return pairing::pair_record(key, structural, cosine == cosines.end() ? 0.0 : cosine->second,
                              fingerprints, signatures, memo);
}

bool same_language(std::uint64_t a, std::uint64_t b, std::span<const Fingerprint> fragments,
                   const FileTable& files) {
  if (a >= fragments.size() || b >= fragments.size())
    return false;
  const auto la = files.language(fragments[a].file_id);
  const auto lb = files.language(fragments[b].file_id);
  return la && lb && *la == *lb;
}

std::vector<CandidatePair> keep_same_language_pairs(std::vector<CandidatePair> candidates,
                                                    std::span<const Fingerprint> fragments,
                                                    const FileTable& files) {
  // One language class per fragment instead of two map lookups per pair: equal classes other
  // than `kNoStarClass` are exactly equal language names.
  const std::vector<std::uint32_t> classes = language_star_classes(fragments, files);
  std::erase_if(candidates, [&](const CandidatePair& pair) {
    return pair.a >= classes.size() || pair.b >= classes.size() ||
           classes[pair.a] == kNoStarClass || classes[pair.a] != classes[pair.b];
  });
  return candidates;
}

std::vector<CandidatePair>
add_cross_language_candidates(std::vector<CandidatePair> candidates,
                              std::span<const Fingerprint> fragments,
                              std::span<const MinHashSignature> canonical, const FileTable& files) {
  std::set<FragmentPair> paired;
  for (const CandidatePair& pair : candidates)
    paired.emplace(pair.a, pair.b);

  // The canonical list is index-aligned with the fragments; never read past either.
  const std::size_t n = std::min(fragments.size(), canonical.size());
  // The three tests are independent, so the cheapest run first: a language class per fragment
  // replaces two map lookups per pair, and the paired set is consulted only for similar pairs.
  // A fragment without a language entry has no class and differs from every fragment, its own
  // file's too.
  const std::vector<std::uint32_t> classes = language_star_classes(fragments, files);
  // Rows of the comparison run side by side in blocks, each adding pairs of its own first
  // indices only (so no row sees another's additions), joined in row order.
  constexpr std::size_t kRowsPerBlock = 64;
  const auto blocks =
      parallel::map_indices((n + kRowsPerBlock - 1) / kRowsPerBlock, [&](std::size_t block) {
        std::vector<CandidatePair> added_pairs;
        const std::size_t last_row = std::min(n, (block + 1) * kRowsPerBlock);
        for (std::size_t i = block * kRowsPerBlock; i < last_row; ++i) {
          for (std::size_t j = i + 1; j < n; ++j) {
            if (classes[i] != kNoStarClass && classes[i] == classes[j])
              continue;
            const double jaccard = signature_jaccard(canonical[i], canonical[j]);
            if (kCrossLanguageMinJaccard > jaccard)
              continue;
            if (paired.contains({i, j}))
              continue;
            CandidatePair added;
            added.min_node_count = std::min(fragments[i].node_count, fragments[j].node_count);
            added.max_node_count = std::max(fragments[i].node_count, fragments[j].node_count);
            added.a = i;
            added.b = j;
            added.gate_node_count = std::max(added.min_node_count, kCrossLanguageGateFloor);
            added.lsh_only_min_jaccard = kCrossLanguageLshOnlyJaccard;
            added.fused_threshold = kCrossLanguageFusedThreshold;
            added.structural = 0.0;
            added.token_jaccard = jaccard;
            added.embedding_cos = 0.0;
            added_pairs.push_back(added);
          }
        }
        return added_pairs;
      });
  for (const auto& block : blocks)
    candidates.insert(candidates.end(), block.begin(), block.end());

  if (candidates.size() >= 2) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CandidatePair& x, const CandidatePair& y) {
                       return std::tie(x.a, x.b) < std::tie(y.a, y.b);
                     });
  }

  for (CandidatePair& pair : candidates) {
    // `<= 0` leaves a NaN structural signal alone.
    if (pair.structural <= 0.0 && !same_language(pair.a, pair.b, fragments, files)) {
      pair.gate_node_count = std::max(pair.gate_node_count, kCrossLanguageGateFloor);
      pair.lsh_only_min_jaccard = kCrossLanguageLshOnlyJaccard;
      pair.fused_threshold = kCrossLanguageFusedThreshold;
    }
  }
  return candidates;
}

} // namespace kovrix::core
