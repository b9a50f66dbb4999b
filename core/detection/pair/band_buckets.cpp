// One pass of the banding: sorting its keys and ordering its runs for reading.
#include "core/detection/pair/band_buckets.h"

#include <numeric>

namespace kovrix::core::pairing {

// Spread in place over buckets by their top bits (mix bits while the refs leave room, and so
// even), then each bucket sorted alone, which with a pass's few entries per bucket costs a
// fraction of sorting them all at once.
void sort_band_keys(std::span<BandKey> keys) {
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  if (keys.size() < 4 * kBuckets) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  const auto bucket_of = [](BandKey key) { return static_cast<std::size_t>(key >> (64 - kBits)); };
  std::array<std::size_t, kBuckets + 1> start{};
  for (const BandKey key : keys)
    ++start[bucket_of(key) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::array<std::size_t, kBuckets> next;
  std::copy_n(start.begin(), kBuckets, next.begin());
  // Each key is moved straight to its bucket's next free place, taking the key found there on.
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
    while (next[bucket] < start[bucket + 1]) {
      BandKey key = keys[next[bucket]];
      for (std::size_t to = bucket_of(key); to != bucket; to = bucket_of(key))
        std::swap(key, keys[next[to]++]);
      keys[next[bucket]++] = key;
    }
  }
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket)
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(start[bucket]),
              keys.begin() + static_cast<std::ptrdiff_t>(start[bucket + 1]));
}

// Nearly every entry lies in a run of two or more and has its rows read again. Taken in the
// order of their mix bits the runs read the signatures at random, each read waiting on memory;
// taken in about the order of their first refs they read them nearly in the order they are
// stored. The runs are spread over buckets of their first refs, a few runs to a bucket, each run
// held as its 4-byte offset.
std::vector<std::uint32_t> band_runs_by_first_ref(std::span<const BandKey> keys,
                                                  std::uint64_t ref_mask) {
  std::size_t runs = 0;
  std::uint64_t last_ref = 0;
  for (std::size_t first = 0; first < keys.size();) {
    const std::size_t last = band_run_end(keys, ref_mask, first);
    if (last - first >= 2) {
      ++runs;
      last_ref = std::max(last_ref, keys[first] & ref_mask);
    }
    first = last;
  }
  const std::size_t buckets = std::bit_ceil(std::clamp<std::size_t>(runs / 4, 1, 1 << 16));
  const int shift =
      std::max(0, static_cast<int>(std::bit_width(last_ref)) - std::countr_zero(buckets));
  std::vector<std::uint32_t> at(buckets + 1);
  const auto for_each_run = [&](const auto& visit) {
    for (std::size_t first = 0; first < keys.size();) {
      const std::size_t last = band_run_end(keys, ref_mask, first);
      if (last - first >= 2)
        visit(first, static_cast<std::size_t>((keys[first] & ref_mask) >> shift));
      first = last;
    }
  };
  for_each_run([&at](std::size_t, std::size_t bucket) { ++at[bucket + 1]; });
  std::partial_sum(at.begin(), at.end(), at.begin());
  std::vector<std::uint32_t> order(runs);
  for_each_run([&at, &order](std::size_t first, std::size_t bucket) {
    order[at[bucket]++] = static_cast<std::uint32_t>(first);
  });
  return order;
}

} // namespace kovrix::core::pairing
