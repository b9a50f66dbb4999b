/*
 * Tests how clusters whose occurrences overlap as shifted windows of code are recognised, merged
 * in pairs and merged across a list. The fixture installs the same synthetic tree for three files,
 * so a statement index maps to fixed byte offsets and a cluster can be written as a few statement
 * windows. The pairwise predicate is checked first, then the merged pair, then the list merge,
 * which must give the same clusters, log events and merge count as a slow reference walk. A last
 * test covers the search for the run of siblings that spans a byte range.
 */
#include "core/detection/cluster/merge.h"

#include "core/base/log.h"
#include "core/detection/cluster/region.h"
#include "tests/support/ast_builder.h"
#include "tests/support/file_table_builder.h"
#include "tests/support/fingerprint_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

namespace kovrix::core::cluster {
namespace {

using testing::ast_node;
using testing::fragment;

// A file whose body holds ten statements of 100 bytes after a 50-byte header: root [0, 1050) >
// header [0, 50), body [50, 1050) > statements [50, 150) ... [950, 1050). Each statement has
// nine leaves of 5 bytes, 10 bytes apart, so it counts 10 nodes.
testing::AstSketch ten_statements(std::uint32_t file) {
  // Built from the leaves upwards, because a node takes its children when it is made. The last
  // leaf of a statement ends 85 bytes in, so 15 bytes at its end belong to no leaf, and an offset
  // there is inside the statement but on no child boundary.
  std::vector<testing::AstSketch> statements;
  for (std::uint64_t i = 0; i < 10; ++i) {
    const std::uint64_t start = 50 + 100 * i;
    std::vector<testing::AstSketch> leaves;
    for (std::uint64_t k = 0; k < 9; ++k)
      leaves.push_back(ast_node("__ident__", start + 10 * k, start + 10 * k + 5, {}, file));
    statements.push_back(ast_node("statement", start, start + 100, std::move(leaves), file));
  }
  return ast_node("__file__", 0, 1050,
                  {ast_node("header", 0, 50, {}, file),
                   ast_node("block", 50, 1050, std::move(statements), file)},
                  file);
}

// The first byte of statement `statement` (of the file's end for 10).
std::uint64_t at(std::uint64_t statement) {
  // Index 10 gives 1050, the end of the body, so at(last + 1) is a valid exclusive end even for
  // the last statement.
  return 50 + 100 * statement;
}

// A window of statements in one file with both ends included: {1, 2, 5} covers statements 2 to 5
// of file 1, bytes [250, 650), 40 nodes.
struct Occurrence {
  std::uint32_t file;
  std::uint64_t first; // statement index
  std::uint64_t last;
};

// Turns statement windows into a cluster with one member per window. The hash byte is shared by
// the members and decides how the cluster's id sorts against others, which the tests on the
// surviving id depend on.
RankedCluster cluster(std::uint8_t hash_byte, double structural, std::vector<Occurrence> where,
                      double token_jaccard = 1.0) {
  std::vector<Fingerprint> members;
  // The inclusive last index becomes an exclusive end through at(o.last + 1), and the node count
  // follows the ten nodes of a statement, so a merged window can be checked against the same
  // arithmetic.
  for (const Occurrence& o : where)
    members.push_back(
        fragment(hash_byte, o.file, at(o.first), at(o.last + 1), 10 * (o.last - o.first + 1)));
  return RankedCluster::create(std::move(members), structural, token_jaccard, 0.0);
}

// Holds trees for files 1 to 3 only. An occurrence in another file would have no tree to prove its
// union against, so the windows in these tests stay within those three.
class MergeTest : public ::testing::Test {
protected:
  MergeTest() {
    for (std::uint32_t file = 1; file <= 3; ++file)
      testing::install_tree(trees_, file, lang::LanguageId::Rust, ten_statements(file));
  }

