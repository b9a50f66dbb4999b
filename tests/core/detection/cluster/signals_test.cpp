/*
 * Checks two counts taken over the pairs of a cluster's copies: how many pairs of hash lists share
 * a hash, and how many MinHash slots are equal summed over the pairs. Both functions under test
 * are compared with plain loops that visit every pair, on generated input with fixed seeds. Small
 * value ranges make matches frequent, so the comparison is not mostly between zeros.
 */
#include "core/detection/cluster/signals.h"

#include "core/detection/pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace kovrix::core::cluster {
namespace {

// Only the first byte varies and the rest stay zero, so two hashes are equal exactly when their
// bytes are.
FingerprintHash hash_of(std::uint8_t byte) {
  FingerprintHash hash{};
  hash[0] = byte;
  return hash;
}

// The rule the counts stand for: every pair visited.
std::uint64_t pairs_sharing_by_walk(const std::vector<std::vector<FingerprintHash>>& lists) {
  // The binary search needs every list in ascending order. A pair adds at most 1, however many
  // hashes it shares, because any_of only answers whether there is one.
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (std::size_t j = i + 1; j < lists.size(); ++j) {
      const bool share = std::any_of(lists[i].begin(), lists[i].end(), [&](const auto& h) {
        return std::binary_search(lists[j].begin(), lists[j].end(), h);
      });
      count += share ? 1 : 0;
    }
  }
  return count;
}

TEST(PairsSharingAHashTest, HandMadeLists) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::uint8_t>> lists;
    std::uint64_t expected;
  };
  // In {1, 2}, {2, 3}, {3, 4} the neighbours meet through 2 and through 3 but the outer two share
  // nothing, giving 2: sharing does not carry over from pair to pair. In the last case the three
  // pairs meet through 2, and the first pair's extra shared 1 adds nothing.
  const std::vector<Case> cases{
      {"none", {}, 0},
      {"one list", {{1}}, 0},
      {"three equal single hashes", {{1}, {1}, {1}}, 3},
      {"distinct single hashes", {{1}, {2}, {3}}, 0},
      {"regions meeting through one hash", {{1, 2}, {2, 3}, {3, 4}}, 2},
      {"a pair meeting through two hashes counts once", {{1, 2}, {1, 2, 3}}, 1},
      {"equal lists and a partner of both", {{1, 2}, {1, 2}, {2}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<FingerprintHash>> lists;
    for (const auto& bytes : c.lists) {
      lists.emplace_back();
      for (const std::uint8_t b : bytes)
        lists.back().push_back(hash_of(b));
    }
    EXPECT_EQ(pairs_sharing_a_hash(lists), c.expected);
  }
}

TEST(PairsSharingAHashTest, AgreesWithAWalkOverEveryPair) {
  std::mt19937 random(19);
  for (int round = 0; round < 300; ++round) {
    const std::size_t count = random() % 40;
    const std::uint8_t alphabet = static_cast<std::uint8_t>(1 + random() % 12);
    std::vector<std::vector<FingerprintHash>> lists(count);
    for (auto& list : lists) {
      // Even rounds give single-hash lists, since a remainder by 1 is 0; odd rounds draw one to
      // four hashes, so lists can overlap in part.
      const std::size_t size = 1 + random() % (round % 2 == 0 ? 1 : 4);
      for (std::size_t k = 0; k < size; ++k)
        list.push_back(hash_of(static_cast<std::uint8_t>(random() % alphabet)));
      // Sorting comes first because unique removes only neighbouring repeats, and the walk's
      // binary search needs the order as well.
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    SCOPED_TRACE(round);
    EXPECT_EQ(pairs_sharing_a_hash(lists), pairs_sharing_by_walk(lists));
  }
}

TEST(EqualSlotsOverPairsTest, AgreesWithTheJaccardOfEveryPair) {
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    const std::size_t count = random() % 30;
    // With an alphabet of 1 every slot is 0 and every pair matches fully; with 4 the matches are
    // partial.
    const std::uint64_t alphabet = 1 + random() % 4;
    std::vector<MinHashSignature> signatures(count);
    for (auto& signature : signatures) {
      for (auto& slot : signature.slots)
        slot = random() % alphabet;
    }
    std::vector<const MinHashSignature*> views;
    for (const auto& signature : signatures)
      views.push_back(&signature);
    double jaccard_sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = i + 1; j < count; ++j)
        jaccard_sum += signature_jaccard(signatures[i], signatures[j]);
    }
    SCOPED_TRACE(round);
    const std::uint64_t equal = equal_slots_over_pairs(views);
    // Compared without tolerance. This holds as long as the per-pair fractions add up without
    // rounding, as they do when the slot count is a power of two.
    EXPECT_EQ(static_cast<double>(equal) / static_cast<double>(kMinHashSlots), jaccard_sum);
  }
}

// Large clusters are counted per slot value rather than pair by pair: values that are equal only
// in some of their bits, a slot value shared by most copies, and far more copies than values.
TEST(EqualSlotsOverPairsTest, CountsLargeClustersOfWideValuesAsEveryPairWould) {
  std::mt19937_64 random(11);
  for (const std::size_t count : {7U, 64U, 300U}) {
    std::vector<MinHashSignature> signatures(count);
    for (auto& signature : signatures) {
      for (auto& slot : signature.slots) {
        const std::uint64_t pick = random() % 4;
        // A quarter of the slots are full 64-bit values, a quarter are 0, 1 or 2 shifted left by
        // 60, and half are 0, 1 or 2. A count that looked only at the low bits would take 1 << 60
        // for 0.
        slot = pick == 0 ? random() : pick == 1 ? (random() % 3) << 60 : random() % 3;
      }
    }
    // Counted in integers, so the 44850 pairs of the largest case compare exactly.
    std::uint64_t expected = 0;
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = i + 1; j < count; ++j) {
        for (std::size_t k = 0; k < kMinHashSlots; ++k)
          expected += signatures[i].slots[k] == signatures[j].slots[k] ? 1U : 0U;
      }
    }
    std::vector<const MinHashSignature*> views;
    for (const auto& signature : signatures)
      views.push_back(&signature);
    SCOPED_TRACE(count);
    EXPECT_EQ(equal_slots_over_pairs(views), expected);
  }
}

} // namespace
} // namespace kovrix::core::cluster
