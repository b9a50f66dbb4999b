// The survival filter: which candidate pairs are strong enough to join two fragments, judged on
// a list of records or on the keys of a run as they are made.
#include "core/detection/pair/survival.h"

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/base/text.h"
#include "core/detection/pair/candidate_keys.h"

#include <cassert>
#include <cmath>
#include <mutex>
#include <type_traits>

namespace kovrix::core::pairing {

static double finite_or_zero(double value) {
  return std::isfinite(value) ? value : 0.0;
}

// Judges one pair with its own thresholds and counts the outcome; true when it survives.
static bool judge_pair(const CandidatePair& pair, PairSurvivalCounts& counts) {
  const auto bump = [](std::uint64_t& counter) {
    counter = text::sat_add<std::uint64_t>(counter, 1);
  };
  bump(counts.total);
  const double structural = finite_or_zero(pair.structural);
  const double jaccard = finite_or_zero(pair.token_jaccard);
  const double cosine = finite_or_zero(pair.embedding_cos);
  const double fused =
      std::fmin(1.0, std::fmax(cosine, std::fmax(jaccard, std::fmax(structural, 0.0))));
  if (pair.fused_threshold > fused) {
    bump(counts.dropped_below_fused);
    return false;
  }
  if (!(structural > 0.0)) {
    if (!within_size_ratio(pair.min_node_count, pair.max_node_count)) {
      bump(counts.dropped_size_mismatch);
      return false;
    }
    // The LSH-only gates keep tiny trivial windows from mega-clustering.
    if (cosine <= 0.0 && pair.lsh_only_min_jaccard > jaccard) {
      bump(counts.dropped_lsh_only_jaccard);
      return false;
    }
    if (cosine <= 0.0 && pair.gate_node_count < kLshOnlyMinNodeCount) {
      bump(counts.dropped_lsh_only_node_count);
      return false;
    }
  }
  bump(counts.survived);
  return true;
}

void log_pair_survival(const PairSurvivalCounts& counts) {
  log::info("kovrix_core::pair", "pair survival outcome",
            {{"total", counts.total},
             {"survived", counts.survived},
             {"dropped_below_fused", counts.dropped_below_fused},
             {"dropped_lsh_only_jaccard", counts.dropped_lsh_only_jaccard},
             {"dropped_lsh_only_node_count", counts.dropped_lsh_only_node_count},
             {"dropped_size_mismatch", counts.dropped_size_mismatch}});
}

SurvivingPairs filter_surviving_pairs(std::span<const CandidatePair> pairs) {
  SurvivingPairs result;
  for (const CandidatePair& pair : pairs) {
    if (judge_pair(pair, result.counts))
      result.pairs.push_back(pair);
  }
  log_pair_survival(result.counts);
  return result;
}

// Adds the counts `add` to `sum`, each saturating.
static void add_survival_counts(PairSurvivalCounts& sum, const PairSurvivalCounts& add) {
  sum.total = text::sat_add(sum.total, add.total);
  sum.survived = text::sat_add(sum.survived, add.survived);
  sum.dropped_below_fused = text::sat_add(sum.dropped_below_fused, add.dropped_below_fused);
  sum.dropped_lsh_only_jaccard =
      text::sat_add(sum.dropped_lsh_only_jaccard, add.dropped_lsh_only_jaccard);
  sum.dropped_lsh_only_node_count =
      text::sat_add(sum.dropped_lsh_only_node_count, add.dropped_lsh_only_node_count);
  sum.dropped_size_mismatch = text::sat_add(sum.dropped_size_mismatch, add.dropped_size_mismatch);
}

// Judges the keys of range `range` whose two fragments share a language class (the same class
// test as `keep_same_language_pairs`, applied to each key before its record is made, so that only
// the survivors are ever stored and a dropped pair reads no signature) into `part`.
template <typename Survivors>
static void judge_same_language_range(const CandidateKeyLists& keys, std::size_t range,
                                      std::span<const std::uint32_t> classes,
                                      std::span<const Fingerprint> fingerprints,
                                      SignatureView signatures, Survivors& part) {
  using Survivor = typename decltype(Survivors::pairs)::value_type;
  FirstSignatureMemo memo;
  keys.walk(range, [&](FragmentPair key, bool star, double cosine) {
    const auto [a, b] = key;
    if (a >= classes.size() || b >= classes.size() || classes[a] == kNoStarClass ||
        classes[a] != classes[b])
      return;
    if (auto record = pair_record(key, star ? 1.0 : 0.0, cosine, fingerprints, signatures, memo)) {
      if (judge_pair(*record, part.counts)) {
        if constexpr (std::is_same_v<Survivor, CandidatePair>)
          part.pairs.push_back(*record);
        else
          part.pairs.push_back(key);
      }
    }
  });
}

namespace {

// Joins the judged ranges of a run into one result in range order. A judged range is joined as
// soon as every range before it is, by whichever thread finds it ready, so that the copying
// overlaps the judging of later ranges instead of following it.
template <typename Survivors>
class RangesInOrder {
public:
  RangesInOrder(std::vector<Survivors>& parts, Survivors& result)
      : parts_(parts), result_(result), judged_(parts.size(), false) {}