  FileTable trees_;
};

// Compares one fixed cluster, statements 0 to 3 in files 1 and 2, with variants that differ from
// it in one respect at a time.
TEST_F(MergeTest, WhatCountsAsOneDuplicationSeenThroughShiftedWindows) {
  const RankedCluster first = cluster(1, 1.0, {{1, 0, 3}, {2, 0, 3}});
  struct Case {
    std::string name;
    RankedCluster other;
    bool same;
  };
  // Ranges are half-open, so a window starting at statement 4 begins at byte 450, exactly where
  // the first one ends, and shares no byte with it. The shift may differ per file: with {1, 2, 5}
  // and {2, 1, 4} the unions are statements 0 to 5 and 0 to 4. Nesting in one file is accepted as
  // long as another file shows a real shift; a window equal to the first one's, as in file 2 of
  // the fifth case, counts as nested.
  const std::vector<Case> cases{
      {"shifted by two statements", cluster(2, 1.0, {{1, 2, 5}, {2, 2, 5}}), true},
      {"shifted differently per file", cluster(2, 1.0, {{1, 2, 5}, {2, 1, 4}}), true},
      {"together the whole body", cluster(2, 1.0, {{1, 2, 9}, {2, 2, 9}}), true},
      {"nested in one file, shifted in the other", cluster(2, 1.0, {{1, 1, 2}, {2, 2, 5}}), true},
      {"nested in every file: left to subsumption", cluster(2, 1.0, {{1, 1, 2}, {2, 0, 3}}), false},
      {"only touching", cluster(2, 1.0, {{1, 4, 6}, {2, 4, 6}}), false},
      {"other files", cluster(2, 1.0, {{1, 2, 5}, {3, 2, 5}}), false},
      {"another count", cluster(2, 1.0, {{1, 2, 5}, {2, 2, 5}, {3, 0, 3}}), false},
      {"less alike structurally", cluster(2, 0.0, {{1, 2, 5}, {2, 2, 5}}), false},
      {"a NaN structural", cluster(2, std::nan(""), {{1, 2, 5}, {2, 2, 5}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked in both orders, since the answer must not depend on which cluster comes first in a
    // list.
    EXPECT_EQ(same_shifted_duplication(first, c.other, trees_), c.same);
    EXPECT_EQ(same_shifted_duplication(c.other, first, trees_), c.same);
  }
}

TEST_F(MergeTest, AnOccurrenceOverlappingTwoOfTheOtherIsNoMatch) {
  // Two copies in file 1 against one long occurrence bridging both.
  const RankedCluster two = cluster(1, 1.0, {{1, 0, 2}, {1, 4, 6}, {2, 0, 2}});
  // Both clusters have two members in file 1 and one in file 2, so counts and files agree and only
  // the pairing can fail. Statements 1 to 5 overlap both 0 to 2 and 4 to 6, while 8 to 9 overlaps
  // neither, so no one-to-one pairing exists.
  const RankedCluster bridging = cluster(2, 1.0, {{1, 1, 5}, {1, 8, 9}, {2, 1, 3}});
  EXPECT_FALSE(same_shifted_duplication(two, bridging, trees_));
}

TEST_F(MergeTest, UnionMustBeARunOfWholeChildrenOfOneParent) {
  const RankedCluster first = cluster(1, 1.0, {{1, 0, 3}, {2, 0, 3}});
  // In file 2 the other occurrence ends inside a statement.
  RankedCluster ragged = cluster(2, 1.0, {{1, 2, 5}, {2, 2, 5}});
  // The end moves from 650 to 645, inside statement 5, which spans [550, 650). The union in file 2
  // would then stop short of a child boundary, although file 1 still gives a whole run.
  ragged.members[1].end_byte -= 5;
  EXPECT_FALSE(same_shifted_duplication(first, ragged, trees_));
  // Without the tree of a file nothing can be shown to be one run.
  FileTable only_file1;
  testing::install_tree(only_file1, 1, lang::LanguageId::Rust, ten_statements(1));
  // File 2 is known to the table but has no tree. The same two clusters do match with the
  // fixture's trees, so the absent tree alone changes the answer.
  testing::analyse_file(only_file1, 2, lang::LanguageId::Rust); // never read
  EXPECT_FALSE(
      same_shifted_duplication(first, cluster(2, 1.0, {{1, 2, 5}, {2, 2, 5}}), only_file1));
}

// The unions are statements 0 to 5 in file 1 and 1 to 6 in file 2, so each merged member covers
// six statements even though the two files are offset by one.
TEST_F(MergeTest, MergedClusterSpansTheUnionsAndKeepsTheSmallerId) {
  const RankedCluster first = cluster(7, 1.0, {{1, 0, 3}, {2, 1, 4}}, 0.95);
  const RankedCluster second = cluster(3, 1.0, {{1, 2, 5}, {2, 3, 6}}, 0.9);
  const RankedCluster merged = merge_pair(first, second, trees_);
  EXPECT_EQ(merged.id, second.id); // hash 3 < hash 7
  ASSERT_EQ(merged.members.size(), 2u);
  EXPECT_EQ(merged.members[0].start_byte, at(0));
  EXPECT_EQ(merged.members[0].end_byte, at(6));
  EXPECT_EQ(merged.members[1].start_byte, at(1));
  EXPECT_EQ(merged.members[1].end_byte, at(7));
  // The two windows hold 40 nodes each, but the two statements they share count once, giving 60
  // and not 80.
  EXPECT_EQ(merged.members[0].node_count, 60u); // six statements of ten nodes
  EXPECT_EQ(merged.members[0].hash, second.members[0].hash);
  EXPECT_EQ(merged.structural, 1.0);
  EXPECT_EQ(merged.token_jaccard, 0.9); // the weaker part
  // The weight has to be computed afresh from the merged members and signals; carrying over the
  // weight of either part would fail here.
  EXPECT_EQ(merged.weight, RankedCluster::create(merged.members, 1.0, 0.9, 0.0).weight);
  EXPECT_GT(merged.weight, first.weight);
}

TEST_F(MergeTest, NoMergeLeavesOneCopyOverFourTimesAnother) {
  // Shifted in file 1 only: the union there would be nine statements against two in file 2.
  const std::vector<RankedCluster> apart{cluster(1, 1.0, {{1, 0, 1}, {2, 0, 1}}),
                                         cluster(2, 1.0, {{1, 1, 8}, {2, 0, 1}})};
  // The pair passes the predicate, so the refusal below comes from the size limit in the list
  // merge. Nine statements against two is a ratio of 4.5; the later pair gives seven against two,
  // 3.5, and merges.
  ASSERT_TRUE(same_shifted_duplication(apart[0], apart[1], trees_));
  std::size_t merges = 0;
  EXPECT_EQ(merge_shifted_clusters(apart, trees_, &merges), apart);
  EXPECT_EQ(merges, 0u);
  // Within the ratio they merge.
  const std::vector<RankedCluster> near{cluster(1, 1.0, {{1, 0, 1}, {2, 0, 1}}),
                                        cluster(2, 1.0, {{1, 1, 6}, {2, 0, 1}})};
  EXPECT_EQ(merge_shifted_clusters(near, trees_, &merges).size(), 1u);
  EXPECT_EQ(merges, 1u);
}

TEST_F(MergeTest, MergesRepeatUntilNothingMergesAndOthersStayApart) {
  // Ranked order: the first and the third only meet once the second has joined the first.
  std::vector<RankedCluster> clusters{
      cluster(5, 1.0, {{1, 0, 2}, {2, 0, 2}}), cluster(6, 1.0, {{1, 4, 6}, {2, 4, 6}}),
      cluster(9, 1.0, {{1, 7, 9}, {3, 7, 9}}), cluster(4, 1.0, {{1, 2, 4}, {2, 2, 4}}),
      cluster(8, 0.0, {{1, 5, 8}, {2, 5, 8}})};
  // Statements 0 to 2 and 4 to 6, the first two entries, share nothing. The fourth entry, 2 to 4,
  // overlaps the first and makes it 0 to 4, which now meets 4 to 6 at statement 4. That second
  // merge needs another pass over the list, because the second entry had already been compared.
  std::size_t merges = 0;
  const auto out = merge_shifted_clusters(clusters, trees_, &merges);
  EXPECT_EQ(merges, 2u);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, clusters[3].id); // the merged cluster stands where its first part stood
  EXPECT_EQ(out[0].members[0].start_byte, at(0));
  EXPECT_EQ(out[0].members[0].end_byte, at(7));
  EXPECT_EQ(out[1].id, clusters[2].id); // other files
  EXPECT_EQ(out[2].id, clusters[4].id); // less alike
}

// The plain rule: within each multiset of files, every pair in list order, repeated until a
// whole pass merges nothing. Answers the merge events as "survivor first second".
std::vector<RankedCluster> merge_by_walk(std::vector<RankedCluster> clusters,
                                         const FileTable& trees, std::vector<std::string>& events) {
  // The key is the sorted list of file ids with repeats kept, so {1, 1, 2} and {1, 2} are separate
  // groups. The map visits the groups in key order, which fixes the order of the events that the
  // generated test compares.
  std::map<std::vector<std::uint32_t>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    std::vector<std::uint32_t> files;
    for (const Fingerprint& member : clusters[i].members)
      files.push_back(member.file_id);
    std::sort(files.begin(), files.end());
    groups[std::move(files)].push_back(i);
  }
  // Absorbed clusters are flagged and not erased, so the positions stored in the groups stay
  // valid.
  std::vector<bool> merged_away(clusters.size(), false);
  for (const auto& [files, positions] : groups) {
    // A merge widens a cluster, so a pair already rejected in this pass may overlap now; only a
    // pass without a merge proves that the group is finished.
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t x = 0; x < positions.size(); ++x) {
        const std::size_t i = positions[x];
        if (merged_away[i])
          continue;
        for (std::size_t y = x + 1; y < positions.size(); ++y) {
          const std::size_t j = positions[y];
          if (merged_away[j] || !same_shifted_duplication(clusters[i], clusters[j], trees))
            continue;
          RankedCluster merged = merge_pair(clusters[i], clusters[j], trees);
          // Written before clusters[i] is overwritten, because the event needs the id the first
          // part had before the merge.
          events.push_back(merged.id + " " + clusters[i].id + " " + clusters[j].id);
          // The result takes the earlier place, and the inner loop goes on with it, so later
          // partners in this pass are compared with the widened cluster.
          clusters[i] = std::move(merged);
          merged_away[j] = true;
          changed = true;
        }
      }
    }
  }
  std::vector<RankedCluster> out;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (!merged_away[i])
      out.push_back(std::move(clusters[i]));
  }
  return out;
}

