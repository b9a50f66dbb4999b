#include "core/detection/cluster/signals.h"

#include <algorithm>
#include <bit>
#include <map>
#include <numeric>

namespace kovrix::core::cluster {

// Up to this many lists a walk over every pair is the cheapest count; most clusters hold two or
// three copies, and the general count below allocates a map for them.
static constexpr std::size_t kSharingPairwiseMost = 6;

// Two sorted lists share a hash, or are both empty (equal lists count as sharing).
static bool lists_share(const std::vector<FingerprintHash>& x,
                        const std::vector<FingerprintHash>& y) {
  if (x.empty() || y.empty())
    return x.empty() && y.empty();
  auto xi = x.begin();
  auto yi = y.begin();
  while (xi != x.end() && yi != y.end()) {
    if (*xi == *yi)
      return true;
    if (*xi < *yi)
      ++xi;
    else
      ++yi;
  }
  return false;
}

std::uint64_t pairs_sharing_a_hash(std::span<const std::vector<FingerprintHash>> hashes) {
  if (hashes.size() <= kSharingPairwiseMost) {
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      for (std::size_t j = i + 1; j < hashes.size(); ++j)
        count += lists_share(hashes[i], hashes[j]) ? 1U : 0U;
    }
    return count;
  }
  // Lists that are equal share with each other; two distinct lists share all their pairs or none.
  // So count the distinct lists and their multiplicities, then compare only distinct lists that
  // meet through some hash.
  std::vector<std::size_t> order(hashes.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t x, std::size_t y) { return hashes[x] < hashes[y]; });
  std::vector<std::size_t> lists;    // one position per distinct list
  std::vector<std::uint64_t> copies; // how many occurrences carry it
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

// Up to this many signatures a walk over every pair is the cheapest count; most clusters hold
// two or three copies.
static constexpr std::size_t kSignalsPairwiseMost = 6;

static std::uint64_t equal_slots_of_pair(const MinHashSignature& x, const MinHashSignature& y) {
  std::uint64_t equal = 0;
  for (std::size_t slot = 0; slot < kMinHashSlots; ++slot)
    equal += x.slots[slot] == y.slots[slot] ? 1U : 0U;
  return equal;
}

namespace {

// One value of one slot and how many signatures seen so far hold it there. The stamp names the
// slot the entry was filled for, so the table need not be cleared between slots.
struct SignalsSlotCount {
  std::uint64_t value = 0;
  std::uint64_t count = 0;
  std::size_t stamp = 0;
};

} // namespace

std::uint64_t equal_slots_over_pairs(std::span<const MinHashSignature* const> signatures) {
  std::uint64_t total = 0;
  const std::size_t n = signatures.size();
  if (n <= kSignalsPairwiseMost) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j)
        total += equal_slots_of_pair(*signatures[i], *signatures[j]);
    }
    return total;
  }
  // Per slot, each signature adds the pairs it forms with the earlier ones holding the same
  // value: the sum over the slot's values of the pairs among their holders. The values are
  // counted in an open-addressed table at most half full; slot values are hash minima, mixed
  // once more so that a run of small values still spreads.
  const std::size_t capacity = std::bit_ceil(2 * n);
  const int shift = 64 - std::countr_zero(capacity);
  const std::size_t mask = capacity - 1;
  std::vector<SignalsSlotCount> table(capacity);
  for (std::size_t slot = 0; slot < kMinHashSlots; ++slot) {
    const std::size_t stamp = slot + 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t value = signatures[i]->slots[slot];
      auto at = static_cast<std::size_t>((value * 0x9e3779b97f4a7c15ULL) >> shift);
      for (;; at = (at + 1) & mask) {
        SignalsSlotCount& entry = table[at];
        if (entry.stamp != stamp) {
          entry = {value, 1, stamp};
          break;
        }
        if (entry.value == value) {
          total += entry.count++;
          break;
        }
      }
    }
  }
  return total;
}

} // namespace kovrix::core::cluster
