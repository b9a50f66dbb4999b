// The LSH banding and the forms its sorted pairs are held and read in.
#include "core/detection/pair/band_pairs.h"

#include "core/detection/pair.h"
#include "tests/core/detection/pair/pair_fixture.h"
#include "tests/support/fingerprint_builder.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace kovrix::core::pairing {
namespace {

using fixture::copy_band;
using fixture::reference_stars;
using fixture::signature;
using fixture::signature_families;
using testing::fragment;

TEST(LshBandPairsTest, EmptyInputGivesNothing) {
  EXPECT_TRUE(lsh_band_pairs({}).empty());
  EXPECT_TRUE(collect_candidate_pairs({}, {}, {}, {}).empty());
}

TEST(LshBandPairsTest, OneSharedBandMakesAPairEvenAcrossBandNumbers) {
  MinHashSignature a = signature(1);
  MinHashSignature b = signature(2);
  const MinHashSignature c = signature(3);
  copy_band(a, /*from_band=*/5, b, /*to_band=*/0);
  const std::vector<MinHashSignature> sigs{a, b, c};
  EXPECT_EQ(lsh_band_pairs(sigs), (std::vector<FragmentPair>{{0, 1}}));
}

TEST(LshBandPairsTest, BucketFormsAStarAroundItsSmallestIndex) {
  const std::vector<MinHashSignature> sigs{signature(9), signature(1), signature(1), signature(1)};
  EXPECT_EQ(lsh_band_pairs(sigs), (std::vector<FragmentPair>{{1, 2}, {1, 3}}));
}

TEST(LshBandPairsTest, SignatureRepeatingABandNeverPairsWithItself) {
  MinHashSignature a = signature(1);
  copy_band(a, 0, a, 7);
  const std::vector<MinHashSignature> sigs{signature(4), a};
  EXPECT_TRUE(lsh_band_pairs(sigs).empty());
}

// The plain computation, kept as the reference for the sorted-list version: one map from the
// BLAKE3 digest of a band's rows to its signature indices.
std::vector<FragmentPair> reference_band_pairs(std::span<const MinHashSignature> sigs,
                                               std::span<const std::uint32_t> classes) {
  std::map<std::array<std::uint8_t, 32>, std::vector<std::uint64_t>> buckets;
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    for (std::size_t band = 0; band < kLshBands; ++band) {
      std::array<std::uint8_t, 32> rows{};
      for (std::size_t r = 0; r < kLshRowsPerBand; ++r)
        for (std::size_t byte = 0; byte < 8; ++byte)
          rows[r * 8 + byte] =
              static_cast<std::uint8_t>(sigs[i].slots[band * kLshRowsPerBand + r] >> (8 * byte));
      blake3_hasher hasher;
      blake3_hasher_init(&hasher);
      blake3_hasher_update(&hasher, rows.data(), rows.size());
      std::array<std::uint8_t, 32> key{};
      blake3_hasher_finalize(&hasher, key.data(), key.size());
      buckets[key].push_back(i);
    }
  }
  std::vector<FragmentPair> pairs;
  for (auto& [key, members] : buckets) {
    std::sort(members.begin(), members.end());
    if (members.size() >= 2)
      reference_stars(members, classes, pairs);
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  return pairs;
}

TEST(LshBandPairsTest, AgreesWithOneDigestMapInOneOrManyPasses) {
  // 400 signatures make passes that sort their few keys at once; 3000 make passes large enough
  // to be spread over buckets of their top bits first, with thousands of runs to read.
  for (const std::size_t count : {std::size_t{400}, std::size_t{3000}}) {
    SCOPED_TRACE(count);
    const auto sigs = signature_families(/*seed=*/11, count);
    std::vector<std::uint32_t> classes(sigs.size());
    for (std::size_t i = 0; i < classes.size(); ++i)
      classes[i] = i % 7 == 3 ? kNoStarClass : static_cast<std::uint32_t>(i / 10 % 3);
    for (const auto& star_classes :
         {std::vector<std::uint32_t>{}, classes,
          std::vector<std::uint32_t>(classes.begin(), classes.begin() + 200)}) {
      const auto expected = reference_band_pairs(sigs, star_classes);
      ASSERT_GT(expected.size(), 20u);
      for (const std::size_t per_pass :
           {std::size_t{1} << 22, kLshBandEntriesPerPass, std::size_t{1000}, std::size_t{7}}) {
        SCOPED_TRACE(per_pass);
        EXPECT_EQ(lsh_band_pairs(sigs, star_classes, per_pass), expected);
      }
    }
  }
}

TEST(LshBandPairsTest, BandsWhoseMixesAgreeInTheirLowBitsStaySeparateBuckets) {
  // Two bands of different rows whose mixes share their low 32 bits, the bits entries are
  // ordered by beside their refs.
  std::mt19937_64 rng(5);
  std::map<std::uint32_t, std::array<std::uint64_t, kLshRowsPerBand>> seen;
  std::array<std::uint64_t, kLshRowsPerBand> x{};
  std::array<std::uint64_t, kLshRowsPerBand> y{};
  for (;;) {
    for (auto& row : y)
      row = rng();
    const auto [known, inserted] = seen.try_emplace(static_cast<std::uint32_t>(lsh_band_mix(y)), y);
    if (!inserted && known->second != y) {
      x = known->second;
      break;
    }
  }
  // Indices 0 and 3 hold x, 1 and 2 hold y, in several bands each.
  std::vector<MinHashSignature> sigs;
  for (const std::uint64_t seed : {1U, 2U, 3U, 4U})
    sigs.push_back(signature(seed));
  for (const auto& [index, band] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 0}, {1, 3}, {2, 0}, {3, 9}, {0, 9}, {2, 30}, {1, 31}, {3, 1}})
    for (std::size_t r = 0; r < kLshRowsPerBand; ++r)
      sigs[index].slots[band * kLshRowsPerBand + r] = (index == 0 || index == 3 ? x : y)[r];
  for (const std::size_t per_pass : {kLshBandEntriesPerPass, std::size_t{7}}) {
    SCOPED_TRACE(per_pass);
    EXPECT_EQ(lsh_band_pairs(sigs, {}, per_pass), (std::vector<FragmentPair>{{0, 3}, {1, 2}}));
  }
}