// A cluster as comparable values: NaN signals compare by their bits.
auto comparable(const std::vector<RankedCluster>& clusters) {
  // NaN is unequal to itself, so two identical lists holding one would never compare equal as
  // doubles. Comparing bits solves that and is also stricter: 0.0 and -0.0 count as different.
  std::vector<std::tuple<std::string, std::vector<Fingerprint>, std::vector<std::uint64_t>>> out;
  for (const RankedCluster& c : clusters) {
    std::vector<std::uint64_t> bits;
    for (const double value :
         {c.weight, c.structural, c.token_jaccard, c.embedding_cos, c.content_agreement,
          c.content_rename_consistency, c.content_literal_share})
      bits.push_back(std::bit_cast<std::uint64_t>(value));
    bits.push_back(c.content_substance_varies ? 1 : 0);
    out.emplace_back(c.id, c.members, std::move(bits));
  }
  return out;
}

TEST_F(MergeTest, AgreesWithAWalkOverEveryPairOnGeneratedLists) {
  std::mt19937 random(31);
  // 0.0 and -0.0 are equal in a comparison but differ in their bits, so the check also shows which
  // part's value the merge kept.
  const double structural[] = {1.0, 0.5, 0.0, -0.0, std::nan("")};
  std::size_t merged_total = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<RankedCluster> clusters;
    const std::size_t count = random() % 16;
    for (std::size_t c = 0; c < count; ++c) {
      // One or two occurrences, each a window of statements in file 1 or 2 (file 3 rarely).
      std::vector<Occurrence> where;
      const std::size_t members = 1 + random() % 2;
      for (std::size_t m = 0; m < members; ++m) {
        // About one draw in nine gives file 3; otherwise the first occurrence is in file 1 and the
        // second in file 2. This keeps most clusters in a few groups, where they can meet.
        const auto file = static_cast<std::uint32_t>(random() % 9 == 0 ? 3 : 1 + m);
        const std::uint64_t first = random() % 9;
        // Windows span one to three statements. The minimum clamps a start at 8 with length 3 to
        // statement 9, the last one.
        const std::uint64_t last = std::min<std::uint64_t>(9, first + random() % 3);
        where.push_back({file, first, last});
      }
      // Members in any order: partners pair up in occurrence order, not list order.
      if (round % 2 == 1 && random() % 2 == 0)
        std::reverse(where.begin(), where.end());
      clusters.push_back(cluster(static_cast<std::uint8_t>(1 + random() % 200),
                                 structural[random() % 5], std::move(where),
                                 0.5 + 0.1 * static_cast<double>(random() % 5)));
    }
    std::vector<std::string> expected_events;
    // The walk runs before the capture starts, so nothing its calls may log can mix with the
    // events of the merge under test.
    const auto expected = merge_by_walk(clusters, trees_, expected_events);
    const log::ScopedCapture capture;
    std::size_t merges = 0;
    const auto out = merge_shifted_clusters(clusters, trees_, &merges);
    std::vector<std::string> events;
    for (const log::Event& event : capture.events()) {
      if (event.message != "shifted clusters merged")
        continue;
      events.push_back(std::get<std::string>(event.field("survivor")->value.storage()) + " " +
                       std::get<std::string>(event.field("first")->value.storage()) + " " +
                       std::get<std::string>(event.field("second")->value.storage()));
    }
    SCOPED_TRACE(round);
    EXPECT_EQ(comparable(out), comparable(expected));
    // Events are compared in order, so the list merge must make the same merges in the same
    // sequence and not merely reach the same final list.
    EXPECT_EQ(events, expected_events);
    EXPECT_EQ(merges, expected_events.size());
    merged_total += merges;
  }
  EXPECT_GT(merged_total, 50u); // the lists do merge, often more than once
}

