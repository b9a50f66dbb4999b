// Stars of fragments with equal hashes, for the candidates and for the fragments whose unique
// signatures the banding does not read.
#include "core/detection/pair/equal_hash_stars.h"

#include "core/base/parallel.h"
#include "core/detection/pair/star_forming.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <numeric>
#include <tuple>
#include <type_traits>

namespace kovrix::core::pairing {

// Sorts `items` on all threads: slices sorted side by side, then merged pairwise. Equal items
// are indistinguishable, so the result is the one a plain sort gives.
template <typename T>
static void sort_candidate_keys(std::vector<T>& items) {
  constexpr std::size_t kMinSlice = std::size_t{1} << 16;
  const std::size_t slices =
      std::clamp<std::size_t>(items.size() / kMinSlice, 1, parallel::thread_count());
  if (slices <= 1) {
    std::sort(items.begin(), items.end());
    return;
  }
  std::vector<std::size_t> edge(slices + 1);
  for (std::size_t k = 0; k <= slices; ++k)
    edge[k] = items.size() / slices * k + std::min(k, items.size() % slices);
  const auto at = [](std::vector<T>& list, std::size_t i) {
    return list.begin() + static_cast<std::ptrdiff_t>(i);
  };
  parallel::for_each_index(
      slices, [&](std::size_t k) { std::sort(at(items, edge[k]), at(items, edge[k + 1])); });
  std::vector<T> merged(items.size());
  for (std::size_t width = 1; width < slices; width *= 2) {
    parallel::for_each_index((slices + 2 * width - 1) / (2 * width), [&](std::size_t m) {
      const std::size_t first = m * 2 * width;
      const std::size_t middle = std::min(first + width, slices);
      const std::size_t last = std::min(first + 2 * width, slices);
      std::merge(at(items, edge[first]), at(items, edge[middle]), at(items, edge[middle]),
                 at(items, edge[last]), at(merged, edge[first]));
    });
    items.swap(merged);
  }
}

// The star lists of several slices laid end to end, each dropped once it is copied.
static std::vector<FragmentPair> join_star_lists(std::vector<std::vector<FragmentPair>>& lists) {
  std::size_t total = 0;
  for (const auto& list : lists)
    total += list.size();
  std::vector<FragmentPair> stars;
  stars.reserve(total);
  for (auto& list : lists) {
    stars.insert(stars.end(), list.begin(), list.end());
    std::vector<FragmentPair>().swap(list);
  }
  return stars;
}

// A fragment's sort key for its group of equal hashes: (lead, index) packed into one word (the
// lead's high half and the index) while indices fit in 32 bits, a pair of words beyond.
template <typename Key>
struct LeadKey {
  static constexpr bool kPacked = std::is_same_v<Key, std::uint64_t>;

