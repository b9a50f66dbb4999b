#include "core/detection/pair.h"

#include "core/base/log.h"
#include "core/detection/cluster.h"
#include "core/lang/language.h"
#include "tests/support/file_table_builder.h"
#include "tests/support/fingerprint_builder.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kovrix::core {
namespace {

using testing::fragment;

/// A signature whose slots share nothing with a signature of another seed.
MinHashSignature signature(std::uint64_t seed) {
  MinHashSignature sig;
  for (std::size_t k = 0; k < kMinHashSlots; ++k)
    sig.slots[k] = seed * 1'000'003 + k * 7 + 1;
  return sig;
}

void copy_band(const MinHashSignature& from, std::size_t from_band, MinHashSignature& to,
               std::size_t to_band) {
  for (std::size_t r = 0; r < kLshRowsPerBand; ++r)
    to.slots[to_band * kLshRowsPerBand + r] = from.slots[from_band * kLshRowsPerBand + r];
}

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

TEST(CandidatePairsTest, ExactHashGroupGivesStarPairsWithStructuralOne) {
  const std::vector<Fingerprint> fps{fragment(7, 1, 0, 10), fragment(2, 1, 20, 30),
                                     fragment(7, 2, 0, 10), fragment(7, 3, 0, 10)};
  const std::vector<MinHashSignature> sigs{signature(1), signature(2), signature(1), signature(1)};
  const auto pairs = collect_candidate_pairs(fps, sigs, {}, {});
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(FragmentPair(pairs[0].a, pairs[0].b), FragmentPair(0, 2));
  EXPECT_EQ(FragmentPair(pairs[1].a, pairs[1].b), FragmentPair(0, 3));
  for (const CandidatePair& pair : pairs) {
    EXPECT_EQ(pair.structural, 1.0);
    EXPECT_EQ(pair.token_jaccard, 1.0);
    EXPECT_EQ(pair.embedding_cos, 0.0);
    EXPECT_EQ(pair.gate_node_count, 50u);
    EXPECT_EQ(pair.fused_threshold, kFusedThreshold);
    EXPECT_EQ(pair.lsh_only_min_jaccard, kLshOnlyMinJaccard);
  }
}

TEST(CandidatePairsTest, SourcesMergeIntoOneSortedSet) {
  // 0 and 1 share a hash and are also an LSH pair; 2-3 is LSH only; 1-4 comes from embeddings
  // twice (given reversed), once with a NaN that must lose.
  const std::vector<Fingerprint> fps{fragment(1, 1, 0, 10, 30), fragment(1, 2, 0, 10, 60),
                                     fragment(2, 3, 0, 10), fragment(3, 4, 0, 10),
                                     fragment(4, 5, 0, 10)};
  MinHashSignature half = signature(2);
  for (std::size_t k = 0; k < 64; ++k)
    half.slots[k] = signature(3).slots[k];
  const std::vector<MinHashSignature> sigs{signature(1), signature(1), signature(2), half,
                                           signature(4)};
  const std::vector<FragmentPair> lsh{{0, 1}, {2, 3}};
  const std::vector<embedding::EmbeddingNeighbourPair> emb{
      {4, 1, 0.85}, {1, 4, std::nan("")}, {4, 1, 0.95}, {1, 4, 0.9}};
  const auto pairs = collect_candidate_pairs(fps, sigs, lsh, emb);
  ASSERT_EQ(pairs.size(), 3u);

  EXPECT_EQ(pairs[0].a, 0u);
  EXPECT_EQ(pairs[0].b, 1u);
  EXPECT_EQ(pairs[0].structural, 1.0);
  EXPECT_EQ(pairs[0].min_node_count, 30u);
  EXPECT_EQ(pairs[0].max_node_count, 60u);
  EXPECT_EQ(pairs[0].gate_node_count, 30u);

  EXPECT_EQ(pairs[1].a, 1u);
  EXPECT_EQ(pairs[1].b, 4u);
  EXPECT_EQ(pairs[1].structural, 0.0);
  EXPECT_EQ(pairs[1].embedding_cos, 0.95);

  EXPECT_EQ(pairs[2].a, 2u);
  EXPECT_EQ(pairs[2].b, 3u);
  EXPECT_EQ(pairs[2].structural, 0.0);
  EXPECT_EQ(pairs[2].token_jaccard, 0.5);
}

TEST(CandidatePairsTest, OverlappingFragmentsOfOneFilePairOnlyThroughEqualHashes) {
  struct Case {
    std::string name;
    std::uint8_t second_hash;
    std::uint32_t second_file;
    std::uint64_t second_start;
    bool paired;
  };
  const std::vector<Case> cases{
      {"nested, different hashes", 2, 1, 5, false},
      {"nested, equal hashes", 1, 1, 5, true},
      {"touching ranges in one file", 2, 1, 100, true},
      {"same range in another file", 2, 2, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Fingerprint> fps{
        fragment(1, 1, 0, 100),
        fragment(c.second_hash, c.second_file, c.second_start, c.second_start + 50)};
    const std::vector<MinHashSignature> sigs{signature(1), signature(1)};
    const std::vector<FragmentPair> lsh{{0, 1}};
    const std::vector<embedding::EmbeddingNeighbourPair> emb{{0, 1, 0.99}};
    EXPECT_EQ(collect_candidate_pairs(fps, sigs, lsh, emb).size(), c.paired ? 1u : 0u);
  }
}

TEST(CandidatePairsTest, IndexBeyondTheFragmentsIsSkippedWithoutStructuralSupport) {
  const std::vector<Fingerprint> fps{fragment(1, 1, 0, 10)};
  const std::vector<FragmentPair> lsh{{0, 3}};
  EXPECT_TRUE(collect_candidate_pairs(fps, {}, lsh, {}).empty());
  const auto record = candidate_pair_record({0, 3}, 1.0, fps, {}, {});
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->min_node_count, 0u);
  EXPECT_EQ(record->max_node_count, 50u);
  EXPECT_EQ(record->token_jaccard, 0.0);
}

// One function copied into a.ts, b.tsx and c.tsx: the star of the equal-hash group (and of the
// LSH bucket) must not be centred on the TypeScript copy when only same-language pairs count,
// or the two TSX copies never pair.
TEST(CandidatePairsTest, SameLanguageStarsSurviveACentreOfAnotherLanguage) {
  const std::vector<Fingerprint> fps{fragment(9, 1, 0, 100), fragment(9, 2, 0, 100),
                                     fragment(9, 3, 0, 100)};
  const FileTable languages = testing::files_in_languages(
      {{1, lang::LanguageId::TypeScript}, {2, lang::LanguageId::Tsx}, {3, lang::LanguageId::Tsx}});
  const std::vector<MinHashSignature> sigs{signature(5), signature(5), signature(5)};
  const auto classes = language_star_classes(fps, languages);

  const auto lsh = lsh_band_pairs(sigs, classes);
  EXPECT_EQ(lsh, (std::vector<FragmentPair>{{1, 2}}));

  const auto kept = keep_same_language_pairs(collect_candidate_pairs(fps, sigs, lsh, {}, classes),
                                             fps, languages);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(FragmentPair(kept[0].a, kept[0].b), FragmentPair(1, 2));
  EXPECT_EQ(kept[0].structural, 1.0);

  EXPECT_EQ(filter_and_close_pairs(kept), (std::vector<Component>{{1, 2}}));

  // Comparing across languages: one star over all three copies, and the TypeScript copy joins.
  const auto across = add_cross_language_candidates(
      collect_candidate_pairs(fps, sigs, lsh_band_pairs(sigs), {}), fps, sigs, languages);
  EXPECT_EQ(filter_and_close_pairs(across), (std::vector<Component>{{0, 1, 2}}));
}

TEST(CandidatePairsTest, FragmentsWithoutALanguageJoinNoStar) {
  const std::vector<Fingerprint> fps{fragment(9, 1, 0, 10), fragment(9, 2, 0, 10),
                                     fragment(9, 3, 0, 10), fragment(9, 3, 20, 30)};
  const FileTable languages =
      testing::files_in_languages({{2, lang::LanguageId::Rust}, {3, lang::LanguageId::Rust}});
  EXPECT_EQ(language_star_classes(fps, languages),
            (std::vector<std::uint32_t>{kNoStarClass, 0, 0, 0}));
  EXPECT_EQ(language_star_classes(fps, {}), (std::vector<std::uint32_t>(4, kNoStarClass)));
  const auto pairs =
      collect_candidate_pairs(fps, {}, {}, {}, language_star_classes(fps, languages));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(FragmentPair(pairs[0].a, pairs[0].b), FragmentPair(1, 2));
  EXPECT_EQ(FragmentPair(pairs[1].a, pairs[1].b), FragmentPair(1, 3));
}

TEST(SameLanguageTest, ComparesLanguageNamesExactly) {
  const std::vector<Fingerprint> fps{fragment(1, 1, 0, 1), fragment(1, 2, 0, 1),
                                     fragment(1, 3, 0, 1), fragment(1, 4, 0, 1)};
  const FileTable languages = testing::files_in_languages({{1, lang::LanguageId::JavaScript},
                                                           {2, lang::LanguageId::JavaScript},
                                                           {3, lang::LanguageId::Tsx}});
  EXPECT_TRUE(same_language(0, 1, fps, languages));
  EXPECT_FALSE(same_language(0, 2, fps, languages));
  EXPECT_FALSE(same_language(0, 3, fps, languages)); // no entry for file 4
  EXPECT_FALSE(same_language(0, 9, fps, languages));
  EXPECT_FALSE(same_language(0, 1, fps, {}));
}

enum class Outcome { Survived, BelowFused, LshJaccard, LshNodeCount, SizeMismatch };

CandidatePair lsh_pair(double jaccard, std::uint64_t min_nodes, std::uint64_t max_nodes,
                       std::uint64_t gate) {
  CandidatePair pair;
  pair.a = 0;
  pair.b = 1;
  pair.min_node_count = min_nodes;
  pair.max_node_count = max_nodes;
  pair.gate_node_count = gate;
  pair.token_jaccard = jaccard;
  return pair;
}

TEST(SurvivalFilterTest, EachPairIsCountedUnderTheFirstReasonThatDropsIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    CandidatePair pair;
    Outcome outcome;
  };
  std::vector<Case> cases{
      {"structural anchor ignores sizes and tokens",
       [] {
         auto p = lsh_pair(0.0, 1, 1000, 1);
         p.structural = 1.0;
         return p;
       }(),
       Outcome::Survived},
      {"gate 39", lsh_pair(0.92, 50, 50, 39), Outcome::LshNodeCount},
      {"gate 40", lsh_pair(0.92, 50, 50, 40), Outcome::Survived},
      {"jaccard 0.88", lsh_pair(0.88, 50, 50, 40), Outcome::LshJaccard},
      {"41 > 4 x 10", lsh_pair(0.95, 10, 41, 10), Outcome::SizeMismatch},
      {"40 = 4 x 10 goes on to the gates", lsh_pair(0.95, 10, 40, 10), Outcome::LshNodeCount},
      {"huge sizes are not compared",
       lsh_pair(0.95, std::uint64_t{1} << 62, std::numeric_limits<std::uint64_t>::max(),
                std::uint64_t{1} << 62),
       Outcome::Survived},
      {"NaN signals count as 0",
       [&] {
         auto p = lsh_pair(nan, 50, 50, 50);
         p.structural = nan;
         p.embedding_cos = nan;
         return p;
       }(),
       Outcome::BelowFused},
      {"infinite structural counts as 0",
       [&] {
         auto p = lsh_pair(0.0, 50, 50, 50);
         p.structural = inf;
         return p;
       }(),
       Outcome::BelowFused},
      {"cross-language thresholds",
       [] {
         auto p = lsh_pair(0.2, 50, 50, 50);
         p.fused_threshold = 0.1;
         p.lsh_only_min_jaccard = 0.1;
         return p;
       }(),
       Outcome::Survived},
      {"embedding support skips the LSH-only gates",
       [] {
         auto p = lsh_pair(0.0, 10, 10, 10);
         p.embedding_cos = 0.9;
         return p;
       }(),
       Outcome::Survived},
      {"embedding support still checks sizes",
       [] {
         auto p = lsh_pair(0.0, 10, 41, 10);
         p.embedding_cos = 0.9;
         return p;
       }(),
       Outcome::SizeMismatch},
  };