// When several runs fit a range, the one highest in the tree is expected: [50, 1050) is statements
// 0 to 9 of the body, but also the body itself as child 1 of the root, and the latter wins.
TEST(SiblingRunTest, FindsTheOutermostRunSpanningARange) {
  const lang::AstTree tree = testing::ast_tree(ten_statements(1));
  const lang::AstNode root = tree.root();
  const lang::AstNode body = root.children()[1];
  struct Case {
    std::string name;
    std::uint64_t start;
    std::uint64_t end;
    // Empty when no run is expected; first and last are then not looked at.
    std::optional<lang::AstNode> parent;
    std::size_t first;
    std::size_t last;
  };
  // The range ending at at(5) - 1 is byte 549, inside statement 4, so no whole children cover it.
  // The leaf case starts 20 bytes into statement 3, which is leaf 2 since leaves lie 10 bytes
  // apart.
  const std::vector<Case> cases{
      {"a run of statements", at(2), at(5), body, 2, 4},
      {"one statement", at(3), at(4), body, 3, 3},
      {"the body itself, as a child of the root", 50, 1050, root, 1, 1},
      {"header and body", 0, 1050, std::nullopt, 0, 0}, // the root: no parent
      {"ends inside a statement", at(2), at(5) - 1, std::nullopt, 0, 0},
      {"a leaf", at(3) + 20, at(3) + 25, body.children()[3], 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = sibling_run(root, c.start, c.end);
    if (!c.parent) {
      EXPECT_FALSE(run.has_value());
      continue;
    }
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->parent, c.parent);
    EXPECT_EQ(run->first, c.first);
    EXPECT_EQ(run->last, c.last);
    // The run must cover exactly the bytes asked for, not just enclose them.
    EXPECT_EQ(run->start_byte(), c.start);
    EXPECT_EQ(run->end_byte(), c.end);
  }
}

} // namespace
} // namespace kovrix::core::cluster
