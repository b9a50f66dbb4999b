#include "core/detection/cluster/align.h"

#include "tests/support/ast_builder.h"
#include "tests/support/file_table_builder.h"
#include "tests/support/fingerprint_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrix::core::cluster {
namespace {

using testing::ast_node;
using testing::fragment;

// A file whose body holds one statement per letter of `shapes`, 100 bytes each from byte 0:
// statements of one letter have one shape (equal subtree hashes), each counting 10 nodes. A digit
// d is an `A` statement whose d-th leaf is a literal: of A's kind, but not of its shape.
testing::AstSketch align_test_file(std::uint32_t file, const std::string& shapes) {
  std::vector<testing::AstSketch> statements;
  for (std::uint64_t i = 0; i < shapes.size(); ++i) {
    const bool digit = shapes[i] >= '1' && shapes[i] <= '9';
    std::vector<testing::AstSketch> leaves;
    for (std::uint64_t k = 0; k < 9; ++k) {
      const bool literal = digit && k + 1 == static_cast<std::uint64_t>(shapes[i] - '0');
      leaves.push_back(ast_node(literal ? "__literal__" : "__ident__", 100 * i + 10 * k,
                                100 * i + 10 * k + 5, {}, file));
    }
    static constexpr std::string_view kShapes =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    statements.push_back(ast_node(kShapes.substr(kShapes.find(digit ? 'A' : shapes[i]), 1), 100 * i,
                                  100 * i + 100, std::move(leaves), file));
  }
  const std::uint64_t end = 100 * shapes.size();
  return ast_node("__file__", 0, end, {ast_node("block", 0, end, std::move(statements), file)},
                  file);
}

// Statements [first, last] of a file as one occurrence.
struct AlignAt {
  std::uint32_t file;
  std::uint64_t first;
  std::uint64_t last;
};

RankedCluster align_test_cluster(std::vector<AlignAt> where) {
  std::vector<Fingerprint> members;
  for (const AlignAt& at : where)
    members.push_back(
        fragment(7, at.file, 100 * at.first, 100 * (at.last + 1), 10 * (at.last - at.first + 1)));
  return RankedCluster::create(std::move(members), 0.5, 0.9, 0.0);
}

std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>
align_test_spans(const std::vector<RankedCluster>& clusters) {
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> out;
  for (const RankedCluster& cluster : clusters) {
    out.emplace_back();
    for (const Fingerprint& member : cluster.members)
      out.back().emplace_back(member.start_byte / 100, member.end_byte / 100 - 1);
  }
  return out;
}

TEST(AlignCopiedRunsTest, CutsRegionsAlongTheRunsTheirBodiesShare) {
  using Spans = std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>;
  struct Case {
    std::string name;
    std::string file1;
    std::string file2;
    std::vector<AlignAt> occurrences;
    Spans expected; // statement ranges per cluster, in member order
  };
  const std::vector<Case> cases{
      {"regions a step off the shared run",
       "xABCDEFy",
       "uvABCDEFw",
       {{1, 2, 6}, {2, 4, 8}},
       {{{1, 6}, {2, 7}}}},
      {"an exact run stopped short grows to its ends",
       "xABCDEy",
       "zABCDEw",
       {{1, 2, 4}, {2, 2, 4}},
       {{{1, 5}, {1, 5}}}},
      {"a changed statement splits the run",
       "pABCDxEFGHq",
       "rABCDzEFGHs",
       {{1, 1, 9}, {2, 1, 9}},
       {{{1, 4}, {1, 4}}, {{6, 9}, {6, 9}}}},
      {"a statement changed below its kind splits the run",
       "pBCDAEFGHq",
       "rBCD3EFGHs",
       {{1, 1, 8}, {2, 1, 8}},
       {{{5, 8}, {5, 8}}, {{1, 3}, {1, 3}}}},
      {"a loose copy is not traded for a small exact part of it",
       "pABCqrstuvwx",
       "rABCklmnopzs",
       {{1, 1, 10}, {2, 1, 10}},
       {{{1, 10}, {1, 10}}}},
      {"single statements are copies as they stand",
       "xAy",
       "zAw",
       {{1, 1, 1}, {2, 1, 1}},
       {{{1, 1}, {1, 1}}}},
      {"two runs of one body, never overlapping each other",
       "ABCDEABCDEq",
       "",
       {{1, 0, 3}, {1, 6, 9}},
       {{{0, 4}, {5, 9}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileTable files;
    testing::install_tree(files, 1, lang::LanguageId::Rust, align_test_file(1, c.file1));
    if (!c.file2.empty())
      testing::install_tree(files, 2, lang::LanguageId::Rust, align_test_file(2, c.file2));
    std::vector<RankedCluster> clusters{align_test_cluster(c.occurrences)};
    const std::string id = clusters.front().id;
    std::size_t changed = 0;
    const auto out = align_copied_runs(std::move(clusters), files, /*min_nodes=*/30, &changed);
    EXPECT_EQ(align_test_spans(out), c.expected);
    EXPECT_EQ(out.front().id, id); // the longest run keeps the cluster's id
    const bool same = c.expected.size() == 1 && c.expected[0].size() == c.occurrences.size() &&
                      c.expected[0][0].first == c.occurrences[0].first &&
                      c.expected[0][0].second == c.occurrences[0].last;
    EXPECT_EQ(changed, same ? 0U : 1U);
    if (!same) {
      for (const RankedCluster& cluster : out) {
        EXPECT_EQ(cluster.structural, 1.0); // exact copies of one run
      }
      if (out.size() > 1) {
        EXPECT_NE(out[0].id, out[1].id);
      }
    }
  }
}

// Of a cluster of more copies of one shape, the two that are parts of one much longer shared run
// become a pair of their own; the cluster stays.
TEST(AlignCopiedRunsTest, GrowsThePairOfACopyThatIsPartOfALongerRun) {
  FileTable files;
  testing::install_tree(files, 1, lang::LanguageId::Rust, align_test_file(1, "qABCmnopABCr"));
  testing::install_tree(files, 2, lang::LanguageId::Rust, align_test_file(2, "sABCtuABCmnopz"));
  std::vector<RankedCluster> clusters{
      align_test_cluster({{1, 1, 3}, {1, 8, 10}, {2, 1, 3}, {2, 6, 8}})};
  std::size_t changed = 0;
  const auto out = align_copied_runs(std::move(clusters), files, /*min_nodes=*/30, &changed);
  EXPECT_EQ(changed, 1U);
  using Spans = std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>;
  // File 1's "ABCmnop" (1-7) is file 2's "ABCmnop" (6-12); the other copies grow by nothing.
  EXPECT_EQ(align_test_spans(out), (Spans{{{1, 3}, {8, 10}, {1, 3}, {6, 8}}, {{1, 7}, {6, 12}}}));
}

} // namespace
} // namespace kovrix::core::cluster
