#include "core/detection/kept/components.h"

#include "core/detection/kept/refinement.h"
#include "tests/support/detection_run.h"
#include "tests/support/file_table_builder.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core {
namespace {

TEST(KeptComponentsTest, TakesOnlyComponentsWhoseMembersAndFilesAreAsTheyWere) {
  FileTable files;
  const std::vector<std::string> texts = {testing::python_copy("a"), testing::python_copy("b"),
                                          testing::python_copy("c") + "\n\n" +
                                              testing::python_copy("d"),
                                          "def other(x):\n    return [y * 2 for y in x if y]\n"};
  for (std::uint32_t id = 0; id < texts.size(); ++id) {
    files.add("f" + std::to_string(id) + ".py");
    testing::install_python_source(files, id, texts[id], 10);
  }
  KeptComponents kept;
  // The same builds answered in place, by a second keeper: what they point at must be the
  // clusters a copy gives, each time, though the entries they point into are kept, replaced or
  // dropped from one build to the next.
  KeptComponents in_place;
  // And ranked by a third, whose file-set hashes, kept with entries taken again, must still be
  // those of the clusters they stand beside.
  KeptComponents ranked_in_place;
  const auto build = [&](const testing::DetectionRun& run) {
    const RunSignatures signatures = compact_fingerprint_signatures(run.fragments, files);
    auto copies = kept.build(run.components, run.fragments, signatures, files);
    std::vector<RankedCluster> pointed;
    for (const RankedCluster* cluster :
         in_place.build_in_place(run.components, run.fragments, signatures, files))
      pointed.push_back(*cluster);
    EXPECT_EQ(pointed, copies);
    EXPECT_EQ(in_place.last_reused(), kept.last_reused());
    const auto ranked =
        ranked_in_place.build_ranked_in_place(run.components, run.fragments, signatures, files);
    std::vector<RankedCluster> ranked_copies;
    for (const RankedCluster* cluster : ranked.clusters)
      ranked_copies.push_back(*cluster);
    EXPECT_EQ(ranked_copies, rank_clusters(copies));
    std::vector<std::uint64_t> hashes;
    for (const RankedCluster* cluster : ranked.clusters)
      hashes.push_back(kept_file_set_hash(*cluster));
    EXPECT_EQ(ranked.file_set_hashes, hashes);
    EXPECT_EQ(ranked_in_place.last_reused(), kept.last_reused());
    return copies;
  };

  auto run = testing::detection_run(files);
  ASSERT_FALSE(run.components.empty());
  auto fresh = testing::ranked_clusters(run, files);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(build(run), fresh);
  EXPECT_EQ(kept.last_reused(), 0u);
  EXPECT_EQ(build(run), fresh);
  EXPECT_EQ(kept.last_reused(), run.components.size());

  // The same fragments of f2 one line further down: every member keeps its place in its file,
  // but the clusters holding one must be built again to carry the new byte ranges.
  testing::install_python_source(files, 2, "\n" + texts[2], 10);
  run = testing::detection_run(files);
  fresh = testing::ranked_clusters(run, files);
  EXPECT_EQ(build(run), fresh);
  EXPECT_LT(kept.last_reused(), run.components.size());
}

TEST(KeptComponentsTest, EqualComponentsTakeAnEntryEachAndOneOutOfRangeIsNeverKept) {
  FileTable files;
  const std::vector<std::string> texts = {testing::python_copy("a"), testing::python_copy("b"),
                                          testing::python_copy("c")};
  for (std::uint32_t id = 0; id < texts.size(); ++id) {
    files.add("f" + std::to_string(id) + ".py");
    testing::install_python_source(files, id, texts[id], 10);
  }
  testing::DetectionRun run = testing::detection_run(files);
  ASSERT_FALSE(run.components.empty());
  // The first component twice, and one naming a fragment past the run.
  run.components.push_back(run.components.front());
  run.components.push_back({0, run.fragments.size()});
  const std::vector<RankedCluster> fresh = testing::ranked_clusters(run, files);
  const RunSignatures signatures = compact_fingerprint_signatures(run.fragments, files);
  KeptComponents kept;
  EXPECT_EQ(kept.build(run.components, run.fragments, signatures, files), fresh);
  EXPECT_EQ(kept.last_reused(), 0u);
  EXPECT_EQ(kept.build(run.components, run.fragments, signatures, files), fresh);
  EXPECT_EQ(kept.last_reused(), run.components.size() - 1);
  // With the copy gone, the entry either copy made is taken, and the other dropped.
  run.components.pop_back();
  run.components.pop_back();
  EXPECT_EQ(kept.build(run.components, run.fragments, signatures, files),
            testing::ranked_clusters(run, files));
  EXPECT_EQ(kept.last_reused(), run.components.size());
}

} // namespace
} // namespace kovrix::core