  static Key make(std::uint64_t lead, std::uint64_t index) {
    if constexpr (kPacked)
      return (lead >> 32) << 32 | index;
    else
      return {lead, index};
  }
  static std::uint64_t lead_of(const Key& key) {
    if constexpr (kPacked)
      return key >> 32;
    else
      return key.first;
  }
  static std::uint64_t index_of(const Key& key) {
    if constexpr (kPacked)
      return key & 0xffffffffU;
    else
      return key.second;
  }
};

// Sorted by the hash's leading bytes, then the index: a plain key instead of a 32-byte compare
// through the fragment list. Any grouping of equal hashes with each group in index order makes
// the same stars; the rare group of equal leading bytes but different hashes is split by the
// whole hash.
template <typename Key>
static std::vector<Key> sorted_lead_keys(std::span<const Fingerprint> fingerprints) {
  std::vector<Key> keys(fingerprints.size());
  parallel::for_each_index(
      keys.size(),
      [&](std::size_t i) {
        std::uint64_t lead = 0;
        std::memcpy(&lead, fingerprints[i].hash.data(), sizeof lead);
        keys[i] = LeadKey<Key>::make(lead, i);
      },
      /*grain=*/std::size_t{1} << 14);
  sort_candidate_keys(keys);
  return keys;
}

// Bounds of slices of the sorted `keys` to be read side by side, each starting at a group.
template <typename Key>
static std::vector<std::size_t> lead_group_slices(std::span<const Key> keys) {
  const std::size_t slices =
      std::clamp<std::size_t>(keys.size() >> 16, 1, 4 * parallel::thread_count());
  std::vector<std::size_t> edge(slices + 1, keys.size());
  edge[0] = 0;
  for (std::size_t k = 1; k < slices; ++k) {
    std::size_t at = std::max(edge[k - 1], keys.size() / slices * k);
    while (at > 0 && at < keys.size() &&
           LeadKey<Key>::lead_of(keys[at]) == LeadKey<Key>::lead_of(keys[at - 1]))
      ++at;
    edge[k] = at;
  }
  return edge;
}

// `equal_hash_star_pairs` with each fragment's sort key a `Key` (see `LeadKey`).
template <typename Key>
static std::vector<FragmentPair> equal_hash_stars_as(std::span<const Fingerprint> fingerprints,
                                                     std::span<const std::uint32_t> star_classes) {
  std::vector<Key> keys = sorted_lead_keys<Key>(fingerprints);
  const std::vector<std::size_t> edge = lead_group_slices(std::span<const Key>(keys));
  const auto lead_of = [](const Key& key) { return LeadKey<Key>::lead_of(key); };
  const auto index_of = [](const Key& key) { return LeadKey<Key>::index_of(key); };
  const auto hash_of = [&](std::uint64_t i) -> const FingerprintHash& {
    return fingerprints[i].hash;
  };
  std::vector<std::vector<FragmentPair>> slice_stars(edge.size() - 1);
  parallel::for_each_index(slice_stars.size(), [&](std::size_t k) {
    emit_stars_of_equal_heads(std::span<const Key>(keys).subspan(edge[k], edge[k + 1] - edge[k]),
                              lead_of, index_of, hash_of, star_classes, slice_stars[k]);
  });
  std::vector<Key>().swap(keys);
  std::vector<FragmentPair> stars = join_star_lists(slice_stars);
  // A fragment lies in one group only, so no pair is made twice.
  sort_candidate_keys(stars);
  return stars;
}

std::vector<FragmentPair> equal_hash_star_pairs(std::span<const Fingerprint> fingerprints,
                                                std::span<const std::uint32_t> star_classes) {
  if (fingerprints.size() > std::numeric_limits<std::uint32_t>::max())
    return equal_hash_stars_as<std::pair<std::uint64_t, std::uint64_t>>(fingerprints, star_classes);
  return equal_hash_stars_as<std::uint64_t>(fingerprints, star_classes);
}

// Equal unique signatures share every band, so each group forms its star once. A group is a run
// of equal (hash, byte range); the unique fragments are sorted by the first eight hash bytes and
// index, spread over buckets by the first hash byte so that the buckets sort side by side, and a
// run of equal bytes is parted by its whole key only when that differs.
std::vector<FragmentPair> unique_signature_stars(std::span<const Fingerprint> fragments,
                                                 std::vector<std::uint64_t> unique,
                                                 std::span<const std::uint32_t> star_classes) {
  const auto unique_key = [&fragments](std::uint64_t i) {
    const Fingerprint& f = fragments[i];
    return std::tie(f.hash, f.start_byte, f.end_byte);
  };
  struct UniqueHead {
    std::uint64_t head;
    std::uint64_t index;
  };
  constexpr std::size_t kHeadBuckets = 256;
  std::array<std::size_t, kHeadBuckets + 1> bucket_start{};
  for (const std::uint64_t i : unique)
    ++bucket_start[fragments[i].hash[0] + 1U];
  std::partial_sum(bucket_start.begin(), bucket_start.end(), bucket_start.begin());
  std::vector<UniqueHead> heads(unique.size());
  {
    auto at = bucket_start;
    for (const std::uint64_t i : unique) {
      std::uint64_t head = 0;
      std::memcpy(&head, fragments[i].hash.data(), sizeof head);
      heads[at[fragments[i].hash[0]]++] = {head, i};
    }
  }
  std::vector<std::uint64_t>().swap(unique);
  std::vector<std::vector<FragmentPair>> bucket_pairs(kHeadBuckets);
  parallel::for_each_index(kHeadBuckets, [&](std::size_t bucket) {
    const auto run_of = std::span(heads).subspan(bucket_start[bucket],
                                                 bucket_start[bucket + 1] - bucket_start[bucket]);
    std::sort(run_of.begin(), run_of.end(), [](const UniqueHead& x, const UniqueHead& y) {
      return x.head != y.head ? x.head < y.head : x.index < y.index;
    });
    emit_stars_of_equal_heads(
        std::span<const UniqueHead>(run_of), [](const UniqueHead& h) { return h.head; },
        [](const UniqueHead& h) { return h.index; }, unique_key, star_classes,
        bucket_pairs[bucket]);
  });
  std::vector<UniqueHead>().swap(heads);
  std::vector<FragmentPair> stars = join_star_lists(bucket_pairs);
  std::sort(stars.begin(), stars.end());
  stars.erase(std::unique(stars.begin(), stars.end()), stars.end());
  return stars;
}

} // namespace kovrix::core::pairing
