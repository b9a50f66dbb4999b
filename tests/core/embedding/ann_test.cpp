/*
 * Checks the search for pairs of vectors whose cosine similarity reaches 0.8. Small hand-made
 * vectors fix the rules for bad counts, scaling, the threshold and unequal lengths. Seeded random
 * sets with planted near-copies then go through both the index and a plain double loop, and the
 * two sets of pairs are compared. Both random tests also build the index again with another thread
 * count and expect an equal result.
 */
#include "core/embedding/ann.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <utility>

namespace kovrix::core::embedding {
namespace {

// A unit vector at cosine `c` from (1, 0, 0, ...) in the plane of the first two axes.
Vector at_cosine(double c, std::size_t dims = 4) {
  // Needs dims of at least 2, since both first components are written, and c within -1 to 1, or
  // the square root is not a number.
  Vector v(dims, 0.0F);
  v[0] = static_cast<float>(c);
  v[1] = static_cast<float>(std::sqrt(1.0 - c * c));
  return v;
}

TEST(AnnIndexTest, GuardsAgainstTooFewOrMiscountedVectors) {
  const Vector a{1.0F, 0.0F};
  EXPECT_TRUE(build_ann_index(0, {}).empty());
  EXPECT_TRUE(build_ann_index(1, {a}).empty());
  // The count must match the number of vectors: two identical vectors would pair, yet a count of 3
  // yields nothing.
  EXPECT_TRUE(build_ann_index(3, {a, a}).empty());
  EXPECT_TRUE(build_ann_index(2, {Vector{}, Vector{}}).empty());
}

TEST(AnnIndexTest, IdenticalVectorsPairOnce) {
  // The inputs have length 5, so a raw dot product would be 25. Scaled to (0.6, 0.8) they give
  // 0.36 + 0.64 = 1.
  const auto pairs = build_ann_index(2, {Vector{3.0F, 4.0F}, Vector{3.0F, 4.0F}});
  ASSERT_EQ(pairs.size(), 1U);
  EXPECT_EQ(pairs[0].lower, 0U);
  EXPECT_EQ(pairs[0].higher, 1U);
  EXPECT_NEAR(pairs[0].similarity, 1.0, 1e-6);
}

TEST(AnnIndexTest, ThresholdAndTinyNorm) {
  struct Case {
    const char* name;
    Vector b;
    bool pairs;
  };
  // The first vector is (1, 0, 0, 0), so each cosine is simply the scaled first component of b.
  // The 1e-8 vector points the same way but is too short to pair, and the opposite one has cosine
  // -1, so the sign counts.
  const Case cases[] = {
      {"cosine 0.81", at_cosine(0.81), true},
      {"cosine 0.79", at_cosine(0.79), false},
      {"norm 1e-8", Vector{1e-8F, 0.0F, 0.0F, 0.0F}, false},
      {"opposite", Vector{-1.0F, 0.0F, 0.0F, 0.0F}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!build_ann_index(2, {at_cosine(1.0), c.b}).empty(), c.pairs);
  }
}

TEST(AnnIndexTest, ShorterVectorsCompareOverTheCommonPrefix) {
  // After normalisation (1,0) and (1,0,5) share only the first component: cosine 1/sqrt(26).
  const auto pairs =
      build_ann_index(3, {Vector{1.0F, 0.0F}, Vector{2.0F}, Vector{1.0F, 0.0F, 5.0F}});
  ASSERT_EQ(pairs.size(), 1U);
  EXPECT_EQ(std::make_pair(pairs[0].lower, pairs[0].higher),
            std::make_pair(std::uint64_t{0}, std::uint64_t{1}));
}

TEST(AnnIndexTest, SortDedupKeepsTheHighestSimilarity) {
  const auto pairs = sort_dedup_neighbour_pairs(
      {{2, 3, 0.9}, {0, 1, 0.85}, {0, 1, 0.95}, {0, 2, 0.81}, {2, 3, 0.9}});
  const std::vector<EmbeddingNeighbourPair> expected{{0, 1, 0.95}, {0, 2, 0.81}, {2, 3, 0.9}};
  EXPECT_EQ(pairs, expected);
}

// Random unit directions, mostly far apart, with planted near-duplicates.
std::vector<Vector> planted_set(std::size_t n, std::size_t dims, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  std::vector<Vector> vectors;
  for (std::size_t i = 0; i < n; ++i) {
    Vector v(dims);
    // The first copy is made at i = 3, so i - 1 is valid. Noise of 0.05 per component leaves a
    // cosine of about 0.999, far above the threshold.
    if (i % 7 == 3) {
      v = vectors[i - 1];
      for (auto& c : v)
        c += 0.05F * normal(rng);
    } else {
      for (auto& c : v)
        c = normal(rng);
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

std::set<std::pair<std::uint64_t, std::uint64_t>> brute_force_pairs(const std::vector<Vector>& vs) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> out;
  for (std::size_t i = 0; i < vs.size(); ++i)
    for (std::size_t j = i + 1; j < vs.size(); ++j) {
      double dot = 0, ni = 0, nj = 0;
      for (std::size_t k = 0; k < vs[i].size(); ++k) {
        dot += double(vs[i][k]) * vs[j][k];
        ni += double(vs[i][k]) * vs[i][k];
        nj += double(vs[j][k]) * vs[j][k];
      }
      // The margin leaves out pairs so close to 0.8 that rounding could decide them either way.
      if (dot / std::sqrt(ni * nj) >= 0.8 + 1e-4)
        out.insert({i, j});
    }
  return out;
}

TEST(AnnIndexTest, SmallInputsMatchTheExhaustiveComparison) {
  const auto vectors = planted_set(256, 16, /*seed=*/7);
  const auto pairs = build_ann_index(vectors.size(), vectors, /*threads=*/1);
  std::set<std::pair<std::uint64_t, std::uint64_t>> got;
  for (const auto& p : pairs)
    got.insert({p.lower, p.higher});
  EXPECT_EQ(got, brute_force_pairs(vectors));
  EXPECT_EQ(build_ann_index(vectors.size(), vectors, /*threads=*/4), pairs);
}

TEST(AnnIndexTest, LargeInputsFindPlantedPairsSortedAndOnce) {
  const auto vectors = planted_set(1000, 24, /*seed=*/11);
  const auto pairs = build_ann_index(vectors.size(), vectors, /*threads=*/4);
  ASSERT_FALSE(pairs.empty());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_LT(pairs[i].lower, pairs[i].higher);
    EXPECT_GE(pairs[i].similarity, 0.8);
    EXPECT_LE(pairs[i].similarity, 1.0);
    if (i > 0) {
      // Strictly rising keys prove both the order and the absence of duplicates.
      EXPECT_LT(std::make_pair(pairs[i - 1].lower, pairs[i - 1].higher),
                std::make_pair(pairs[i].lower, pairs[i].higher));
    }
  }
  std::set<std::pair<std::uint64_t, std::uint64_t>> got;
  for (const auto& p : pairs)
    got.insert({p.lower, p.higher});
  // Checked one way only: the index may also report pairs that fall inside the margin of the
  // exhaustive loop.
  for (const auto& expected : brute_force_pairs(vectors))
    EXPECT_TRUE(got.contains(expected)) << expected.first << "-" << expected.second;
  // The result does not depend on the number of query threads.
  EXPECT_EQ(build_ann_index(vectors.size(), vectors, /*threads=*/1), pairs);
}

} // namespace
} // namespace kovrix::core::embedding
