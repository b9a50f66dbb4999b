/*
 * Checks how candidate pairs of code fragments are gathered, merged, filtered by language and
 * extended across languages. Equal-hash stars, LSH pairs and embedding neighbours flow into one
 * list sorted by (a, b) without repeats; that list then keeps its same-language pairs or gains
 * cross-language ones, and is closed into components. The small tests set hashes, sizes and
 * signature slots by hand, so the scores can be worked out. The large ones draw seeded random
 * input and compare with a plain map or double loop written here. Fragments are named by their
 * index, and signatures run parallel to them.
 */
#include "core/detection/pair.h"

#include "core/detection/cluster.h"
#include "core/lang/language.h"
#include "tests/core/detection/pair/pair_fixture.h"
#include "tests/support/file_table_builder.h"
#include "tests/support/fingerprint_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace kovrix::core {
namespace {

using pairing::fixture::lsh_pair;
using pairing::fixture::mixed_languages;
using pairing::fixture::parse_run;
using pairing::fixture::ParsedRun;
using pairing::fixture::reference_stars;
using pairing::fixture::signature;
using pairing::fixture::signature_families;
using testing::fragment;

// Fragments 0, 2 and 3 share hash 7. The star joins the lowest index to each other member and
// leaves out (2, 3), so a group of n gives n - 1 pairs and not n(n - 1) / 2. Closing the pairs
// later still brings all three together.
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
  // The mix takes slots 0 to 63 from signature 3 and keeps 64 to 127 from signature 2, so pair (2,
  // 3) agrees in 64 of 128 slots, a Jaccard of 0.5.
  for (std::size_t k = 0; k < 64; ++k)
    half.slots[k] = signature(3).slots[k];
  const std::vector<MinHashSignature> sigs{signature(1), signature(1), signature(2), half,
                                           signature(4)};
  const std::vector<FragmentPair> lsh{{0, 1}, {2, 3}};
  const std::vector<embedding::EmbeddingNeighbourPair> emb{
      {4, 1, 0.85}, {1, 4, std::nan("")}, {4, 1, 0.95}, {1, 4, 0.9}};
  const auto pairs = collect_candidate_pairs(fps, sigs, lsh, emb);
  ASSERT_EQ(pairs.size(), 3u);

  // The hash group gives this pair a structural score of 1, and the LSH pair for the same key must
  // neither lower it to 0 nor add a second record. The gate count is the smaller size, 30.
  EXPECT_EQ(pairs[0].a, 0u);
  EXPECT_EQ(pairs[0].b, 1u);
  EXPECT_EQ(pairs[0].structural, 1.0);
  EXPECT_EQ(pairs[0].min_node_count, 30u);
  EXPECT_EQ(pairs[0].max_node_count, 60u);
  EXPECT_EQ(pairs[0].gate_node_count, 30u);

  // Given as (4, 1) and (1, 4), the neighbour pairs fold into the one key (1, 4), and the largest
  // real cosine, 0.95, is kept.
  EXPECT_EQ(pairs[1].a, 1u);
  EXPECT_EQ(pairs[1].b, 4u);
  EXPECT_EQ(pairs[1].structural, 0.0);
  EXPECT_EQ(pairs[1].embedding_cos, 0.95);

  EXPECT_EQ(pairs[2].a, 2u);
  EXPECT_EQ(pairs[2].b, 3u);
  EXPECT_EQ(pairs[2].structural, 0.0);
  EXPECT_EQ(pairs[2].token_jaccard, 0.5);
}

// Both LSH and embeddings propose the pair in every case, so a missing pair is due to the overlap
// rule alone. Ranges are half open: 0 to 100 and 100 to 150 touch but do not overlap.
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

// Pair (0, 3) names a fragment that does not exist. From LSH it has a structural score of 0 and is
// skipped; given a score of 1, a record is still made, in which the absent fragment counts as 0
// nodes and the missing signatures as a Jaccard of 0.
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

  // With classes, the bucket's star runs only among the TSX copies and gives (1, 2). Without them
  // it would be centred on fragment 0 and give (0, 1) and (0, 2), both of which the language
  // filter drops.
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
  // The pairs (0, 1) and (0, 2) share fragment 0, so closing them yields a single component
  // although no star pair joins 1 and 2 directly.
  EXPECT_EQ(filter_and_close_pairs(across), (std::vector<Component>{{0, 1, 2}}));
}

