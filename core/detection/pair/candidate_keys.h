// Candidate keys: the pairs (a, b) worth judging, merged from their three sources and walked in
// ranges of `a` on all threads, and the record each key makes.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/pair/band_pairs.h"
#include "core/detection/pair/run_signatures.h"
#include "core/detection/pair/survival.h"
#include "core/embedding/ann.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kovrix::core::pairing {

/// The candidate keys of a run from the three sources, each held as a sorted unique list and
/// walked in ranges of `a`, so that the ranges can be judged side by side and their outputs joined
/// in range order give exactly the key order. The LSH pairs (usually the largest source) are read
/// in place rather than copied.
class CandidateKeyLists {
public:
  CandidateKeyLists(std::span<const Fingerprint> fingerprints, PairListView lsh_pairs,
                    std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                    std::span<const std::uint32_t> star_classes, std::size_t keys_per_range);

  /// At least the number of distinct keys.
  [[nodiscard]] std::size_t key_count() const {
    return stars_.size() + lsh_.size() + cosines_.size();
  }

  /// Number of ranges; range r holds the keys whose `a` lies in [bound r - 1, bound r).
  [[nodiscard]] std::size_t range_count() const { return bounds_.size() + 1; }

  /// Walks the distinct keys of range `range` in order, calling `step(key, star, cosine)`.
  template <typename Step>
  void walk(std::size_t range, Step&& step) const {
    const bool first_range = range == 0;
    const bool last_range = range + 1 == range_count();
    const std::uint64_t low = first_range ? 0 : bounds_[range - 1];
    const std::uint64_t high = last_range ? 0 : bounds_[range];
    const auto slice = [&](const auto& list, const auto& a_of) {
      const auto below = [&](const auto& item, std::uint64_t a) { return a_of(item) < a; };
      const auto begin =
          first_range ? list.begin() : std::lower_bound(list.begin(), list.end(), low, below);
      const auto end = last_range ? list.end() : std::lower_bound(begin, list.end(), high, below);
      return std::span(begin, end);
    };
    const auto stars = slice(stars_, [](const FragmentPair& pair) { return pair.first; });
    const auto cosines = slice(cosines_, [](const auto& entry) { return entry.first.first; });
    const std::size_t lsh_begin = first_range ? 0 : lsh_at_or_past(0, low);
    const std::size_t lsh_end = last_range ? lsh_.size() : lsh_at_or_past(lsh_begin, high);
    PairListView::Reader read(lsh_, lsh_begin);
    const auto lsh = [&](std::size_t i) { return read[lsh_begin + i]; };
    const std::size_t lsh_size = lsh_end - lsh_begin;

    std::size_t s = 0, l = 0, c = 0;
    while (s < stars.size() || l < lsh_size || c < cosines.size()) {
      FragmentPair key{std::numeric_limits<std::uint64_t>::max(),
                       std::numeric_limits<std::uint64_t>::max()};
      if (s < stars.size())
        key = std::min(key, stars[s]);
      if (l < lsh_size)
        key = std::min(key, lsh(l));
      if (c < cosines.size())
        key = std::min(key, cosines[c].first);
      const bool star = s < stars.size() && stars[s] == key;
      s += star ? 1U : 0U;
      l += l < lsh_size && lsh(l) == key ? 1U : 0U;
      double cosine = 0.0;
      if (c < cosines.size() && cosines[c].first == key)
        cosine = cosines[c++].second;
      step(key, star, cosine);
    }
  }

private:
  void order_lsh_pairs(PairListView lsh_pairs);
  void fold_cosines(std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs);
  void place_range_bounds(std::size_t keys_per_range);

  /// The position of the first LSH pair at or past `a`, searched in [from, size): the pairs are
  /// read by position.
  [[nodiscard]] std::size_t lsh_at_or_past(std::size_t from, std::uint64_t a) const {
    std::size_t to = lsh_.size();
    while (from < to) {
      const std::size_t mid = from + (to - from) / 2;
      if (lsh_[mid].first < a)
        from = mid + 1;
      else
        to = mid;
    }
    return from;
  }

  std::vector<FragmentPair> stars_;
  PairListView lsh_;
  std::vector<FragmentPair> lsh_ordered_;
  std::vector<std::pair<FragmentPair, double>> cosines_;
  std::vector<std::uint64_t> bounds_; // ascending `a` values
};

/// Whether key (a, b) makes no record: a pair without structural support with an index beyond
/// the fingerprints, or of two overlapping fragments of one file.
[[nodiscard]] inline bool candidate_key_skipped(FragmentPair key, double structural,
                                                std::span<const Fingerprint> fingerprints) {
  if (structural > 0.0)
    return false;
  const auto [a, b] = key;
  if (a >= fingerprints.size() || b >= fingerprints.size())
    return true;
  // A subtree and its own windows, or nested subtrees, pair only through equal hashes.
  const Fingerprint& fa = fingerprints[a];
  const Fingerprint& fb = fingerprints[b];
  return fa.file_id == fb.file_id && fa.start_byte < fb.end_byte && fb.start_byte < fa.end_byte;
}

/// The record of key (a, b) with the default thresholds, or none where the key is skipped.
[[nodiscard]] inline std::optional<CandidatePair>
pair_record(FragmentPair key, double structural, double embedding_cos,
            std::span<const Fingerprint> fingerprints, SignatureView signatures,
            FirstSignatureMemo& memo) {
  if (candidate_key_skipped(key, structural, fingerprints))
    return std::nullopt;
  const auto [a, b] = key;
  const std::uint64_t count_a = a < fingerprints.size() ? fingerprints[a].node_count : 0;
  const std::uint64_t count_b = b < fingerprints.size() ? fingerprints[b].node_count : 0;

  // Only now, so that a skipped pair reads neither signature.
  const double jaccard =
      a < signatures.size() && b < signatures.size() ? signatures.jaccard(a, b, memo) : 0.0;
  CandidatePair record;
  record.min_node_count = std::min(count_a, count_b);
  record.max_node_count = std::max(count_a, count_b);
  record.a = a;
  record.b = b;
  record.gate_node_count = record.min_node_count;
  record.lsh_only_min_jaccard = kLshOnlyMinJaccard;
  record.fused_threshold = kFusedThreshold;
  record.structural = structural;
  record.token_jaccard = jaccard;
  record.embedding_cos = embedding_cos;
  return record;
}

} // namespace kovrix::core::pairing