// Fragments for `count` family signatures: six to a file, of random kinds, sizes and node counts.
std::vector<Fingerprint> family_fragments(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Fingerprint> fps;
  for (std::size_t i = 0; i < count; ++i)
    fps.push_back(fragment(static_cast<std::uint8_t>(rng() % 40), static_cast<std::uint32_t>(i / 6),
                           (i % 6) * 10, (i % 6) * 10 + 15 + rng() % 10, 10 + rng() % 90));
  return fps;
}

// The LSH pairs held one word each read as the same keys as the plain list, also where every
// range bound falls inside them.
TEST(CandidatePairsTest, PackedBandPairsReadAsThePlainList) {
  const auto sigs = signature_families(/*seed=*/7, 300);
  const auto fps = family_fragments(sigs.size(), /*seed=*/4);
  const auto wide = lsh_band_pairs(sigs);
  ASSERT_GT(wide.size(), 20u);
  std::vector<std::uint64_t> words;
  for (const auto& [a, b] : wide)
    words.push_back(a << 32 | b);
  const BandPairs packed(std::move(words));
  ASSERT_EQ(packed, wide);
  for (const std::size_t per_range : {kCandidateKeysPerRange, std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(per_range);
    EXPECT_EQ(collect_candidate_pairs(fps, sigs, packed, {}, {}, per_range),
              collect_candidate_pairs(fps, sigs, wide, {}, {}, per_range));
  }
}

// The LSH pairs held in pieces of 4-byte words read as the same keys as the plain list, with
// pieces of one index each (most of them empty), of a few, and one for all, also where every
// range bound falls inside them.
TEST(CandidatePairsTest, BandPairsInPiecesReadAsThePlainList) {
  const auto sigs = signature_families(/*seed=*/9, 300);
  const auto fps = family_fragments(sigs.size(), /*seed=*/6);
  const auto wide = lsh_band_pairs(sigs);
  ASSERT_GT(wide.size(), 20u);
  for (const std::uint64_t width : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{300}}) {
    SCOPED_TRACE(width);
    BandPairPieces pieces;
    pieces.width = width;
    pieces.larger_bits = 9;
    pieces.words.resize((sigs.size() + width - 1) / width);
    for (const auto& [a, b] : wide)
      pieces.words[a / width].push_back(
          static_cast<std::uint32_t>((a - a / width * width) << 9 | b));
    std::size_t end = 0;
    for (const auto& words : pieces.words)
      pieces.end.push_back(end += words.size());
    const BandPairs held(std::move(pieces));
    ASSERT_EQ(held, wide);
    for (const std::size_t per_range : {kCandidateKeysPerRange, std::size_t{7}, std::size_t{1}}) {
      SCOPED_TRACE(per_range);
      EXPECT_EQ(collect_candidate_pairs(fps, sigs, held, {}, {}, per_range),
                collect_candidate_pairs(fps, sigs, wide, {}, {}, per_range));
    }
  }
}

} // namespace
} // namespace kovrix::core::pairing
