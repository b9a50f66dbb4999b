/*
 * Checks that clusters built through a KeptComponents held across calls equal those a fresh
 * RankedClusterIter yields, and that it reuses components only while their inputs are unchanged.
 * Python texts are parsed and installed in a FileTable, a run of fragments and components is
 * gathered from that table, and both builders work from the same run. A run describes the table at
 * the moment it was gathered, so it must be gathered again after a file is installed anew.
 */
#include "core/detection/kept_components.h"

#include "core/detection/file_signatures.h"
#include "core/lang/language.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core {
namespace {

void kept_components_install(FileTable& files, std::uint32_t id, const std::string& text) {
  const auto* python = lang::language_support_by_name("python");
  auto tree = python->parse(text, id);
  ASSERT_TRUE(tree);
  auto prints = fingerprint_tree(tree->root(), 10, "python");
  // Fingerprints and signatures have to be worked out while the tree and the prints are still
  // here: the install below moves both away.
  auto signatures = sign_file_fragments(tree->root(), "python", prints);
  files.analyse(id, lang::LanguageId::Python);
  files.install(id, {.bytes = text, .root = std::move(*tree), .fingerprints = std::move(prints)},
                std::move(signatures));
}

// The components were closed over exactly these fragments, so the two are passed on together and
// never mixed between runs.
struct KeptComponentsRun {
  std::vector<Fingerprint> fragments;
  std::vector<Component> components;
};

// Joins the fragments of the files in content_ids order, finds candidate pairs by LSH bands, drops
// those that do not survive, and closes the rest into components.
KeptComponentsRun kept_components_run(const FileTable& files) {
  KeptComponentsRun run;
  for (const auto id : files.content_ids()) {
    const auto& prints = files.content(id)->fingerprints;
    run.fragments.insert(run.fragments.end(), prints.begin(), prints.end());
  }
  const RunSignatures signatures = compact_fingerprint_signatures(run.fragments, files);
  const auto classes = language_star_classes(run.fragments, files);
  const auto lsh = lsh_band_pairs_of_run(signatures, classes);
  run.components = close_pairs(
      surviving_same_language_pairs(run.fragments, signatures, lsh, {}, classes, files).pairs);
  return run;
}

// The reference result: nothing is carried over from an earlier call, and the iterator is drained
// until it gives no cluster.
std::vector<RankedCluster> kept_components_fresh(const KeptComponentsRun& run,
                                                 const FileTable& files) {
  const RunSignatures signatures = compact_fingerprint_signatures(run.fragments, files);
  const EmbeddingsByFragment no_embeddings;
  RankedClusterIter iter(run.components, run.fragments, signatures, no_embeddings, &files);
  std::vector<RankedCluster> out;
  while (auto cluster = iter.next())
    out.push_back(std::move(*cluster));
  return out;
}

TEST(KeptComponentsTest, TakesOnlyComponentsWhoseMembersAndFilesAreAsTheyWere) {
  FileTable files;
  const std::vector<std::string> texts = {testing::python_copy("a"), testing::python_copy("b"),
                                          testing::python_copy("c") + "\n\n" +
                                              testing::python_copy("d"),
                                          "def other(x):\n    return [y * 2 for y in x if y]\n"};
  for (std::uint32_t id = 0; id < texts.size(); ++id) {
    files.add("f" + std::to_string(id) + ".py");
    kept_components_install(files, id, texts[id]);
  }
  KeptComponents kept;
  // The table is captured by reference, so signatures come from its current content at each call,
  // after the reinstall too.
  const auto build = [&](const KeptComponentsRun& run) {
    const RunSignatures signatures = compact_fingerprint_signatures(run.fragments, files);
    return kept.build(run.components, run.fragments, signatures, files);
  };

  auto run = kept_components_run(files);
  // With no components, the check for full reuse below would compare zero with zero and prove
  // nothing.
  ASSERT_FALSE(run.components.empty());
  auto fresh = kept_components_fresh(run, files);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(build(run), fresh);
  EXPECT_EQ(kept.last_reused(), 0u);
  EXPECT_EQ(build(run), fresh);
  EXPECT_EQ(kept.last_reused(), run.components.size());

  // The same fragments of f2 one line further down: every member keeps its place in its file,
  // but the clusters holding one must be built again to carry the new byte ranges.
  kept_components_install(files, 2, "\n" + texts[2]);
  run = kept_components_run(files);
  fresh = kept_components_fresh(run, files);
  EXPECT_EQ(build(run), fresh);
  // Only an upper bound: components without a member in f2 may still be reused, but at least one
  // must not be.
  EXPECT_LT(kept.last_reused(), run.components.size());
}

} // namespace
} // namespace kovrix::core