// A class number stands for one language, here 0 for Rust, and kNoStarClass keeps a fragment out
// of every star. All four hashes are equal, so fragment 0 would be the centre if it counted;
// without it the star moves to fragment 1.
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

/// Canonical signatures agreeing with `base` in exactly `equal` slots.
MinHashSignature agreeing_in(const MinHashSignature& base, std::size_t equal) {
  // Slots from `equal` onwards must differ from `base` for the count to be exact, so the filler is
  // signature 77, which no caller passes as the base.
  MinHashSignature sig = signature(77);
  for (std::size_t k = 0; k < equal; ++k)
    sig.slots[k] = base.slots[k];
  return sig;
}

// Of 128 slots, 13 equal ones give 0.1015625, just over the threshold of 0.1, while 12 give
// 0.09375 and fall short.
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
    // The smaller fragment has 20 nodes, yet the gate count is 40, the lowest value the survival
    // filter lets through, so the node gate does not drop a pair added across languages.
    EXPECT_EQ(pairs[0].gate_node_count, 40u);
    EXPECT_EQ(pairs[0].fused_threshold, 0.1);
    EXPECT_EQ(pairs[0].lsh_only_min_jaccard, 0.1);
    EXPECT_EQ(pairs[0].structural, 0.0);
  }
}

// All signatures are equal, so language alone decides. Fragments 0 and 1 are both Python and stay
// apart; 2 and 3 have no known language and pair with the rest and with each other, even inside
// one file.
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

// The canonical signatures are all equal, so rescoring would turn each Jaccard into 1. The given
// 0.25 must stay; what changes is the thresholds and gate count of a pair between two languages
// with a structural score of 0, which here is (0, 2) alone.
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

// The pair is added on its Jaccard of 64 / 128 without regard to its sizes; the survival filter
// then refuses it, because 41 is over 4 x 10.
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

std::set<std::uint32_t> files_of(const RankedCluster& cluster) {
  std::set<std::uint32_t> files;
  for (const Fingerprint& member : cluster.members)
    files.insert(member.file_id);
  return files;
}

// Draws clusters one at a time until the iterator is empty, then ranks them, so front() is the top
// cluster for the callers. The signatures are a parameter because the run across languages passes
// the canonical ones.
std::vector<RankedCluster> clusters_of(const ParsedRun& run, std::vector<Component> components,
                                       std::span<const MinHashSignature> signatures) {
  const EmbeddingsByFragment no_embeddings;
  RankedClusterIter iter(std::move(components), run.fragments, signatures, no_embeddings);
  std::vector<RankedCluster> clusters;
  while (auto cluster = iter.next())
    clusters.push_back(std::move(*cluster));
  return rank_clusters(std::move(clusters));
}