  /// Marks range `range` judged and joins every range now ready, unless another thread is
  /// joining: that thread will find it.
  void judged(std::size_t range) {
    std::unique_lock lock(mutex_);
    judged_[range] = true;
    if (joining_)
      return;
    joining_ = true;
    while (joined_ < parts_.size() && judged_[joined_]) {
      Survivors& part = parts_[joined_];
      lock.unlock();
      // Only the joining thread touches the result.
      result_.pairs.insert(result_.pairs.end(), part.pairs.begin(), part.pairs.end());
      decltype(part.pairs)().swap(part.pairs);
      add_survival_counts(result_.counts, part.counts);
      lock.lock();
      ++joined_;
    }
    joining_ = false;
  }

  [[nodiscard]] bool all_joined() {
    std::lock_guard lock(mutex_);
    return joined_ == parts_.size();
  }

private:
  std::vector<Survivors>& parts_;
  Survivors& result_;
  std::mutex mutex_;
  std::vector<bool> judged_; // Guarded by mutex_.
  std::size_t joined_ = 0;   // Guarded by mutex_.
  bool joining_ = false;     // Guarded by mutex_.
};

} // namespace

// `surviving_same_language_pairs` with `Survivors` holding each survivor's whole record or its
// key alone. Each range is judged on its own; survivors joined in range order and counts added
// give exactly what one walk over all keys gives.
template <typename Survivors>
static Survivors
surviving_same_language(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                        PairListView lsh_pairs,
                        std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                        std::span<const std::uint32_t> star_classes, const FileTable& files,
                        std::size_t keys_per_range) {
  const std::vector<std::uint32_t> classes = language_star_classes(fingerprints, files);
  const CandidateKeyLists keys(fingerprints, lsh_pairs, embedding_pairs, star_classes,
                               keys_per_range);
  Survivors result;
  // Room for every key: the unused room is never touched, so it takes no memory.
  result.pairs.reserve(keys.key_count());
  std::vector<Survivors> parts(keys.range_count());
  RangesInOrder<Survivors> join(parts, result);
  parallel::for_each_index(parts.size(), [&](std::size_t r) {
    judge_same_language_range(keys, r, classes, fingerprints, signatures, parts[r]);
    join.judged(r);
  });
  assert(join.all_joined() && "a judged range was never joined");
  return result;
}

SurvivingPairs
surviving_same_language_pairs(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                              PairListView lsh_pairs,
                              std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                              std::span<const std::uint32_t> star_classes, const FileTable& files,
                              std::size_t keys_per_range) {
  return surviving_same_language<SurvivingPairs>(
      fingerprints, signatures, lsh_pairs, embedding_pairs, star_classes, files, keys_per_range);
}

SurvivingKeys
surviving_same_language_keys(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                             PairListView lsh_pairs,
                             std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                             std::span<const std::uint32_t> star_classes, const FileTable& files,
                             std::size_t keys_per_range) {
  return surviving_same_language<SurvivingKeys>(
      fingerprints, signatures, lsh_pairs, embedding_pairs, star_classes, files, keys_per_range);
}

} // namespace kovrix::core::pairing
