#include "core/detection/cluster/signals.h"

#include <algorithm>
#include <map>
#include <numeric>

namespace kovrix::core::cluster {

static std::uint64_t pairs_among(std::uint64_t n) {
  return n < 2 ? 0 : n * (n - 1) / 2;
}

std::uint64_t pairs_sharing_a_hash(std::span<const std::vector<FingerprintHash>> hashes) {
  // Lists that are equal share with each other; two distinct lists share all their pairs or none.
  // So count the distinct lists and their multiplicities, then compare only distinct lists that
  // meet through some hash.
  std::vector<std::size_t> order(hashes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return hashes[x] < hashes[y]; });
  std::vector<std::size_t> lists;      // one position per distinct list
  std::vector<std::uint64_t> copies;   // how many occurrences carry it
  for (const std::size_t at : order) {
    if (!lists.empty() && hashes[lists.back()] == hashes[at]) {
      ++copies.back();
      continue;
    }
    lists.push_back(at);
    copies.push_back(1);
  }
  std::uint64_t count = 0;
  for (const std::uint64_t n : copies)
    count += pairs_among(n);

  std::map<FingerprintHash, std::vector<std::size_t>> holders; // hash -> distinct lists
  for (std::size_t d = 0; d < lists.size(); ++d) {
    for (const FingerprintHash& hash : hashes[lists[d]])
      holders[hash].push_back(d);
  }
  // Each distinct list meets its partners through their common hashes; the mark keeps a partner
  // reached through several hashes from counting twice.
  std::vector<std::size_t> seen_by(lists.size(), lists.size());
  for (std::size_t d = 0; d < lists.size(); ++d) {
    for (const FingerprintHash& hash : hashes[lists[d]]) {
      for (const std::size_t other : holders[hash]) {
        if (other <= d || seen_by[other] == d)
          continue;
        seen_by[other] = d;
        count += copies[d] * copies[other];
      }
    }
  }
  return count;
}

// Below this many signatures a walk over every pair compares fewer slots than sorting each slot's
// values; most clusters hold two or three copies.
static constexpr std::size_t kSignalsPairwiseMost = 16;

static std::uint64_t equal_slots_of_pair(const MinHashSignature& x, const MinHashSignature& y) {
  std::uint64_t equal = 0;
  for (std::size_t slot = 0; slot < kMinHashSlots; ++slot)
    equal += x.slots[slot] == y.slots[slot] ? 1U : 0U;
  return equal;
}

std::uint64_t equal_slots_over_pairs(std::span<const MinHashSignature* const> signatures) {
  std::uint64_t total = 0;
  if (signatures.size() <= kSignalsPairwiseMost) {
    for (std::size_t i = 0; i < signatures.size(); ++i) {
      for (std::size_t j = i + 1; j < signatures.size(); ++j)
        total += equal_slots_of_pair(*signatures[i], *signatures[j]);
    }
    return total;
  }
  std::vector<std::uint64_t> values(signatures.size());
  for (std::size_t slot = 0; slot < kMinHashSlots; ++slot) {
    for (std::size_t i = 0; i < signatures.size(); ++i)
      values[i] = signatures[i]->slots[slot];
    std::sort(values.begin(), values.end());
    for (std::size_t run = 0; run < values.size();) {
      std::size_t end = run + 1;
      while (end < values.size() && values[end] == values[run])
        ++end;
      total += pairs_among(end - run);
      run = end;
    }
  }
  return total;
}

} // namespace kovrix::core::cluster