  std::vector<CandidatePair> all;
  PairSurvivalCounts expected_total;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    all.push_back(c.pair);
    const SurvivingPairs result = filter_surviving_pairs(std::vector<CandidatePair>{c.pair});
    PairSurvivalCounts expected;
    expected.total = 1;
    auto bump = [&](std::uint64_t PairSurvivalCounts::*field) {
      expected.*field = 1;
      expected_total.*field += 1;
    };
    switch (c.outcome) {
    case Outcome::Survived:
      bump(&PairSurvivalCounts::survived);
      break;
    case Outcome::BelowFused:
      bump(&PairSurvivalCounts::dropped_below_fused);
      break;
    case Outcome::LshJaccard:
      bump(&PairSurvivalCounts::dropped_lsh_only_jaccard);
      break;
    case Outcome::LshNodeCount:
      bump(&PairSurvivalCounts::dropped_lsh_only_node_count);
      break;
    case Outcome::SizeMismatch:
      bump(&PairSurvivalCounts::dropped_size_mismatch);
      break;
    }
    EXPECT_EQ(result.counts, expected);
    EXPECT_EQ(result.pairs.size(), c.outcome == Outcome::Survived ? 1u : 0u);
  }

  const log::ScopedCapture capture;
  const SurvivingPairs together = filter_surviving_pairs(all);
  expected_total.total = cases.size();
  EXPECT_EQ(together.counts, expected_total);
  const auto& n = together.counts;
  EXPECT_EQ(n.survived + n.dropped_below_fused + n.dropped_lsh_only_jaccard +
                n.dropped_lsh_only_node_count + n.dropped_size_mismatch,
            n.total);

  // The event carries the same counts, in this order.
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].target, "kovrix_core::pair");
  EXPECT_EQ(events[0].message, "pair survival outcome");
  const std::vector<std::pair<std::string, std::uint64_t>> expected_fields{
      {"total", n.total},
      {"survived", n.survived},
      {"dropped_below_fused", n.dropped_below_fused},
      {"dropped_lsh_only_jaccard", n.dropped_lsh_only_jaccard},
      {"dropped_lsh_only_node_count", n.dropped_lsh_only_node_count},
      {"dropped_size_mismatch", n.dropped_size_mismatch}};
  ASSERT_EQ(events[0].fields.size(), expected_fields.size());
  for (std::size_t i = 0; i < expected_fields.size(); ++i) {
    EXPECT_EQ(events[0].fields[i].name, expected_fields[i].first);
    EXPECT_EQ(std::get<std::uint64_t>(events[0].fields[i].value.storage()),
              expected_fields[i].second);
  }
}

