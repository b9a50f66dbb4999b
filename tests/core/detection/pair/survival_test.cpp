// The survival filter: its gates, its counts and its log event, and the survivors of a run
// judged as their keys are made.
#include "core/detection/pair/survival.h"

#include "core/base/log.h"
#include "core/detection/cluster.h"
#include "core/detection/pair.h"
#include "tests/core/detection/pair/pair_fixture.h"
#include "tests/support/fingerprint_builder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kovrix::core::pairing {
namespace {

using fixture::lsh_pair;
using fixture::mixed_languages;
using fixture::signature_families;
using testing::fragment;

// Each value stands for one field of PairSurvivalCounts, so a case names the single counter it
// must raise.
enum class Outcome { Survived, BelowFused, LshJaccard, LshNodeCount, SizeMismatch };

// Each case goes through the filter alone, where the counts must be one in total and one under its
// outcome, and then all cases go through together, where the counts must add up. Several cases
// fail more than one gate, so they also pin the order in which the gates are asked.
TEST(SurvivalFilterTest, EachPairIsCountedUnderTheFirstReasonThatDropsIt) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    CandidatePair pair;
    Outcome outcome;
  };
  // The arguments of lsh_pair are the token Jaccard, the smaller and larger node count, and the
  // node count that the gate reads. Sizes are asked about before the LSH-only gates: 41 nodes
  // beside 10 is a size mismatch although a gate count of 10 is also under 40, whereas at 40
  // beside 10 the node gate drops the pair.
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
         // Taken as it is, infinity would beat any finite threshold; counted as 0 it leaves this
         // pair with no support at all.
         auto p = lsh_pair(0.0, 50, 50, 50);
         p.structural = inf;
         return p;
       }(),
       Outcome::BelowFused},
      {"cross-language thresholds",
       [] {
         // The thresholds travel in the pair itself. A Jaccard of 0.2 is far below the 0.88
         // refused above, yet it passes here because the pair brings 0.1 for both.
         auto p = lsh_pair(0.2, 50, 50, 50);
         p.fused_threshold = 0.1;
         p.lsh_only_min_jaccard = 0.1;
         return p;
       }(),
       Outcome::Survived},
      {"embedding support skips the LSH-only gates",
       [] {
         // With a Jaccard of 0 and 10 nodes this pair would fail both LSH-only gates; the cosine
         // of 0.9 means it does not rest on LSH alone, so neither is asked.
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
    // A pointer to member lets each arm of the switch name one counter, which is set to 1 for the
    // lone pair and raised by 1 in the running total.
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

  // Opened after the loop, because each single-pair call above logs an event of its own and
  // exactly one is expected here.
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

// The rule is that the larger size is at most four times the smaller, and each row checks the bare
// gate, the survival filter and the cluster parts against it. Worked with the ceiling of a
// quarter, 12 gives 3 and fits beside 3, while 13 gives 4 and does not.
TEST(SizeRatioTest, TheSurvivalFilterAndTheClusterPartsApplyOneExactGate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 2^62 is the smallest size whose fourfold no longer fits in 64 bits: multiplied out it wraps to
  // 0, and a plain product would then call every larger size a mismatch.
  constexpr std::uint64_t k62 = std::uint64_t{1} << 62;
  struct Case {
    std::string name;
    std::uint64_t smaller;
    std::uint64_t larger;
    bool within;   // the gate, and so the survival filter, keeps the pair
    bool one_part; // the cluster keeps the two sizes in one part
  };
  // In the last row the gate takes the order of its arguments as given and sees 1 within four
  // times 100, but the cluster still parts the two sizes. A caller of the gate must therefore pass
  // the smaller size first.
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
    // One list varies while the other holds equal ones, so a split can come only from the measure
    // under test, first the node counts and then the bytes.
    const std::vector<std::uint64_t> sizes{c.smaller, c.larger};
    const std::vector<std::uint64_t> ones{1, 1};
    EXPECT_EQ(size_parts(sizes, ones).size(), c.one_part ? 1u : 2u) << "by nodes";
    EXPECT_EQ(size_parts(ones, sizes).size(), c.one_part ? 1u : 2u) << "by bytes";
  }
}

// Judging each candidate as it is made must keep exactly the survivors, in order, and the counts
// of collecting all candidates, dropping other languages and filtering the rest.
TEST(SurvivingSameLanguagePairsTest, AgreesWithFilteringTheWholeCandidateList) {
  const auto sigs = signature_families(/*seed=*/7, 300);
  std::mt19937_64 rng(9);
  std::vector<Fingerprint> fps;
  // Six fragments share a file, starting 10 apart and 15 to 24 long, so neighbours overlap: the
  // first covers 0 to at least 15 and the second starts at 10. Drawing hashes from 60 values makes
  // equal-hash groups common.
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

  // Seven keys or a single key per range put range bounds in the middle of the candidates, and the
  // survivors must not depend on where those bounds fall.
  for (const auto& [lsh, per_range] :
       {std::pair{banded, kCandidateKeysPerRange}, std::pair{messy, kCandidateKeysPerRange},
        std::pair{banded, std::size_t{7}}, std::pair{messy, std::size_t{1}}}) {
    SCOPED_TRACE(lsh.size());
    SCOPED_TRACE(per_range);
    // The long way round serves as the reference: make the candidates, drop those of other
    // languages, then filter. The counts therefore cover same-language pairs only.
    const SurvivingPairs expected = filter_surviving_pairs(keep_same_language_pairs(
        collect_candidate_pairs(fps, sigs, lsh, neighbours, classes), fps, languages));
    // More than five pairs must survive and more than five must be dropped, or the agreement would
    // prove little.
    ASSERT_GT(expected.counts.survived, 5u);
    ASSERT_LT(expected.counts.survived, expected.counts.total - 5);

    // Opened after the reference is made, since filter_surviving_pairs logs an event itself and
    // would spoil the check for silence.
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
      // Compared as bits because NaN equals nothing, not even itself, and -0.0 would pass for 0.0.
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

} // namespace
} // namespace kovrix::core::pairing
