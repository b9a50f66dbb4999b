// Closing pairs into components, against union-find over a map.
#include "core/detection/cluster/closure.h"

#include "core/detection/pair.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <span>
#include <vector>

namespace kovrix::core::cluster {
namespace {

CandidatePair anchored(std::uint64_t a, std::uint64_t b) {
  CandidatePair pair;
  pair.a = a;
  pair.b = b;
  pair.structural = 1.0;
  return pair;
}

TEST(ClosureTest, ChainedPairsEndInOneComponent) {
  const std::vector<CandidatePair> pairs{anchored(1, 2), anchored(3, 4), anchored(2, 3)};
  EXPECT_EQ(filter_and_close_pairs(pairs), (std::vector<Component>{{1, 2, 3, 4}}));
}

TEST(ClosureTest, ComponentsComeInOrderOfTheirRoot) {
  // (7, 3) makes 3 the root of {3, 7}; (1, 9) makes 9 the root of {1, 9}.
  const std::vector<CandidatePair> pairs{anchored(7, 3), anchored(1, 9)};
  EXPECT_EQ(close_pairs(pairs), (std::vector<Component>{{3, 7}, {1, 9}}));
}

TEST(ClosureTest, DroppedPairsJoinNothing) {
  CandidatePair weak;
  weak.a = 2;
  weak.b = 3;
  const std::vector<CandidatePair> pairs{anchored(1, 2), weak};
  EXPECT_EQ(filter_and_close_pairs(pairs), (std::vector<Component>{{1, 2}}));
  EXPECT_TRUE(filter_and_close_pairs({}).empty());
}

TEST(ClosureTest, FindRootCompressesThePath) {
  std::map<std::uint64_t, std::uint64_t> parent{{1, 2}, {2, 3}, {3, 4}, {4, 4}};
  EXPECT_EQ(find_root(parent, 1), 4u);
  EXPECT_EQ(parent, (std::map<std::uint64_t, std::uint64_t>{{1, 4}, {2, 4}, {3, 4}, {4, 4}}));
  EXPECT_EQ(find_root(parent, 8), 8u); // no entry: its own root
}

// Union-find over a map, linking the first member's root under the second's, components in
// order of their root: the rule the closure keeps.
std::vector<Component> closure_by_map(const std::vector<CandidatePair>& pairs) {
  std::map<std::uint64_t, std::uint64_t> parent;
  for (const CandidatePair& pair : pairs) {
    parent.try_emplace(pair.a, pair.a);
    parent.try_emplace(pair.b, pair.b);
    const std::uint64_t ra = find_root(parent, pair.a);
    const std::uint64_t rb = find_root(parent, pair.b);
    if (ra != rb)
      parent[ra] = rb;
  }
  std::map<std::uint64_t, std::vector<std::uint64_t>> by_root;
  for (const auto& [index, unused] : parent)
    by_root[find_root(parent, index)].push_back(index);
  std::vector<Component> components;
  for (auto& [root, members] : by_root)
    components.push_back(std::move(members));
  return components;
}

TEST(ClosureTest, AgreesWithUnionFindOverAMap) {
  std::mt19937_64 random(5);
  for (int round = 0; round < 200; ++round) {
    // Sparse, large indices (every other round) or dense ones, and both orders within a pair,
    // self pairs included.
    const std::uint64_t spread = 1 + random() % 60;
    const std::uint64_t step = round % 2 == 0 ? 1000003 : 1;
    std::vector<CandidatePair> pairs;
    const std::size_t count = random() % 50;
    for (std::size_t k = 0; k < count; ++k)
      pairs.push_back(anchored(step * (random() % spread), step * (random() % spread)));
    SCOPED_TRACE(round);
    EXPECT_EQ(close_pairs(pairs), closure_by_map(pairs));
    // The same pairs held as their keys alone close alike.
    std::vector<FragmentPair> keys;
    for (const CandidatePair& pair : pairs)
      keys.emplace_back(pair.a, pair.b);
    EXPECT_EQ(close_pairs(std::span<const FragmentPair>(keys)), closure_by_map(pairs));
  }
}

} // namespace
} // namespace kovrix::core::cluster