// File ids follow the order given: 0 is a.ts, 1 and 2 are the TSX copies. Unlike the hand-made
// case above, the fragments come from real parses, and one function may give several of them,
// hence the check of every cluster and not just the first.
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
  // Candidates are gathered on the plain signatures and without classes, so stars may cross
  // languages; the canonical signatures serve to add the missing pairs and to build the clusters.
  const auto across = add_cross_language_candidates(
      collect_candidate_pairs(run.fragments, run.signatures, lsh_band_pairs(run.signatures), {}),
      run.fragments, canonical, run.files);
  const auto joined = clusters_of(run, filter_and_close_pairs(across), canonical);
  ASSERT_FALSE(joined.empty());
  EXPECT_EQ(files_of(joined.front()), (std::set<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(joined.front().structural, 1.0);
}

// The plain computation, kept as the reference for the sorted-list version: maps keyed by pair.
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
  // Stars go in first with a score of 1. The later try_emplace calls leave an existing key alone,
  // so LSH or an embedding neighbour can add a pair but never reset its score to 0.
  for (const auto& key : stars)
    structural[key] = 1.0;
  // Puts the lower index first, so that (4, 1) and (1, 4) meet under one key.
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
    // std::fmax returns the other operand when one is NaN, so a NaN gives way to any number and
    // remains only if every cosine for the key is NaN.
    auto [slot, inserted] = cosines.try_emplace(key, pair.similarity);
    if (!inserted)
      slot->second = std::fmax(slot->second, pair.similarity);
  }
  std::vector<CandidatePair> out;
  // The ordered map walks the keys in (a, b) order. No record comes back for a pair that must not
  // stand, such as an overlap within one file or an index past the fragments, when it lacks
  // structural support.
  for (const auto& [key, value] : structural)
    if (auto record = candidate_pair_record(key, value, fps, sigs, cosines))
      out.push_back(*record);
  return out;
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
  // Banded without classes, whereas the stars below are also tried with them: classes restrict
  // only the equal-hash stars, and a given LSH pair is taken whatever its classes.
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
  // Every eleventh fragment gets no class and the others alternate between two, unrelated to file
  // or hash, so an equal-hash group can split into two stars and leave some members out.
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
  // Gathered without classes, so pairs between languages are present for the filter to drop.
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
    // Each fragment has a file of its own, so the overlap rule never applies; the hash passed here
    // is replaced on the next line.
    fps.push_back(fragment(0, static_cast<std::uint32_t>(i), 0, 10));
    fps.back().hash = pool[rng() % pool.size()];
    classes.push_back(i % 13 == 0 ? kNoStarClass : static_cast<std::uint32_t>(i % 3));
  }
  for (const auto& star_classes : {std::vector<std::uint32_t>{}, classes}) {
    const auto expected = reference_candidates(fps, {}, {}, {}, star_classes);
    const auto actual = collect_candidate_pairs(fps, {}, {}, {}, star_classes);
    ASSERT_GT(expected.size(), kFragments / 4);
    ASSERT_EQ(actual.size(), expected.size());
    // An ASSERT ends the test at the first wrong pair, where an EXPECT could print a failure for
    // each of tens of thousands.
    for (std::size_t i = 0; i < actual.size(); ++i)
      ASSERT_EQ(std::tie(actual[i].a, actual[i].b), std::tie(expected[i].a, expected[i].b)) << i;
  }
}

// Rows are compared side by side in blocks: with many rows, every pair is still added once and
// the list comes out in (a, b) order, a given pair among them.
TEST(CrossLanguageTest, ManyRowsAddEachPairOnceInOrder) {
  const FileTable languages = mixed_languages();
  std::mt19937_64 rng(13);
  std::vector<Fingerprint> fps;
  std::vector<MinHashSignature> canonical;
  // Four fragments to a file give files 0 to 59, and those from 50 on have no language, so rows of
  // unknown language are among them. Ranges of 5 set 10 apart never overlap.
  for (std::uint32_t i = 0; i < 240; ++i) {
    fps.push_back(fragment(1, i / 4, (i % 4) * 10, (i % 4) * 10 + 5));
    canonical.push_back(signature(1000 + i));
    // Rows start as signatures of their own and take their first 0 to 23 slots from one of five
    // bases. Two rows on the same base agree in the shorter of their two prefixes: 20 and 15 slots
    // give 15 equal, enough for the 13 needed, while 20 and 12 do not.
    const MinHashSignature base = signature(i % 5);
    std::copy_n(base.slots.begin(), rng() % 24, canonical.back().slots.begin());
  }
  const auto classes = language_star_classes(fps, languages);
  // A double loop over i < j states the rule directly and yields (a, b) order. The separate test
  // for kNoStarClass matters when neither fragment has a language: their classes are equal, yet
  // they must pair.
  std::vector<FragmentPair> expected;
  for (std::size_t i = 0; i < fps.size(); ++i)
    for (std::size_t j = i + 1; j < fps.size(); ++j)
      if ((classes[i] == kNoStarClass || classes[i] != classes[j]) &&
          signature_jaccard(canonical[i], canonical[j]) >= kCrossLanguageMinJaccard)
        expected.emplace_back(i, j);
  ASSERT_GT(expected.size(), 500u);
  // The search would find this pair as well. Taken from the middle, it must neither appear twice
  // nor stay at the front, where it was given.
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

} // namespace
} // namespace kovrix::core
