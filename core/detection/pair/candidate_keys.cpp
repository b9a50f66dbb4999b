// Candidate keys: the three sources put in sorted unique form and bounded into ranges.
#include "core/detection/pair/candidate_keys.h"

#include "core/detection/pair/equal_hash_stars.h"

#include <cmath>

namespace kovrix::core::pairing {

static FragmentPair ordered_key(std::uint64_t x, std::uint64_t y) {
  return x <= y ? FragmentPair{x, y} : FragmentPair{y, x};
}

CandidateKeyLists::CandidateKeyLists(
    std::span<const Fingerprint> fingerprints, PairListView lsh_pairs,
    std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
    std::span<const std::uint32_t> star_classes, std::size_t keys_per_range)
    : stars_(equal_hash_star_pairs(fingerprints, star_classes)), lsh_(lsh_pairs) {
  order_lsh_pairs(lsh_pairs);
  fold_cosines(embedding_pairs);
  place_range_bounds(keys_per_range);
}

// `lsh_band_pairs` gives (smaller, larger) pairs, sorted and unique: those are read as they are;
// any other list is put in that form first.
void CandidateKeyLists::order_lsh_pairs(PairListView lsh_pairs) {
  bool lsh_ready = true;
  PairListView::Reader read(lsh_pairs, 0);
  FragmentPair last{};
  for (std::size_t i = 0; i < lsh_pairs.size() && lsh_ready; ++i) {
    const FragmentPair pair = read[i];
    lsh_ready = pair.first < pair.second && (i == 0 || last < pair);
    last = pair;
  }
  if (lsh_ready)
    return;
  PairListView::Reader again(lsh_pairs, 0);
  for (std::size_t i = 0; i < lsh_pairs.size(); ++i) {
    const auto [x, y] = again[i];
    if (x != y)
      lsh_ordered_.push_back(ordered_key(x, y));
  }
  std::sort(lsh_ordered_.begin(), lsh_ordered_.end());
  lsh_ordered_.erase(std::unique(lsh_ordered_.begin(), lsh_ordered_.end()), lsh_ordered_.end());
  lsh_ = lsh_ordered_;
}

// Repeats of a key fold in their input order: the first value, then the larger of it and each
// later one (a NaN loses to a number).
void CandidateKeyLists::fold_cosines(
    std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs) {
  for (const embedding::EmbeddingNeighbourPair& pair : embedding_pairs) {
    if (pair.lower != pair.higher)
      cosines_.emplace_back(ordered_key(pair.lower, pair.higher), pair.similarity);
  }
  std::stable_sort(cosines_.begin(), cosines_.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::size_t folded = 0;
  for (std::size_t i = 0; i < cosines_.size(); ++i) {
    if (folded > 0 && cosines_[folded - 1].first == cosines_[i].first)
      cosines_[folded - 1].second = std::fmax(cosines_[folded - 1].second, cosines_[i].second);
    else
      cosines_[folded++] = cosines_[i];
  }
  cosines_.resize(folded);
}

// Range bounds at even steps through each list, so that no range holds much more than its share
// of any list.
void CandidateKeyLists::place_range_bounds(std::size_t keys_per_range) {
  constexpr std::size_t kMaxRanges = std::size_t{1} << 20;
  const std::size_t keys = key_count();
  const std::size_t ranges =
      std::clamp<std::size_t>(keys / std::max<std::size_t>(keys_per_range, 1), 1, kMaxRanges);
  const auto add_bounds = [&](std::size_t size, const auto& a_at) {
    for (std::size_t r = 1; r < ranges; ++r) {
      const std::size_t at = size * r / ranges;
      if (at > 0 && at < size)
        bounds_.push_back(a_at(at));
    }
  };
  add_bounds(stars_.size(), [&](std::size_t i) { return stars_[i].first; });
  add_bounds(lsh_.size(), [&](std::size_t i) { return lsh_[i].first; });
  add_bounds(cosines_.size(), [&](std::size_t i) { return cosines_[i].first.first; });
  std::sort(bounds_.begin(), bounds_.end());
  bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
}

} // namespace kovrix::core::pairing
