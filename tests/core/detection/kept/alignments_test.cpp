#include "core/detection/kept/alignments.h"

#include "core/detection/cluster/align.h"
#include "tests/support/ast_builder.h"
#include "tests/support/file_table_builder.h"
#include "tests/support/fingerprint_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core {
namespace {

// A body of one 100-byte, 10-node statement per letter; equal letters are equal subtrees.
testing::AstSketch kept_alignments_file(std::uint32_t file, const std::string& shapes) {
  std::vector<testing::AstSketch> statements;
  for (std::uint64_t i = 0; i < shapes.size(); ++i) {
    std::vector<testing::AstSketch> leaves;
    for (std::uint64_t k = 0; k < 9; ++k)
      leaves.push_back(
          testing::ast_node("__ident__", 100 * i + 10 * k, 100 * i + 10 * k + 5, {}, file));
    // The sketch holds its kind as a view: it must outlive the call, as a temporary would not.
    static constexpr std::string_view kShapes =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    statements.push_back(testing::ast_node(kShapes.substr(kShapes.find(shapes[i]), 1), 100 * i,
                                           100 * i + 100, std::move(leaves), file));
  }
  const std::uint64_t end = 100 * shapes.size();
  return testing::ast_node("__file__", 0, end,
                           {testing::ast_node("block", 0, end, std::move(statements), file)}, file);
}

TEST(KeptAlignmentsTest, TakesOnlyClustersWhoseFilesAreAsTheyWere) {
  // Statements 2-6 of file 1 and 4-8 of file 2: a step off the run "ABCDEF" both share.
  const RankedCluster off = RankedCluster::create(
      {testing::fragment(7, 1, 200, 700, 50), testing::fragment(7, 2, 400, 900, 50)}, 0.5, 0.9,
      0.0);
  const RankedCluster other = RankedCluster::create(
      {testing::fragment(9, 3, 0, 300, 30), testing::fragment(9, 3, 300, 600, 30)}, 0.5, 0.9, 0.0);
  FileTable files;
  testing::install_tree(files, 1, lang::LanguageId::Rust, kept_alignments_file(1, "xABCDEFy"));
  testing::install_tree(files, 2, lang::LanguageId::Rust, kept_alignments_file(2, "uvABCDEFw"));
  testing::install_tree(files, 3, lang::LanguageId::Rust, kept_alignments_file(3, "PQRPQR"));
  KeptAlignments kept;
  const auto check = [&](std::size_t reused) {
    std::size_t kept_changed = 0;
    std::size_t fresh_changed = 0;
    EXPECT_EQ(kept.align({off, other}, files, 30, &kept_changed),
              cluster::align_copied_runs({off, other}, files, 30, &fresh_changed));
    EXPECT_EQ(kept_changed, fresh_changed);
    EXPECT_EQ(kept.last_reused(), reused);
  };
  check(0);
  check(2);
  // The cluster's own ranges are unchanged, but the run file 2 shares is now one shorter.
  testing::install_tree(files, 2, lang::LanguageId::Rust, kept_alignments_file(2, "uvABCDExw"));
  check(1);
}

TEST(KeptAlignmentsTest, EqualClustersInOneListEachTakeAnEntryOfTheirOwn) {
  // `grown` gains a pair of the longer run "ABCmnop" both files share; `plain` (single
  // statements) is left as it came. Each comes twice, so the second of two equal clusters must
  // find the second entry, not the one the first took.
  const RankedCluster grown = RankedCluster::create(
      {testing::fragment(7, 1, 100, 400, 30), testing::fragment(7, 1, 800, 1100, 30),
       testing::fragment(7, 2, 100, 400, 30), testing::fragment(7, 2, 600, 900, 30)},
      0.5, 0.9, 0.0);
  const RankedCluster plain = RankedCluster::create(
      {testing::fragment(9, 1, 0, 100, 10), testing::fragment(9, 2, 0, 100, 10)}, 0.5, 0.9, 0.0);
  FileTable files;
  testing::install_tree(files, 1, lang::LanguageId::Rust, kept_alignments_file(1, "qABCmnopABCr"));
  testing::install_tree(files, 2, lang::LanguageId::Rust,
                        kept_alignments_file(2, "sABCtuABCmnopz"));
  const std::vector<RankedCluster> twice{grown, plain, grown, plain};
  std::size_t fresh_changed = 0;
  const std::vector<RankedCluster> fresh =
      cluster::align_copied_runs(twice, files, 30, &fresh_changed);
  ASSERT_EQ(fresh_changed, 2U); // the list holds clusters of both kinds
  KeptAlignments kept;
  EXPECT_EQ(kept.align(twice, files, 30), fresh);
  std::size_t kept_changed = 0;
  EXPECT_EQ(kept.align(twice, files, 30, &kept_changed), fresh);
  EXPECT_EQ(kept_changed, fresh_changed);
  EXPECT_EQ(kept.last_reused(), 4U);
  // A third copy finds no entry left: it is aligned afresh.
  const std::vector<RankedCluster> thrice{grown, grown, grown};
  EXPECT_EQ(kept.align(thrice, files, 30), cluster::align_copied_runs(thrice, files, 30));
  EXPECT_EQ(kept.last_reused(), 2U);
  // Entries made at one node threshold are not taken at another.
  EXPECT_EQ(kept.align(twice, files, 40), cluster::align_copied_runs(twice, files, 40));
  EXPECT_EQ(kept.last_reused(), 0U);
}

} // namespace
} // namespace kovrix::core
