/*
 * Compares the content evidence a keeper attaches, partly from earlier runs, with evidence
 * measured afresh on two small files of two assignments each. One keeper lives through the whole
 * test, so each expected reuse count depends on the runs before it: a run leaves behind entries
 * for its own clusters and drops the rest. Changed text, a changed member range, a repeated
 * cluster and a cleared keeper each limit what may be taken again.
 */
#include "core/detection/kept/content.h"

#include "core/detection/content.h"
#include "core/lang/shared.h"
#include "tests/support/ast_builder.h"
#include "tests/support/file_table_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core {
namespace {

// `<name> = <name> + <name>` at byte 0 and at byte 10 of the file.
testing::AstSketch kept_content_file(std::uint32_t file) {
  const auto ident = [file](std::uint64_t at) {
    return testing::ast_node(lang::kIdentKind, at, at + 1, {}, file);
  };
  // With `at` = 10 the one-byte names sit at 10, 14 and 18, as in `p = q + r`; sources written
  // with this tree must keep these positions.
  const auto assignment = [&](std::uint64_t at) {
    return testing::ast_node("assignment", at, at + 9,
                             {ident(at), testing::ast_node("binary_operator", at + 4, at + 9,
                                                           {ident(at + 4), ident(at + 8)}, file)},
                             file);
  };
  return testing::ast_node(lang::kFileKind, 0, 19, {assignment(0), assignment(10)}, file);
}

RankedCluster kept_content_cluster(std::uint32_t file) {
  std::vector<Fingerprint> members(2);
  for (std::uint32_t k = 0; k < 2; ++k) {
    members[k].hash[0] = static_cast<std::uint8_t>(file);
    members[k].file_id = file;
    members[k].start_byte = 10 * k;
    members[k].end_byte = 10 * k + 9;
  }
  return RankedCluster::create(std::move(members), 1.0, 1.0, 0.0);
}

TEST(KeptContentEvidenceTest, TakesOnlyClustersWhoseFilesAreAsTheyWere) {
  FileTable files;
  const auto write = [&](std::uint32_t file, std::string_view source) {
    testing::install_file(files, file, lang::LanguageId::Python, std::string(source),
                          kept_content_file(file));
  };
  write(1, "x = a + b\np = q + r\n");
  write(2, "x = a + b\np = q + r\n");
  const std::vector<RankedCluster> clusters{kept_content_cluster(1), kept_content_cluster(2)};
  KeptContentEvidence kept;
  const auto check = [&](std::size_t reused) {
    // Both calls write into the clusters they are given, so each gets a copy and `clusters` stays
    // unmeasured.
    std::vector<RankedCluster> from_kept = clusters;
    std::vector<RankedCluster> fresh = clusters;
    kept.attach(from_kept, files);
    attach_content_evidence(fresh, files);
    EXPECT_EQ(from_kept, fresh);
    EXPECT_EQ(kept.last_reused(), reused);
    return fresh;
  };
  EXPECT_FALSE(check(0)[1].content_substance_varies);
  EXPECT_FALSE(check(2)[1].content_substance_varies);
  // Same ranges, other text: the renaming in file 2 is no longer one-to-one.
  write(2, "x = a + a\np = q + r\n");
  // `a` now answers to both `q` and `r`. File 1 is untouched, so its cluster is the one reused.
  EXPECT_TRUE(check(1)[1].content_substance_varies);
  EXPECT_TRUE(check(2)[1].content_substance_varies);
  // A cluster whose members moved is measured again.
  std::vector<RankedCluster> moved{kept_content_cluster(1)};
  // Down from 19, with the text unchanged: the range alone must rule the entry out.
  moved[0].members[1].end_byte = 18;
  std::vector<RankedCluster> fresh = moved;
  kept.attach(moved, files);
  attach_content_evidence(fresh, files);
  EXPECT_EQ(moved, fresh);
  EXPECT_EQ(kept.last_reused(), 0u);
  // One entry serves one cluster of a run: the same cluster twice is measured once more, and
  // an entry no cluster took is dropped.
  const auto reused_of = [&](std::size_t copies) {
    std::vector<RankedCluster> list(copies, clusters[0]);
    std::vector<RankedCluster> fresh_list = list;
    kept.attach(list, files);
    attach_content_evidence(fresh_list, files);
    EXPECT_EQ(list, fresh_list);
    return kept.last_reused();
  };
  // The run above left just the moved cluster's entry, so neither copy finds one here.
  EXPECT_EQ(reused_of(2), 0u);
  EXPECT_EQ(reused_of(2), 2u);
  EXPECT_EQ(reused_of(1), 1u);
  EXPECT_EQ(reused_of(2), 1u);
  // Two entries for the first cluster are held here; without clearing, one would be reused.
  kept.clear();
  std::vector<RankedCluster> after_clear = clusters;
  kept.attach(after_clear, files);
  EXPECT_EQ(kept.last_reused(), 0u);
}

} // namespace
} // namespace kovrix::core
