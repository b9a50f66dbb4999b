/*
 * Checks how groups of similar code fragments are thinned, measured, weighed and split into ranked
 * clusters. The cases climb from small helpers (hash id, cosine, keeper choice, size split) to the
 * iterator that joins them: a component of fragment indexes is thinned to one keeper per
 * overlapping family, split by size, and handed out as clusters of two or more members. Component
 * entries index the fragment list, and signatures and embeddings are looked up by the same index,
 * so these must stay in step. The larger tests compare the iterator with a fresh one per
 * component, with sums taken pair by pair, and with a second form of the signatures.
 */
#include "core/detection/cluster.h"

#include "core/base/log.h"
#include "core/lang/language.h"
#include "tests/support/ast_builder.h"
#include "tests/support/file_table_builder.h"
#include "tests/support/fingerprint_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace kovrix::core {
namespace {

using testing::fragment;

TEST(ShortHexIdTest, FirstEightBytesHighNibbleFirst) {
  FingerprintHash hash{};
  // The ninth byte, 0x55, must not show up in the id. Bytes such as 0x01 and 0x0e check that a
  // leading zero digit is kept, so eight bytes give sixteen characters.
  const std::uint8_t head[] = {0x01, 0xab, 0x00, 0xff, 0x10, 0x0e, 0x7c, 0x99, 0x55};
  std::copy(std::begin(head), std::end(head), hash.begin());
  EXPECT_EQ(short_hex_id(hash), "01ab00ff100e7c99");
}

TEST(CosineTest, SinglePrecisionClampedToUnitInterval) {
  struct Case {
    std::string name;
    std::vector<float> x;
    std::vector<float> y;
    double expected;
  };
  // An opposite pair would give -1 and is raised to 0. The tiny vector points the same way as its
  // partner, so a plain cosine would be 1, but its length is treated as zero. In the last case the
  // dot product stops at two elements (1) while the longer vector keeps its full norm, sqrt(1 +
  // 25), giving about 0.196; the expected value goes through a float distance to match the single
  // precision rounding.
  const std::vector<Case> cases{
      {"parallel", {3, 4}, {6, 8}, 1.0},
      {"orthogonal", {1, 0}, {0, 2}, 0.0},
      {"opposite is clamped", {1, 0}, {-1, 0}, 0.0},
      {"zero vector", {0, 0}, {1, 0}, 0.0},
      {"tiny vector counts as zero", {1e-8f, 0}, {1, 0}, 0.0},
      {"shorter length decides",
       {1, 0},
       {1, 0, 5},
       1.0 - static_cast<double>(1.0f - 1.0f / std::sqrt(26.0f))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(cosine_similarity(c.x, c.y), c.expected);
  }
}

// Fragments of one file that overlap form a family, and the longest stands for it, whatever the
// hashes. Overlap chains: [0, 60), [50, 200) and [190, 210) are one family through the middle
// range, so index 1 with its 150 bytes is all that is left. Ranges are half-open, so [0, 10) and
// [10, 20) do not overlap.
TEST(ClusterMembersTest, KeepsTheLongestRangeOfEachOverlappingFamily) {
  struct Case {
    std::string name;
    std::vector<Fingerprint> fps;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases{
      {"all nested in one file", {fragment(1, 1, 0, 100), fragment(1, 1, 10, 50)}, {0}},
      {"two files are both kept", {fragment(1, 1, 0, 100), fragment(1, 2, 10, 50)}, {0, 1}},
      {"window over part of a subtree", {fragment(1, 1, 10, 40), fragment(1, 1, 0, 60)}, {1}},
      {"a longer later overlap takes over",
       {fragment(1, 1, 0, 60), fragment(1, 1, 50, 200), fragment(1, 1, 190, 210)},
       {1}},
      {"equal ranges keep the lower index", {fragment(1, 1, 0, 10), fragment(2, 1, 0, 10)}, {0}},
      {"touching ranges are separate", {fragment(1, 1, 0, 10), fragment(1, 1, 10, 20)}, {0, 1}},
      {"out of range index ignored", {fragment(1, 1, 0, 10)}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> component;
    for (std::uint64_t i = 0; i < c.fps.size(); ++i)
      component.push_back(i);
    // Index 42 lies past the end of the fragment list in all these cases, so each one also checks
    // that such an index is dropped rather than read.
    component.push_back(42);
    EXPECT_EQ(cluster_members(c.fps, component), c.expected);
  }
}

// Within a family, a fragment whose hash also occurs in another file of the component beats a
// longer one without such a partner; length decides among those that have one, or when none has.
TEST(ClusterMembersTest, PrefersAMemberWithAnExactCopyInAnotherFile) {
  struct Case {
    std::string name;
    std::vector<Fingerprint> fps;
    std::vector<std::uint64_t> expected;
  };
  // In the first case file 2 holds a 300-byte fragment and, inside it, a 100-byte one with the
  // hash seen in file 1, so index 2 wins over index 1. In the second, hashes 1 and 2 both occur in
  // both files, and the 120-byte copies (1 and 4) beat the 100-byte ones. In the last, index 1
  // overlaps index 2 and loses to it, 10 bytes against 65, as its repeat is in the same file.
  const std::vector<Case> cases{
      // A function copied into b (hash 1) whose class (hash 3) is only loosely similar.
      {"the copy, not its container",
       {fragment(1, 1, 0, 100), fragment(3, 2, 0, 300), fragment(1, 2, 50, 150)},
       {0, 2}},
      {"the longest of several exact copies",
       {fragment(1, 1, 0, 100), fragment(2, 1, 0, 120), fragment(9, 2, 0, 400),
        fragment(1, 2, 10, 110), fragment(2, 2, 10, 130)},
       {1, 4}},
      {"no exact copy in the family: the longest",
       {fragment(1, 1, 0, 100), fragment(4, 2, 0, 300), fragment(5, 2, 50, 150)},
       {0, 1}},
      // Hash 6 repeats only inside file 1: that is no copy in another file.
      {"a repeat in the same file is no partner",
       {fragment(6, 1, 0, 10), fragment(6, 1, 20, 30), fragment(7, 1, 15, 80),
        fragment(8, 2, 0, 70)},
       {0, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint64_t> component;
    for (std::uint64_t i = 0; i < c.fps.size(); ++i)
      component.push_back(i);
    EXPECT_EQ(cluster_members(c.fps, component), c.expected);
  }
}

TEST(RankedClusterTest, WeightFollowsSizeNodesAndSpan) {
  const std::vector<Fingerprint> members{fragment(2, 1, 0, 100, 30), fragment(1, 2, 0, 100, 45)};
  struct Case {
    std::string name;
    double structural;
    double embedding_cos;
    std::vector<Fingerprint> members;
    double weight;
  };
  // The plain weight is 30 * log2(1 + 200): 30 nodes, and a span summed over both members. A low
  // structural score with a high embedding score divides the nodes by ten, 30 to 3, and never
  // below one, so 5 nodes count as 1. A NaN embedding keeps the full node count. The range 9 to 3
  // runs backwards and must count as zero bytes, since an unsigned difference would wrap to a huge
  // span; log2(1 + 0) then makes the weight 0.
  const std::vector<Case> cases{
      {"plain", 1.0, 0.0, members, 229.53155073536786},
      {"semantic-only divides nodes by ten", 0.05, 0.95, members, 3 * std::log2(201.0)},
      {"small semantic-only counts one node",
       0.05,
       0.95,
       {fragment(1, 1, 0, 100, 5), fragment(1, 2, 0, 100, 5)},
       std::log2(201.0)},
      {"NaN embedding is not semantic-only", 0.05, std::nan(""), members, 229.53155073536786},
      {"empty ranges", 1.0, 0.0, {fragment(1, 1, 5, 5), fragment(1, 2, 9, 3)}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RankedCluster cluster =
        RankedCluster::create(c.members, c.structural, 0.5, c.embedding_cos);
    EXPECT_DOUBLE_EQ(cluster.weight, c.weight);
  }

  // A new cluster starts with content agreement 1 and the other content signals at zero or false;
  // these values stand until content evidence is attached. Members keep the order they were given
  // in, even though the id comes from the smallest hash. An empty member list is accepted too.
  const RankedCluster cluster = RankedCluster::create(members, 1.0, 0.5, 0.0);
  EXPECT_EQ(cluster.id, "0100000000000000"); // the smaller hash, not the first member
  EXPECT_EQ(cluster.members, members);
  EXPECT_EQ(cluster.content_agreement, 1.0);
  EXPECT_EQ(cluster.content_rename_consistency, 0.0);
  EXPECT_FALSE(cluster.content_substance_varies);
  EXPECT_EQ(RankedCluster::create({}, 0, 0, 0).id, "0000000000000000");
}

TEST(RankedClusterTest, TheWidestSpansAddWithoutWrapping) {
  // Two copies each spanning the widest range an offset holds: the sum needs 33 bits.
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  const std::vector<Fingerprint> members{fragment(1, 1, 0, max, 1), fragment(1, 2, 0, max, 1)};
  // With one node the weight is log2(1 + 2 * (2^32 - 1)) = log2(2^33 - 1), just under 33. A sum
  // kept in 32 bits would wrap and come out near 32, far outside the tolerance.
  EXPECT_NEAR(RankedCluster::create(members, 1.0, 0, 0).weight, 33.0, 1e-6);
}

TEST(RankedClusterIterTest, SignalsAreMeansOverMemberPairs) {
  // Four members in four files, three sharing a hash: 3 of 6 pairs equal.
  const std::vector<Fingerprint> fps{fragment(1, 1, 0, 10), fragment(1, 2, 0, 10),
                                     fragment(1, 3, 0, 10), fragment(2, 4, 0, 10)};
  MinHashSignature same;
  MinHashSignature other = same;
  // Changing 32 slots lowers the agreement with the other signatures to 0.75, which means a
  // signature has 128 slots.
  for (std::size_t k = 0; k < 32; ++k)
    other.slots[k] = 99;
  const std::vector<MinHashSignature> sigs{same, same, same, other};
  // Fragment 3 has no embedding, so its three pairs are left out of the embedding mean instead of
  // counting as zero. Of the remaining pairs, 0 and 1 are parallel and the other two orthogonal,
  // hence 1/3.
  const EmbeddingsByFragment embeddings{{0, {1, 0}}, {1, {1, 0}}, {2, {0, 1}}};

  RankedClusterIter iter({{0, 1, 2, 3}}, fps, sigs, embeddings);
  const auto cluster = iter.next();
  ASSERT_TRUE(cluster.has_value());
  EXPECT_DOUBLE_EQ(cluster->structural, 0.5);
  EXPECT_DOUBLE_EQ(cluster->token_jaccard, (3 * 1.0 + 3 * 0.75) / 6);
  EXPECT_DOUBLE_EQ(cluster->embedding_cos, 1.0 / 3); // only the three pairs among 0, 1, 2
  EXPECT_FALSE(iter.next().has_value());
}

// A file body of six statements of 100 bytes, [0, 100) to [500, 600), ten nodes each.
testing::AstSketch six_statements() {
  std::vector<testing::AstSketch> statements;
  for (std::uint64_t i = 0; i < 6; ++i) {
    std::vector<testing::AstSketch> leaves;
    // Nine leaves and the statement node itself make up the ten nodes. The leaves are five bytes
    // long and ten apart, so they stay inside their statement.
    for (std::uint64_t k = 0; k < 9; ++k)
      leaves.push_back(testing::ast_node("__ident__", 100 * i + 10 * k, 100 * i + 10 * k + 5));
    statements.push_back(testing::ast_node("statement", 100 * i, 100 * i + 100, std::move(leaves)));
  }
  // The tail makes the file node reach to 700, so a region covering all six statements matches the
  // block's range and not the whole file's.
  return testing::ast_node("__file__", 0, 700,
                           {testing::ast_node("block", 0, 600, std::move(statements)),
                            testing::ast_node("tail", 600, 700)});
}

TEST(RankedClusterIterTest, OccurrencesSpanTheRegionTheirFamiliesShow) {
  FileTable files;
  testing::install_tree(files, 1, lang::LanguageId::Python, six_statements());
  testing::install_tree(files, 2, lang::LanguageId::Python, six_statements());
  // Windows over statements [0, 3) and [1, 4) in both files, then [4, 6): one region per file.
  const std::vector<Fingerprint> fps{fragment(1, 1, 0, 300, 30),   fragment(2, 1, 100, 400, 30),
                                     fragment(1, 2, 0, 300, 30),   fragment(2, 2, 100, 400, 30),
                                     fragment(3, 1, 400, 600, 20), fragment(3, 2, 400, 600, 20),
                                     fragment(9, 1, 400, 600, 20)};
  const EmbeddingsByFragment no_embeddings;
  struct Case {
    std::string name;
    Component component;
    const FileTable* files;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  };
  // With trees, [0, 300) and [100, 400) join to [0, 400), and [400, 600) is added because both
  // files have it. Without trees nothing is joined: the two overlapping windows are equally long,
  // so the lower index, [0, 300), stands for them, and [400, 600) only touches [100, 400) and
  // remains a family of its own. Index 6 carries hash 9, which no other fragment has, so its range
  // is not added to the region before it.
  const std::vector<Case> cases{
      {"overlapping and adjacent windows join", {0, 1, 2, 3, 4, 5}, &files, {{0, 600}, {0, 600}}},
      {"without the trees: one fragment per family",
       {0, 1, 2, 3, 4, 5},
       nullptr,
       {{0, 300}, {0, 300}, {400, 600}, {400, 600}}},
      // [4, 6) in file 1 has no copy in file 2 here: it stays an occurrence of its own.
      {"an adjacent loose match stays apart",
       {0, 1, 2, 3, 6},
       &files,
       {{0, 400}, {0, 400}, {400, 600}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RankedClusterIter iter({c.component}, fps, {}, no_embeddings, c.files);
    const auto cluster = iter.next();
    ASSERT_TRUE(cluster.has_value());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    for (const Fingerprint& member : cluster->members)
      ranges.emplace_back(member.start_byte, member.end_byte);
    EXPECT_EQ(ranges, c.ranges);
    // The id is that of hash 1 in all three cases, so joining windows into a region does not
    // change which hash names the cluster.
    EXPECT_EQ(cluster->id, "0100000000000000");
  }

  RankedClusterIter iter({{0, 1, 2, 3, 4, 5}}, fps, {}, no_embeddings, &files);
  const auto cluster = iter.next();
  ASSERT_TRUE(cluster.has_value());
  // The block node that encloses the statements is not counted, or this would be 61.
  EXPECT_EQ(cluster->members[0].node_count, 60u); // six statements of ten nodes
  EXPECT_EQ(cluster->structural, 1.0);
}

TEST(RankedClusterIterTest, SkipsComponentsThatThinToOneMember) {
  const std::vector<Fingerprint> fps{fragment(1, 1, 0, 100), fragment(1, 1, 10, 50),
                                     fragment(1, 2, 0, 10), fragment(1, 3, 0, 10)};
  const EmbeddingsByFragment no_embeddings;
  // Fragment 1 lies inside fragment 0, so the first component is left with one member. The
  // iterator must pass over it within the same call and return the second component, not report an
  // end.
  RankedClusterIter iter({{0, 1}, {2, 3}}, fps, {}, no_embeddings);
  const auto cluster = iter.next();
  ASSERT_TRUE(cluster.has_value());
  EXPECT_EQ(cluster->members.size(), 2u);
  EXPECT_EQ(cluster->members[0].file_id, 2u);
  EXPECT_EQ(cluster->structural, 1.0);
  // Without signatures or embeddings the two means are zero; no entry is looked up for the missing
  // data.
  EXPECT_EQ(cluster->token_jaccard, 0.0);
  EXPECT_EQ(cluster->embedding_cos, 0.0);
  EXPECT_FALSE(iter.next().has_value());
}

TEST(SizePartsTest, SplitsOnlyAcrossTheSizeRatio) {
  struct Case {
    std::vector<std::uint64_t> nodes;
    std::vector<std::uint64_t> spans; // bytes; all 100 when empty
    std::vector<std::vector<std::size_t>> parts;
  };
  // A part takes its largest item and whatever is at least a quarter of it, both in nodes and in
  // bytes; the next part starts from the largest item left. So 400 keeps 100 but not 99, and 99
  // keeps 25 (3.96 times) but not 24 (4.125 times). Parts come largest first, with indexes
  // ascending inside each. In the UINT64_MAX case the smaller value is 2^62, so multiplying it by
  // four in 64 bits would wrap to 0 and wrongly split the pair.
  const std::vector<Case> cases{
      {{}, {}, {}},
      {{50, 50}, {}, {{0, 1}}},
      {{40, 160, 100}, {}, {{0, 1, 2}}}, // exactly four times: still one thing
      {{40, 161}, {}, {{1}, {0}}},       // just over
      {{282, 40, 282, 40, 282, 40}, {}, {{0, 2, 4}, {1, 3, 5}}},
      {{400, 100, 99, 25, 24}, {}, {{0, 1}, {2, 3}, {4}}}, // each part from its own largest
      {{0, 0, 1}, {}, {{2}, {0, 1}}},
      {{UINT64_MAX, UINT64_MAX / 4 + 1}, {}, {{0, 1}}},
      // Alike in nodes, not in bytes (a table of long strings and one of short ones).
      {{60, 60, 60, 60}, {8000, 1100, 7000, 1000}, {{0, 2}, {1, 3}}},
      // A span between two others keeps all three only while the extremes stay within it.
      {{60, 60, 60}, {400, 200, 100}, {{0, 1, 2}}},
      {{60, 60, 60}, {401, 200, 100}, {{0, 1}, {2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.nodes) + " " + ::testing::PrintToString(c.spans));
    // Equal spans leave the node counts alone to decide in the cases that give no spans.
    const std::vector<std::uint64_t> spans =
        c.spans.empty() ? std::vector<std::uint64_t>(c.nodes.size(), 100) : c.spans;
    EXPECT_EQ(size_parts(c.nodes, spans), c.parts);
  }
}

TEST(RankedClusterIterTest, ChainedSizesSplitIntoOneClusterPerSize) {
  // Closure joined four 280-node regions and four 40-node fragments (a copy of a piece of
  // them): two clusters, each of copies of one thing, and no occurrence lost.
  std::vector<Fingerprint> fps;
  for (std::uint32_t file = 0; file < 4; ++file)
    fps.push_back(fragment(1, file, 0, 2000, 280));
  for (std::uint32_t file = 4; file < 8; ++file)
    fps.push_back(fragment(2, file, 100, 400, 40));
  fps.push_back(fragment(3, 8, 0, 300, 60)); // chained to one region only: no pair, no cluster
  const EmbeddingsByFragment no_embeddings;
  // 280 nodes against 40 is seven times, over the limit of four, so the first component gives two
  // clusters from two successive calls. In {0, 8} the ratio is 280 / 60, about 4.7, so the split
  // leaves two single members and nothing is returned.
  RankedClusterIter iter({{0, 1, 2, 3, 4, 5, 6, 7}, {0, 8}}, fps, {}, no_embeddings);
  std::vector<std::vector<std::uint32_t>> files;
  while (const auto cluster = iter.next()) {
    files.emplace_back();
    for (const Fingerprint& member : cluster->members)
      files.back().push_back(member.file_id);
    EXPECT_EQ(cluster->structural, 1.0);
  }
  EXPECT_EQ(files, (std::vector<std::vector<std::uint32_t>>{{0, 1, 2, 3}, {4, 5, 6, 7}}));
}

TEST(RankedClusterIterTest, RestHandsOverWhatNextHasStillToGive) {
  // Two components of two clusters each, a component that thins to one member between them:
  // the rest, from any point, is the tail of the clusters one by one.
  std::vector<Fingerprint> fps;
  for (std::uint32_t file = 0; file < 4; ++file)
    fps.push_back(fragment(1, file, 0, 2000, 280));
  for (std::uint32_t file = 4; file < 8; ++file)
    fps.push_back(fragment(2, file, 100, 400, 40));
  fps.push_back(fragment(3, 8, 0, 100));
  fps.push_back(fragment(3, 8, 10, 50));
  for (std::uint32_t file = 9; file < 11; ++file)
    fps.push_back(fragment(4, file, 0, 600, 90));
  for (std::uint32_t file = 11; file < 13; ++file)
    fps.push_back(fragment(5, file, 0, 100, 10));
  // In the third component 90 nodes against 10 is nine times, so it splits in two like the first,
  // while {8, 9} is one range nested in another. That makes the four clusters expected below.
  const std::vector<Component> components{{0, 1, 2, 3, 4, 5, 6, 7}, {8, 9}, {10, 11, 12, 13}};
  const EmbeddingsByFragment no_embeddings;
  std::vector<RankedCluster> all;
  RankedClusterIter one_by_one(components, fps, {}, no_embeddings);
  while (auto cluster = one_by_one.next())
    all.push_back(std::move(*cluster));
  ASSERT_EQ(all.size(), 4u);
  // Taking one or three clusters stops between the two halves of a split component, so the waiting
  // half must be part of the rest. Taking all four must leave an empty rest.
  for (std::size_t taken = 0; taken <= all.size(); ++taken) {
    SCOPED_TRACE(taken);
    RankedClusterIter iter(components, fps, {}, no_embeddings);
    for (std::size_t k = 0; k < taken; ++k)
      ASSERT_TRUE(iter.next().has_value());
    EXPECT_EQ(iter.rest(), std::vector<RankedCluster>(
                               all.begin() + static_cast<std::ptrdiff_t>(taken), all.end()));
    // Calling rest() uses the iterator up: afterwards both ways of reading it find nothing.
    EXPECT_FALSE(iter.next().has_value());
    EXPECT_TRUE(iter.rest().empty());
  }
}

TEST(RankedClusterIterTest, SignalsAgreeWithAWalkOverEveryPairInComponentOrder) {
  // Many components of sizes from 1 to 60 (built largest first, handed out in component order)
  // of fragments in four files, some overlapping, with few distinct hashes and signature values
  // so that pairs agree often.
  std::mt19937_64 random(11);
  std::vector<Fingerprint> fps;
  std::vector<MinHashSignature> sigs;
  // Maps a range back to its fragment's index. Cluster members carry no index, so the check below
  // depends on file, start and end being unique together.
  std::map<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>, std::uint64_t> index_of;
  while (fps.size() < 400) {
    const auto file = static_cast<std::uint32_t>(1 + random() % 4);
    // There are 4 * 40 * 3 = 480 different combinations of file, start and length, and the loop
    // needs 400 of them. Asking for more than 480 fragments, or narrowing these ranges too far,
    // would make it run forever.
    const std::uint64_t start = 10 * (random() % 40);
    // Sizes stay within the ratio that splits a component into copies of one size.
    const std::uint64_t end = start + 10 * (3 + random() % 3);
    // A repeated range is dropped before anything is pushed, which keeps the fragments, the
    // signatures and the stored indexes aligned.
    if (!index_of.try_emplace({file, start, end}, fps.size()).second)
      continue;
    fps.push_back(
        fragment(static_cast<std::uint8_t>(random() % 5), file, start, end, 30 + random() % 40));
    MinHashSignature sig;
    for (auto& slot : sig.slots)
      slot = random() % 3;
    sigs.push_back(sig);
  }
  std::vector<Component> components;
  for (std::size_t c = 0; c < 5000; ++c) {
    std::set<std::uint64_t> members;
    // One component in fifty may hold up to 60 members, the others up to 8. The set redraws
    // duplicates and yields the indexes in ascending order.
    const std::size_t size = 1 + random() % (c % 50 == 0 ? 60 : 8);
    while (members.size() < size)
      members.insert(random() % fps.size());
    components.emplace_back(members.begin(), members.end());
  }
  const EmbeddingsByFragment no_embeddings;
  RankedClusterIter all(components, fps, sigs, no_embeddings);
  std::size_t built = 0;
  for (const Component& component : components) {
    // A fresh iterator over a single component gives the reference result, with no other component
    // to influence it.
    RankedClusterIter alone({component}, fps, sigs, no_embeddings);
    const auto expected = alone.next();
    // A component that gives nothing alone must be skipped by the shared iterator as well, so that
    // one is not advanced here. Advancing it would shift all later comparisons by one cluster.
    if (!expected)
      continue;
    ++built;
    const auto cluster = all.next();
    ASSERT_TRUE(cluster.has_value());
    EXPECT_EQ(*cluster, *expected);
    // Without trees each member is its keeper's own record.
    std::vector<std::uint64_t> keepers;
    for (const Fingerprint& member : cluster->members)
      keepers.push_back(index_of.at({member.file_id, member.start_byte, member.end_byte}));
    EXPECT_EQ(keepers, cluster_members(fps, component));
    // The reference means come from walking each pair of keepers once. A returned cluster has at
    // least two members, so the pair count is not zero.
    std::uint64_t pairs = 0;
    std::uint64_t equal = 0;
    double jaccard_sum = 0.0;
    for (std::size_t i = 0; i < keepers.size(); ++i) {
      for (std::size_t j = i + 1; j < keepers.size(); ++j) {
        ++pairs;
        equal += fps[keepers[i]].hash == fps[keepers[j]].hash ? 1U : 0U;
        jaccard_sum += signature_jaccard(sigs[keepers[i]], sigs[keepers[j]]);
      }
    }
    EXPECT_EQ(cluster->structural, static_cast<double>(equal) / static_cast<double>(pairs));
    // Exact comparison works because each agreement is a whole number of 128ths, and such sums are
    // exact in a double whatever the order of adding.
    EXPECT_EQ(cluster->token_jaccard, jaccard_sum / static_cast<double>(pairs));
  }
  EXPECT_FALSE(all.next().has_value());
  // Guards against the loop passing because most components gave no cluster.
  EXPECT_GT(built, 4096u);
}

TEST(RankedClusterIterTest, SignalsOfARunsTableAgreeWithThoseOfItsPlainList) {
  // One file's fragments in two parsed files (signatures held) and two files without a tree
  // (unique signatures, equal for equal hash and range): clusters mixing held and unique
  // signatures, of equal and of different ranges, built from the run's table and from the
  // signatures themselves.
  const auto* python = lang::language_support_by_name("python");
  ASSERT_NE(python, nullptr);
  const std::string source = "def f(a, b):\n    c = [g(x, a) for x in range(b)]\n"
                             "    return c + [g(y, b) for y in range(a)]\n\n"
                             "def h(a, b):\n    c = [g(x, a) for x in range(b)]\n    return c\n";
  const auto tree = python->parse(source, 1);
  ASSERT_TRUE(tree);
  const auto prints = fingerprint_tree(tree->root(), 1, "python");
  const std::size_t n = prints.size();
  ASSERT_GT(n, 3u);
  const std::vector<Fingerprint> fragments = testing::copies_in_files(prints, {1U, 2U, 3U, 4U});
  FileTable files;
  testing::install_file(files, 1, lang::LanguageId::Python, source, *tree);
  testing::install_file(files, 2, lang::LanguageId::Python, source, *tree);
  testing::analyse_file(files, 3, lang::LanguageId::Python);
  testing::analyse_file(files, 4, lang::LanguageId::Python);
  const RunSignatures run = compact_fingerprint_signatures(fragments, files);
  const std::vector<MinHashSignature> plain = fingerprint_signatures(fragments, files);
  std::vector<Component> components;
  // The fragments are laid out file by file, n to each, so m * n + k is print k in file m + 1. The
  // next print, wrapping at the end, supplies a different range; that needs n above one.
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t other = (k + 1) % n;
    // The shapes are: one print in all four files; a print in files 1 and 3 with its neighbour in
    // file 4; and two pairs from the files without trees, one of equal ranges and one of different
    // ranges.
    components.push_back({k, n + k, 2 * n + k, 3 * n + k});
    components.push_back({k, 2 * n + k, 3 * n + other});
    components.push_back({2 * n + k, 3 * n + k});
    components.push_back({2 * n + k, 3 * n + other});
    std::vector<std::uint64_t> many;
    // Adds two neighbouring prints in each of the four files: m % 4 picks the file and m / 4 the
    // print. With n = 10 and k = 9 the order is 9, 19, 29, 39, 0, 10, 20, 30, hence the sort that
    // follows.
    for (std::size_t m = 0; m < 8; ++m)
      many.push_back((m % 4) * n + (k + m / 4) % n);
    std::sort(many.begin(), many.end());
    components.push_back(many);
  }
  std::size_t held = 0;
  // Counts prints whose signature is held for file 1 but unique for file 3. Without at least one,
  // no component would mix the two kinds and the comparison would prove little.
  for (std::size_t k = 0; k < n; ++k)
    held += !run.is_unique(k) && run.is_unique(2 * n + k) ? 1U : 0U;
  ASSERT_GT(held, 0u);
  const EmbeddingsByFragment no_embeddings;
  RankedClusterIter from_run(components, fragments, run, no_embeddings);
  RankedClusterIter from_plain(components, fragments, plain, no_embeddings);
  std::size_t built = 0;
  std::size_t whole = 0;
  // The plain list sets the pace: the run's table must give an equal cluster at each step and then
  // end at the same point.
  while (auto expected = from_plain.next()) {
    const auto cluster = from_run.next();
    ASSERT_TRUE(cluster.has_value());
    EXPECT_EQ(*cluster, *expected);
    // The pair of print k in files 3 and 4 should supply one fully agreeing cluster per print,
    // which is the lower bound checked at the end.
    whole += expected->token_jaccard == 1.0 ? 1U : 0U;
    ++built;
  }
  EXPECT_FALSE(from_run.next().has_value());
  EXPECT_GT(built, 3 * n);
  EXPECT_GE(whole, n); // the equal unique signatures of files 3 and 4 agree in every slot
}

} // namespace
} // namespace kovrix::core