TEST(SurvivalFilterTest, NoPairsGiveZeroCounts) {
  const log::ScopedCapture capture;
  const SurvivingPairs result = filter_surviving_pairs({});
  EXPECT_EQ(capture.events().size(), 1u); // the outcome is logged for an empty input too
  EXPECT_EQ(result.counts, PairSurvivalCounts{});
  EXPECT_TRUE(result.pairs.empty());
}

TEST(SizeRatioTest, TheSurvivalFilterAndTheClusterPartsApplyOneExactGate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t k62 = std::uint64_t{1} << 62;
  struct Case {
    std::string name;
    std::uint64_t smaller;
    std::uint64_t larger;
    bool within;   // the gate, and so the survival filter, keeps the pair
    bool one_part; // the cluster keeps the two sizes in one part
  };
  const std::vector<Case> cases{
      {"two empty fragments", 0, 0, true, true},
      {"an empty fragment beside a node", 0, 1, false, false},
      {"exactly four times", 1, 4, true, true},
      {"just over four times", 1, 5, false, false},
      {"the ceiling of a quarter decides", 3, 12, true, true},
      {"one past four times a size the ratio does not divide", 3, 13, false, false},
      {"four times the size is the largest value but three", k62 - 1, kMax - 3, true, true},
      {"one past it", k62 - 1, kMax - 2, false, false},
      {"four times the size is past the largest value", k62, kMax, true, true},
      {"equal sizes the product would overflow", k62, k62, true, true},
      {"the largest sizes", kMax, kMax, true, true},
      {"one node beside the largest size", 1, kMax, false, false},
      {"sizes given the wrong way round never mismatch", 100, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(within_size_ratio(c.smaller, c.larger), c.within);
    // A pair without structural support whose other gates all pass.
    const SurvivingPairs survival =
        filter_surviving_pairs(std::vector<CandidatePair>{lsh_pair(1.0, c.smaller, c.larger, 40)});
    EXPECT_EQ(survival.counts.dropped_size_mismatch, c.within ? 0u : 1u);
    EXPECT_EQ(survival.counts.survived, c.within ? 1u : 0u);
    const std::vector<std::uint64_t> sizes{c.smaller, c.larger};
    const std::vector<std::uint64_t> ones{1, 1};
    EXPECT_EQ(size_parts(sizes, ones).size(), c.one_part ? 1u : 2u) << "by nodes";
    EXPECT_EQ(size_parts(ones, sizes).size(), c.one_part ? 1u : 2u) << "by bytes";
  }
}

/// Canonical signatures agreeing with `base` in exactly `equal` slots.
MinHashSignature agreeing_in(const MinHashSignature& base, std::size_t equal) {
  MinHashSignature sig = signature(77);
  for (std::size_t k = 0; k < equal; ++k)
    sig.slots[k] = base.slots[k];
  return sig;
}

TEST(CrossLanguageTest, AddsPairsOfDifferentLanguagesFromThirteenEqualSlots) {
  const std::vector<Fingerprint> fps{fragment(1, 1, 0, 10, 50), fragment(2, 2, 0, 10, 20)};
  const FileTable languages =
      testing::files_in_languages({{1, lang::LanguageId::Python}, {2, lang::LanguageId::Rust}});
  struct Case {
    std::size_t equal_slots;
    bool added;
  };
  for (const Case c : {Case{13, true}, Case{12, false}}) {
    SCOPED_TRACE(c.equal_slots);
    const std::vector<MinHashSignature> canonical{signature(1),
                                                  agreeing_in(signature(1), c.equal_slots)};
    const auto pairs = add_cross_language_candidates({}, fps, canonical, languages);
    ASSERT_EQ(pairs.size(), c.added ? 1u : 0u);
    if (!c.added)
      continue;
    EXPECT_EQ(pairs[0].a, 0u);
    EXPECT_EQ(pairs[0].b, 1u);
    EXPECT_EQ(pairs[0].token_jaccard, 0.1015625);
    EXPECT_EQ(pairs[0].min_node_count, 20u);
    EXPECT_EQ(pairs[0].max_node_count, 50u);
    EXPECT_EQ(pairs[0].gate_node_count, 40u);
    EXPECT_EQ(pairs[0].fused_threshold, 0.1);
    EXPECT_EQ(pairs[0].lsh_only_min_jaccard, 0.1);
    EXPECT_EQ(pairs[0].structural, 0.0);
  }
}

TEST(CrossLanguageTest, SameLanguageFragmentsAreNeverAddedButUnknownOnesPairWithAll) {
  const std::vector<Fingerprint> fps{fragment(1, 1, 0, 10), fragment(2, 1, 20, 30),
                                     fragment(3, 9, 0, 10), fragment(4, 9, 20, 30)};
  const FileTable languages = testing::files_in_languages({{1, lang::LanguageId::Python}});
  const std::vector<MinHashSignature> canonical(4, signature(3));
  const auto pairs = add_cross_language_candidates({}, fps, canonical, languages);
  std::vector<FragmentPair> keys;
  for (const auto& pair : pairs)
    keys.emplace_back(pair.a, pair.b);
  EXPECT_EQ(keys, (std::vector<FragmentPair>{{0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
}

TEST(CrossLanguageTest, GivenPairsAreSortedInAndRethresholdedNotRescored) {
  const std::vector<Fingerprint> fps{fragment(1, 1, 0, 10, 20), fragment(1, 2, 0, 10, 20),
                                     fragment(2, 2, 20, 30, 20), fragment(3, 3, 0, 10, 20)};
  const FileTable languages = testing::files_in_languages(
      {{1, lang::LanguageId::Python}, {2, lang::LanguageId::Rust}, {3, lang::LanguageId::Rust}});
  CandidatePair banded = lsh_pair(0.3, 20, 20, 20);
  banded.a = 2;
  banded.b = 3; // same language: keeps its thresholds
  CandidatePair structural = lsh_pair(1.0, 20, 20, 20);
  structural.structural = 1.0; // different languages but with a structural anchor
  CandidatePair lsh_cross = lsh_pair(0.25, 20, 20, 20);
  lsh_cross.a = 0;
  lsh_cross.b = 2;
  CandidatePair nan_cross = lsh_pair(0.25, 20, 20, 20);
  nan_cross.a = 0;
  nan_cross.b = 3;
  nan_cross.structural = std::nan("");
  const std::vector<MinHashSignature> canonical(4, signature(3));

  const auto pairs = add_cross_language_candidates({banded, structural, lsh_cross, nan_cross}, fps,
                                                   canonical, languages);
  // Only (1, 2) and (1, 3) were missing; both are rust, so nothing is added.
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(FragmentPair(pairs[0].a, pairs[0].b), FragmentPair(0, 1));
  EXPECT_EQ(pairs[0].fused_threshold, kFusedThreshold);
  EXPECT_EQ(pairs[0].gate_node_count, 20u);
  EXPECT_EQ(FragmentPair(pairs[1].a, pairs[1].b), FragmentPair(0, 2));
  EXPECT_EQ(pairs[1].token_jaccard, 0.25);
  EXPECT_EQ(pairs[1].fused_threshold, 0.1);
  EXPECT_EQ(pairs[1].lsh_only_min_jaccard, 0.1);
  EXPECT_EQ(pairs[1].gate_node_count, 40u);
  EXPECT_EQ(FragmentPair(pairs[2].a, pairs[2].b), FragmentPair(0, 3));
  EXPECT_EQ(pairs[2].fused_threshold, kFusedThreshold); // NaN structural is left alone
  EXPECT_EQ(FragmentPair(pairs[3].a, pairs[3].b), FragmentPair(2, 3));
  EXPECT_EQ(pairs[3].fused_threshold, kFusedThreshold);
  EXPECT_EQ(pairs[3].gate_node_count, 20u);
}

TEST(CrossLanguageTest, SizeMismatchStillDropsAnAddedPair) {
  const std::vector<Fingerprint> fps{fragment(1, 1, 0, 10, 10), fragment(2, 2, 0, 10, 41)};
  const FileTable languages =
      testing::files_in_languages({{1, lang::LanguageId::Python}, {2, lang::LanguageId::Rust}});
  const std::vector<MinHashSignature> canonical{signature(1), agreeing_in(signature(1), 64)};
  const auto pairs = add_cross_language_candidates({}, fps, canonical, languages);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(filter_surviving_pairs(pairs).counts.dropped_size_mismatch, 1u);
}

TEST(CrossLanguageTest, OneFragmentOrNoneAddsNothing) {
  const std::vector<Fingerprint> one{fragment(1, 1, 0, 10)};
  const std::vector<MinHashSignature> canonical{signature(1)};
  EXPECT_TRUE(add_cross_language_candidates({}, one, canonical, {}).empty());
  EXPECT_TRUE(add_cross_language_candidates({}, {}, {}, {}).empty());
}

} // namespace
} // namespace kovrix::core

namespace kovrix::core {
namespace {

/// The fragments, trees and signatures of a few parsed files, as an analysis run holds them.
struct ParsedRun {
  std::vector<Fingerprint> fragments;
  std::vector<MinHashSignature> signatures;
  FileTable files;
};

ParsedRun parse_run(const std::vector<std::pair<std::string, std::string>>& files) {
  ParsedRun run;
  for (const auto& [path, source] : files) {
    const std::uint32_t id = run.files.add(path);
    const lang::LanguageProfile* support = lang::language_support_for_path(path);
    EXPECT_NE(support, nullptr);
    auto tree = support->parse(source, id);
    EXPECT_TRUE(tree.has_value());
    auto fingerprints = fingerprint_tree(tree->root(), /*min_nodes=*/10, support->name);
    run.fragments.insert(run.fragments.end(), fingerprints.begin(), fingerprints.end());
    run.files.analyse(id, support->id);
    run.files.install(
        id, {.bytes = source, .root = std::move(*tree), .fingerprints = std::move(fingerprints)});
  }
  for (const Fingerprint& fp : run.fragments)
    run.signatures.push_back(fingerprint_signature(
        fp, run.files.tree(fp.file_id), lang::profile(*run.files.language(fp.file_id)).name));
  return run;
}

std::set<std::uint32_t> files_of(const RankedCluster& cluster) {
  std::set<std::uint32_t> files;
  for (const Fingerprint& member : cluster.members)
    files.insert(member.file_id);
  return files;
}

std::vector<RankedCluster> clusters_of(const ParsedRun& run, std::vector<Component> components,
                                       std::span<const MinHashSignature> signatures) {
  const EmbeddingsByFragment no_embeddings;
  RankedClusterIter iter(std::move(components), run.fragments, signatures, no_embeddings);
  std::vector<RankedCluster> clusters;
  while (auto cluster = iter.next())
    clusters.push_back(std::move(*cluster));
  return rank_clusters(std::move(clusters));
}

TEST(CandidatePairsTest, FunctionCopiedIntoOneTsAndTwoTsxFiles) {
  const std::string body = "function total(items: number[]): number {\n"
                           "  let sum = 0;\n"
                           "  for (const item of items) {\n"
                           "    if (item > 0) {\n"
                           "      sum += item * 2;\n"
                           "    }\n"
                           "  }\n"
                           "  return sum;\n"
                           "}\n";
  const ParsedRun run = parse_run({{"a.ts", body}, {"b.tsx", body}, {"c.tsx", body}});
  ASSERT_FALSE(run.fragments.empty());

  // Same language only: the TSX copies cluster together, the TypeScript copy stays out.
  const auto classes = language_star_classes(run.fragments, run.files);
  const auto same = keep_same_language_pairs(
      collect_candidate_pairs(run.fragments, run.signatures,
                              lsh_band_pairs(run.signatures, classes), {}, classes),
      run.fragments, run.files);
  const auto separate = clusters_of(run, filter_and_close_pairs(same), run.signatures);
  ASSERT_FALSE(separate.empty());
  EXPECT_EQ(files_of(separate.front()), (std::set<std::uint32_t>{1, 2}));
  for (const RankedCluster& cluster : separate)
    EXPECT_FALSE(files_of(cluster).contains(0));

  // Across languages: the TypeScript copy joins the top cluster.
  const auto canonical = canonical_signatures(run.fragments, run.files);
  const auto across = add_cross_language_candidates(
      collect_candidate_pairs(run.fragments, run.signatures, lsh_band_pairs(run.signatures), {}),
      run.fragments, canonical, run.files);
  const auto joined = clusters_of(run, filter_and_close_pairs(across), canonical);
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(files_of(joined.front()), (std::set<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(joined.front().structural, 1.0);
}

TEST(CrossLanguageTest, FragmentWithoutLanguageOrTreeGetsItsUniqueSignature) {
  const ParsedRun run = parse_run({{"a.py", "def f(x):\n    return [x + 1 for x in range(10)]\n"}});
  ASSERT_FALSE(run.fragments.empty());
  const Fingerprint& fp = run.fragments.front();
  // A tree without a language: the session never leaves a file so, but the signature must not
  // lean on that.
  FileTable tree_only;
  tree_only.add("a.py");
  tree_only.install(0, {.bytes = std::string(*run.files.bytes(0)),
                        .root = run.files.content(0)->root,
                        .fingerprints = {}});
  // A language without a tree: a discovered file that was never read.
  const FileTable language_only = testing::files_in_languages({{0, lang::LanguageId::Python}});
  EXPECT_EQ(canonical_signatures(run.fragments, tree_only).front(), unique_signature(fp));
  EXPECT_EQ(canonical_signatures(run.fragments, language_only).front(), unique_signature(fp));
  EXPECT_EQ(canonical_signatures(run.fragments, {}).front(), unique_signature(fp));
  EXPECT_NE(canonical_signatures(run.fragments, run.files).front(), unique_signature(fp));
}

// The plain computations, kept as the reference for the sorted-list versions: one map from the
// BLAKE3 digest of a band's rows to its signature indices, and maps keyed by pair.
void reference_stars(const std::vector<std::uint64_t>& members,
                     std::span<const std::uint32_t> classes, std::vector<FragmentPair>& out) {
  std::map<std::uint32_t, std::uint64_t> centres;
  for (const std::uint64_t m : members) {
    const std::uint32_t cls =
        classes.empty() ? 0 : (m < classes.size() ? classes[m] : kNoStarClass);
    if (cls == kNoStarClass)
      continue;
    const auto [centre, added] = centres.try_emplace(cls, m);
    if (!added && centre->second != m)
      out.emplace_back(centre->second, m);
  }
}

std::vector<FragmentPair> reference_band_pairs(std::span<const MinHashSignature> sigs,
                                               std::span<const std::uint32_t> classes) {
  std::map<std::array<std::uint8_t, 32>, std::vector<std::uint64_t>> buckets;
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    for (std::size_t band = 0; band < kLshBands; ++band) {
      std::array<std::uint8_t, 32> rows{};
      for (std::size_t r = 0; r < kLshRowsPerBand; ++r)
        for (std::size_t byte = 0; byte < 8; ++byte)
          rows[r * 8 + byte] = static_cast<std::uint8_t>(
              sigs[i].slots[band * kLshRowsPerBand + r] >> (8 * byte));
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

std::vector<CandidatePair>
reference_candidates(std::span<const Fingerprint> fps, std::span<const MinHashSignature> sigs,
                     std::span<const FragmentPair> lsh,
                     std::span<const embedding::EmbeddingNeighbourPair> neighbours,
                     std::span<const std::uint32_t> classes) {
  std::map<FragmentPair, double> structural;
  std::map<FragmentPair, double> cosines;
  std::map<FingerprintHash, std::vector<std::uint64_t>> groups;
  for (std::size_t i = 0; i < fps.size(); ++i)
    groups[fps[i].hash].push_back(i);
  std::vector<FragmentPair> stars;
  for (const auto& [hash, members] : groups)
    if (members.size() >= 2)
      reference_stars(members, classes, stars);
  for (const auto& key : stars)
    structural[key] = 1.0;
  const auto ordered = [](std::uint64_t x, std::uint64_t y) {
    return x <= y ? FragmentPair{x, y} : FragmentPair{y, x};
  };
  for (const auto& [x, y] : lsh)
    if (x != y)
      structural.try_emplace(ordered(x, y), 0.0);
  for (const auto& pair : neighbours) {
    if (pair.lower == pair.higher)
      continue;
    const auto key = ordered(pair.lower, pair.higher);
    structural.try_emplace(key, 0.0);
    auto [slot, inserted] = cosines.try_emplace(key, pair.similarity);
    if (!inserted)
      slot->second = std::fmax(slot->second, pair.similarity);
  }
  std::vector<CandidatePair> out;
  for (const auto& [key, value] : structural)
    if (auto record = candidate_pair_record(key, value, fps, sigs, cosines))
      out.push_back(*record);
  return out;
}

/// Families of near-copies: each copy keeps some bands of its original, some moved to other band
/// numbers, and repeats a band of its own now and then.
std::vector<MinHashSignature> signature_families(std::uint32_t seed, std::size_t count) {
  std::mt19937_64 rng(seed);
  std::vector<MinHashSignature> sigs(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (auto& slot : sigs[i].slots)
      slot = rng() % 64 == 0 ? 0 : rng();
    if (i % 5 == 0)
      continue;
    const MinHashSignature& original = sigs[i - i % 5];
    for (std::size_t n = rng() % 4; n > 0; --n)
      copy_band(original, rng() % kLshBands, sigs[i], rng() % kLshBands);
    if (rng() % 3 == 0)
      copy_band(sigs[i], 1, sigs[i], 2);
  }
  return sigs;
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
    const auto [known, inserted] =
        seen.try_emplace(static_cast<std::uint32_t>(pairing::lsh_band_mix(y)), y);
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

// Files 0..49 analysed in three languages, every fourth one skipped; the rest have none.
FileTable mixed_languages() {
  FileTable files;
  for (std::uint32_t file = 0; file < 50; file += file % 4 == 3 ? 2U : 1U)
    testing::analyse_file(files, file,
                          file % 3 == 0
                              ? lang::LanguageId::Python
                              : (file % 3 == 1 ? lang::LanguageId::Rust : lang::LanguageId::Go));
  return files;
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
    pairing::BandPairPieces pieces;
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

TEST(CandidatePairsTest, AgreesWithTheMapBasedMerge) {
  const auto sigs = signature_families(/*seed=*/5, 300);
  std::mt19937_64 rng(3);
  std::vector<Fingerprint> fps;
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    fps.push_back(fragment(static_cast<std::uint8_t>(rng() % 40), static_cast<std::uint32_t>(i / 6),
                           (i % 6) * 10, (i % 6) * 10 + 15 + rng() % 10, 10 + rng() % 90));
    // Hashes alike in their first eight bytes but not beyond are different hashes.
    if (rng() % 3 == 0)
      fps.back().hash[20] = 1;
  }
  auto lsh = lsh_band_pairs(sigs);
  // Given pairs reversed, repeated and of an index with itself or beyond the fragments.
  lsh.push_back({lsh.front().second, lsh.front().first});
  lsh.push_back(lsh.back());
  lsh.push_back({4, 4});
  lsh.push_back({5, 900});
  std::vector<embedding::EmbeddingNeighbourPair> neighbours;
  for (int n = 0; n < 400; ++n) {
    const double cosines[] = {0.2, 0.9, -0.0, 0.0, std::nan(""), 1.0};
    neighbours.push_back({rng() % 320, rng() % 320, cosines[rng() % 6]});
  }
  std::vector<std::uint32_t> classes(fps.size());
  for (std::size_t i = 0; i < classes.size(); ++i)
    classes[i] = i % 11 == 0 ? kNoStarClass : static_cast<std::uint32_t>(i % 2);
  // Ranges of one key each put a range bound at every key of every list.
  for (const auto& [star_classes, per_range] :
       {std::pair{std::vector<std::uint32_t>{}, kCandidateKeysPerRange},
        std::pair{classes, kCandidateKeysPerRange}, std::pair{classes, std::size_t{7}},
        std::pair{classes, std::size_t{1}}}) {
    SCOPED_TRACE(per_range);
    const auto expected = reference_candidates(fps, sigs, lsh, neighbours, star_classes);
    const auto actual =
        collect_candidate_pairs(fps, sigs, lsh, neighbours, star_classes, per_range);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
      SCOPED_TRACE(i);
      // Compared field by field as bits: a NaN cosine must stay NaN, and -0.0 stay -0.0.
      EXPECT_EQ(std::tie(actual[i].a, actual[i].b, actual[i].min_node_count,
                         actual[i].max_node_count, actual[i].structural, actual[i].token_jaccard),
                std::tie(expected[i].a, expected[i].b, expected[i].min_node_count,
                         expected[i].max_node_count, expected[i].structural,
                         expected[i].token_jaccard));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(actual[i].embedding_cos),
                std::bit_cast<std::uint64_t>(expected[i].embedding_cos));
    }
  }

  // The same-language filter keeps exactly the pairs `same_language` accepts; files 0..49 have
  // three languages (one spelled alike by two files), the rest none.
  const FileTable languages = mixed_languages();
  auto candidates = collect_candidate_pairs(fps, sigs, lsh, neighbours);
  candidates.push_back(candidates.front());
  candidates.back().b = 5000; // beyond the fragments
  std::vector<CandidatePair> expected;
  for (const CandidatePair& pair : candidates)
    if (same_language(pair.a, pair.b, fps, languages))
      expected.push_back(pair);
  ASSERT_GT(expected.size(), 10u);
  ASSERT_LT(expected.size(), candidates.size() - 10);
  const auto kept = keep_same_language_pairs(candidates, fps, languages);
  ASSERT_EQ(kept.size(), expected.size());
  for (std::size_t i = 0; i < kept.size(); ++i)
    EXPECT_EQ(std::tie(kept[i].a, kept[i].b), std::tie(expected[i].a, expected[i].b));
  EXPECT_TRUE(keep_same_language_pairs(candidates, fps, {}).empty());
}

// Enough fragments that the equal-hash groups are sorted and read in slices on several threads:
// the stars must still be those of grouping by the whole hash, in index order.
TEST(CandidatePairsTest, LargeRunGivesTheStarsOfTheMapBasedMerge) {
  constexpr std::size_t kFragments = 200'000;
  std::mt19937_64 rng(11);
  std::vector<FingerprintHash> pool(kFragments / 3);
  for (FingerprintHash& hash : pool) {
    for (auto& byte : hash)
      byte = static_cast<std::uint8_t>(rng());
  }
  // Some hashes share their first eight bytes with another.
  for (std::size_t i = 1; i < pool.size(); i += 97)
    std::copy_n(pool[i - 1].begin(), 8, pool[i].begin());
  std::vector<Fingerprint> fps;
  fps.reserve(kFragments);
  std::vector<std::uint32_t> classes;
  for (std::size_t i = 0; i < kFragments; ++i) {
    fps.push_back(fragment(0, static_cast<std::uint32_t>(i), 0, 10));
    fps.back().hash = pool[rng() % pool.size()];
    classes.push_back(i % 13 == 0 ? kNoStarClass : static_cast<std::uint32_t>(i % 3));
  }
  for (const auto& star_classes : {std::vector<std::uint32_t>{}, classes}) {
    const auto expected = reference_candidates(fps, {}, {}, {}, star_classes);
    const auto actual = collect_candidate_pairs(fps, {}, {}, {}, star_classes);
    ASSERT_GT(expected.size(), kFragments / 4);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
      ASSERT_EQ(std::tie(actual[i].a, actual[i].b), std::tie(expected[i].a, expected[i].b)) << i;
  }
}

// Judging each candidate as it is made must keep exactly the survivors, in order, and the counts
// of collecting all candidates, dropping other languages and filtering the rest.
TEST(SurvivingSameLanguagePairsTest, AgreesWithFilteringTheWholeCandidateList) {
  const auto sigs = signature_families(/*seed=*/7, 300);
  std::mt19937_64 rng(9);
  std::vector<Fingerprint> fps;
  for (std::size_t i = 0; i < sigs.size(); ++i)
    fps.push_back(fragment(static_cast<std::uint8_t>(rng() % 60), static_cast<std::uint32_t>(i / 6),
                           (i % 6) * 10, (i % 6) * 10 + 15 + rng() % 10, 10 + rng() % 90));
  const FileTable languages = mixed_languages();
  const auto classes = language_star_classes(fps, languages);
  std::vector<embedding::EmbeddingNeighbourPair> neighbours;
  for (int n = 0; n < 400; ++n) {
    const double cosines[] = {0.2, 0.9, -0.0, 0.0, std::nan(""), 1.0};
    neighbours.push_back({rng() % 320, rng() % 320, cosines[rng() % 6]});
  }
  // As the band search gives them, and given reversed, repeated, paired with itself or with an
  // index beyond the fragments.
  const auto banded = lsh_band_pairs(sigs, classes);
  auto messy = banded;
  messy.push_back({messy.front().second, messy.front().first});
  messy.push_back(messy.back());
  messy.push_back({4, 4});
  messy.push_back({5, 900});

  for (const auto& [lsh, per_range] :
       {std::pair{banded, kCandidateKeysPerRange}, std::pair{messy, kCandidateKeysPerRange},
        std::pair{banded, std::size_t{7}}, std::pair{messy, std::size_t{1}}}) {
    SCOPED_TRACE(lsh.size());
    SCOPED_TRACE(per_range);
    const SurvivingPairs expected = filter_surviving_pairs(keep_same_language_pairs(
        collect_candidate_pairs(fps, sigs, lsh, neighbours, classes), fps, languages));
    ASSERT_GT(expected.counts.survived, 5u);
    ASSERT_LT(expected.counts.survived, expected.counts.total - 5);

    const log::ScopedCapture capture;
    const SurvivingPairs actual =
        surviving_same_language_pairs(fps, sigs, lsh, neighbours, classes, languages, per_range);
    EXPECT_TRUE(capture.events().empty()); // the caller logs the counts when it chooses
    EXPECT_EQ(actual.counts, expected.counts);
    ASSERT_EQ(actual.pairs.size(), expected.pairs.size());
    for (std::size_t i = 0; i < actual.pairs.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::tie(actual.pairs[i].a, actual.pairs[i].b, actual.pairs[i].structural,
                         actual.pairs[i].token_jaccard),
                std::tie(expected.pairs[i].a, expected.pairs[i].b, expected.pairs[i].structural,
                         expected.pairs[i].token_jaccard));
      EXPECT_EQ(std::bit_cast<std::uint64_t>(actual.pairs[i].embedding_cos),
                std::bit_cast<std::uint64_t>(expected.pairs[i].embedding_cos));
    }
    // Keeping only the keys keeps the same survivors in the same order, and the same counts.
    const SurvivingKeys keys =
        surviving_same_language_keys(fps, sigs, lsh, neighbours, classes, languages, per_range);
    EXPECT_EQ(keys.counts, expected.counts);
    std::vector<FragmentPair> expected_keys;
    for (const CandidatePair& pair : expected.pairs)
      expected_keys.emplace_back(pair.a, pair.b);
    EXPECT_EQ(keys.pairs, expected_keys);
  }
  // Without any language, nothing is judged at all.
  EXPECT_EQ(surviving_same_language_pairs(fps, sigs, banded, neighbours, {}, {}).counts,
            PairSurvivalCounts{});
}

// Rows are compared side by side in blocks: with many rows, every pair is still added once and
// the list comes out in (a, b) order, a given pair among them.
TEST(CrossLanguageTest, ManyRowsAddEachPairOnceInOrder) {
  const FileTable languages = mixed_languages();
  std::mt19937_64 rng(13);
  std::vector<Fingerprint> fps;
  std::vector<MinHashSignature> canonical;
  for (std::uint32_t i = 0; i < 240; ++i) {
    fps.push_back(fragment(1, i / 4, (i % 4) * 10, (i % 4) * 10 + 5));
    canonical.push_back(signature(1000 + i));
    const MinHashSignature base = signature(i % 5);
    std::copy_n(base.slots.begin(), rng() % 24, canonical.back().slots.begin());
  }
  const auto classes = language_star_classes(fps, languages);
  std::vector<FragmentPair> expected;
  for (std::size_t i = 0; i < fps.size(); ++i)
    for (std::size_t j = i + 1; j < fps.size(); ++j)
      if ((classes[i] == kNoStarClass || classes[i] != classes[j]) &&
          signature_jaccard(canonical[i], canonical[j]) >= kCrossLanguageMinJaccard)
        expected.emplace_back(i, j);
  ASSERT_GT(expected.size(), 500u);
  CandidatePair given;
  given.a = expected[expected.size() / 2].first;
  given.b = expected[expected.size() / 2].second;
  given.structural = 1.0;
  const auto pairs = add_cross_language_candidates({given}, fps, canonical, languages);
  std::vector<FragmentPair> keys;
  for (const CandidatePair& pair : pairs)
    keys.emplace_back(pair.a, pair.b);
  EXPECT_EQ(keys, expected);
}

TEST(FingerprintSignaturesTest, AgreesWithSigningEachFragment) {
  // Two files whose fragments interleave, a file without a language and one without a tree.
  const auto* python = lang::language_support_by_name("python");
  const auto* rust = lang::language_support_by_name("rust");
  ASSERT_NE(python, nullptr);
  ASSERT_NE(rust, nullptr);
  const std::string py_source = "import os\n@d\ndef f(a, b):\n    \"\"\"Doc.\"\"\"\n"
                                "    return [g(x, a) for x in range(b)]\n";
  const std::string rs_source = "fn f(a: u32) -> u32 {\n    use std::io;\n    let c = a * 2;\n"
                                "    if c > 3 { return c; }\n    c\n}\n";
  const auto py = python->parse(py_source, 1);
  const auto rs = rust->parse(rs_source, 2);
  ASSERT_TRUE(py && rs);
  const auto py_fps = fingerprint_tree(py->root(), 1, "python");
  const auto rs_fps = fingerprint_tree(rs->root(), 1, "rust");
  std::vector<Fingerprint> fragments;
  for (std::size_t i = 0; i < std::max(py_fps.size(), rs_fps.size()); ++i) {
    if (i < py_fps.size())
      fragments.push_back(py_fps[i]);
    if (i < rs_fps.size()) {
      fragments.push_back(rs_fps[i]);
      Fingerprint elsewhere = rs_fps[i];
      elsewhere.file_id = 3; // same tree, no language
      fragments.push_back(elsewhere);
      elsewhere.file_id = 4; // no tree
      fragments.push_back(elsewhere);
    }
  }
  // The session's way for files 1, 2 and 4 (read and parsed, or never read); file 3 holds a
  // tree but has no language, which the signers must handle all the same.
  FileTable files;
  testing::install_file(files, 1, lang::LanguageId::Python, py_source, *py);
  testing::install_file(files, 2, lang::LanguageId::Rust, rs_source, *rs);
  files.add("c");
  files.install(3, {.bytes = rs_source, .root = *rs, .fingerprints = {}});
  testing::analyse_file(files, 4, lang::LanguageId::Rust);
  ASSERT_TRUE(files.tree(3) && !files.language(3)); // the case file 3 stands for
  const auto plain = fingerprint_signatures(fragments, files);
  const auto canonical = canonical_signatures(fragments, files);
  ASSERT_EQ(plain.size(), fragments.size());
  ASSERT_EQ(canonical.size(), fragments.size());
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    SCOPED_TRACE(i);
    const Fingerprint& fp = fragments[i];
    const auto root = files.tree(fp.file_id);
    const auto language = files.language(fp.file_id);
    const auto name =
        language ? std::optional<std::string_view>(lang::profile(*language).name) : std::nullopt;
    EXPECT_EQ(plain[i], fingerprint_signature(fp, root, name));
    EXPECT_EQ(canonical[i], root && name ? canonical_signature(fp, root, name)
                                         : unique_signature(fp));
  }
}

// Two Python functions whose bodies share most of their fragments.
constexpr std::string_view kTwoListFunctions = "def f(a, b):\n    c = [g(x, a) for x in range(b)]\n"
                                               "    return c + [g(y, b) for y in range(a)]\n\n"
                                               "def h(a, b):\n    c = [g(x, a) for x in range(b)]\n"
                                               "    return c\n";

TEST(RunSignaturesTest, HoldsOnlyTheSignaturesThatAreNotUniqueAndPairsAsThePlainList) {
  // A parsed file twice (equal signatures that are held), its fragments in two files without a
  // tree (equal unique signatures) and once in a file without a language.
  const auto* python = lang::language_support_by_name("python");
  ASSERT_NE(python, nullptr);
  const std::string source(kTwoListFunctions);
  const auto tree = python->parse(source, 1);
  ASSERT_TRUE(tree);
  const auto prints = fingerprint_tree(tree->root(), 1, "python");
  const std::vector<Fingerprint> fragments = testing::copies_in_files(prints, {1U, 2U, 3U, 4U, 5U});
  FileTable files;
  testing::install_file(files, 1, lang::LanguageId::Python, source, *tree);
  testing::install_file(files, 2, lang::LanguageId::Python, source, *tree);
  testing::analyse_file(files, 3, lang::LanguageId::Python);
  testing::analyse_file(files, 4, lang::LanguageId::Python);
  files.add("e");
  files.install(5, {.bytes = source, .root = *tree, .fingerprints = {}});
  ASSERT_TRUE(!files.tree(3) && files.tree(5) && !files.language(5));

  const auto plain = fingerprint_signatures(fragments, files);
  const RunSignatures run = compact_fingerprint_signatures(fragments, files);
  ASSERT_EQ(run.size(), fragments.size());
  // One memo over the whole sweep: its first fragment changes from run to run of pairs.
  FirstSignatureMemo memo;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(run.at(i), plain[i]);
    EXPECT_EQ(run.is_unique(i), plain[i] == unique_signature(fragments[i]));
    EXPECT_EQ(is_unique_signature(plain[i], fragments[i]), run.is_unique(i));
    for (std::size_t j = 0; j < fragments.size(); j += 7) {
      EXPECT_EQ(run.jaccard(i, j), signature_jaccard(plain[i], plain[j]));
      EXPECT_EQ(run.jaccard(i, j, memo), signature_jaccard(plain[i], plain[j]));
    }
  }
  // The tree-less files hold nothing, the others something.
  EXPECT_LE(run.kept_count(), 3 * prints.size());
  EXPECT_GT(run.kept_count(), 0U);

  const auto classes = language_star_classes(fragments, files);
  for (const std::size_t per_pass : {kLshBandEntriesPerPass, std::size_t{7}}) {
    for (const auto& star_classes : {std::vector<std::uint32_t>{}, classes}) {
      SCOPED_TRACE(per_pass);
      const auto banded = lsh_band_pairs_of_run(run, star_classes, per_pass);
      ASSERT_EQ(banded, lsh_band_pairs(plain, star_classes, per_pass));
      EXPECT_EQ(collect_candidate_pairs(fragments, run, banded, {}, star_classes),
                collect_candidate_pairs(fragments, plain, banded, {}, star_classes));
    }
  }
  // The tree-less copies of a held fragment pair through their equal unique signatures.
  const auto banded = lsh_band_pairs_of_run(run, classes);
  std::size_t held = 0;
  while (held < prints.size() && run.is_unique(held))
    ++held;
  ASSERT_LT(held, prints.size());
  const FragmentPair copies{2 * prints.size() + held, 3 * prints.size() + held};
  bool found = false;
  for (std::size_t i = 0; i < banded.size(); ++i)
    found = found || banded[i] == copies;
  EXPECT_TRUE(found);

  const auto components =
      filter_and_close_pairs(collect_candidate_pairs(fragments, run, banded, {}));
  ASSERT_FALSE(components.empty());
  const EmbeddingsByFragment no_embeddings;
  RankedClusterIter from_run(components, fragments, run, no_embeddings, &files);
  RankedClusterIter from_plain(components, fragments, plain, no_embeddings, &files);
  for (;;) {
    auto x = from_run.next();
    auto y = from_plain.next();
    ASSERT_EQ(x.has_value(), y.has_value());
    if (!x)
      break;
    EXPECT_EQ(*x, *y);
  }
}

TEST(RunSignaturesTest, ReadsStoredSignaturesOnlyForTheFragmentsTheyWereMadeOf) {
  // A file installed with the signatures of its fingerprints is read, not signed again; a run of
  // other fragments of it (another order or another minimum size), a file installed without
  // signatures, or a wider code than stored is signed for the run. Every way gives the same
  // signatures.
  const auto* python = lang::language_support_by_name("python");
  ASSERT_NE(python, nullptr);
  const std::string source(kTwoListFunctions);
  const auto tree = python->parse(source, 0);
  ASSERT_TRUE(tree);
  const auto prints = fingerprint_tree(tree->root(), 1, "python");
  std::vector<Fingerprint> reversed(prints.rbegin(), prints.rend());
  const auto larger = fingerprint_tree(tree->root(), 5, "python");
  ASSERT_NE(larger.size(), prints.size());
  struct Case {
    std::string_view name;
    bool stored;
    std::vector<Fingerprint> run;
    std::size_t min_code_width;
    std::size_t signed_files;
  };
  const Case cases[] = {
      {"stored, same fragments", true, prints, 1, 0},
      {"stored, same count in another order", true, reversed, 1, 1},
      {"stored, other fragments", true, larger, 1, 1},
      {"stored, wider codes asked for", true, prints, 8, 1},
      {"none stored", false, prints, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileTable files;
    files.add("a.py");
    files.analyse(0, lang::LanguageId::Python);
    files.install(0, {.bytes = source, .root = *tree, .fingerprints = prints},
                  c.stored ? sign_file_fragments(tree->root(), "python", prints) : FileSignatures{});
    const RunSignatures run = compact_fingerprint_signatures(c.run, files, c.min_code_width);
    EXPECT_EQ(run.signed_file_count(), c.signed_files);
    const auto plain = fingerprint_signatures(c.run, files);
    ASSERT_EQ(run.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      ASSERT_EQ(run.at(i), plain[i]) << i;
      ASSERT_EQ(run.is_unique(i), is_unique_signature(plain[i], c.run[i])) << i;
    }
    EXPECT_EQ(lsh_band_pairs_of_run(run), lsh_band_pairs(plain));
  }
}

TEST(RunSignaturesTest, EveryCodeWidthReadsBackExactly) {
  // Hundreds of functions built from different statement shapes, coded in each width.
  const auto* python = lang::language_support_by_name("python");
  ASSERT_NE(python, nullptr);
  const std::array<std::string_view, 8> shapes = {
      "    a = b + c\n",  "    if a:\n        b()\n",           "    return [x for x in a]\n",
      "    a[b] = c.d\n", "    while a < b:\n        a += 1\n", "    f(a, b, *c)\n",
      "    a = {b: c}\n", "    with a as b:\n        pass\n"};
  std::string source;
  std::mt19937 random(7);
  for (int k = 0; k < 400; ++k) {
    source += "def f" + std::to_string(k) + "(a, b, c):\n";
    for (int line = 0; line < 6; ++line)
      source += shapes[random() % shapes.size()];
  }
  const auto tree = python->parse(source, 0);
  ASSERT_TRUE(tree);
  const auto fragments = fingerprint_tree(tree->root(), 8, "python");
  FileTable files;
  testing::install_file(files, 0, lang::LanguageId::Python, source, *tree);
  const auto plain = fingerprint_signatures(fragments, files);
  const auto banded = lsh_band_pairs(plain);
  ASSERT_FALSE(banded.empty());
  for (const std::size_t width : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
    SCOPED_TRACE(width);
    const RunSignatures run = compact_fingerprint_signatures(fragments, files, width);
    ASSERT_EQ(run.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      ASSERT_EQ(run.at(i), plain[i]) << i;
      const std::size_t j = (i * 7919) % plain.size();
      ASSERT_EQ(run.jaccard(i, j), signature_jaccard(plain[i], plain[j])) << i << " " << j;
    }
    EXPECT_EQ(lsh_band_pairs_of_run(run), banded);
  }
}

} // namespace
} // namespace kovrix::core
