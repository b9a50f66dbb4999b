// The analysis threads change how fast a run is, never what it reports: runs of the built binary
// with different KOVRIX_THREADS values over one tree write byte-identical JSON reports.
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace kovrix {
namespace {

namespace fs = std::filesystem;

// Every language's original and renamed copies several times over, with one line changed per
// copy, plus the small Rust and Python trees: many files and many clusters of every bucket.
void build_tree(const testing::FixtureTree& tree) {
  const fs::path fixtures(KOVRIX_FIXTURES_DIR);
  for (int k = 0; k < 4; ++k) {
    const fs::path copy = tree.root() / ("lang" + std::to_string(k));
    fs::copy(fixtures / "lang", copy, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(copy)) {
      if (!entry.is_regular_file() || entry.path().filename().string().starts_with("renamed"))
        continue;
      std::string text = testing::read_bytes(entry.path());
      const auto cut = text.find('\n', text.size() / 2);
      if (cut != std::string::npos && k % 2 == 1)
        text.insert(cut + 1, "\n");
      tree.write(fs::relative(entry.path(), tree.root()).string(), text);
    }
  }
  fs::copy(fixtures / "render/page", tree.root() / "page", fs::copy_options::recursive);
  fs::copy(fixtures / "cli/one_copy", tree.root() / "one_copy", fs::copy_options::recursive);
}

TEST(ThreadsEndToEndTest, TheReportIsTheSameWithOneThreadOrMany) {
  testing::FixtureTree tree;
  build_tree(tree);
  std::string first;
  for (const char* threads : {"1", "8", "3"}) {
    SCOPED_TRACE(threads);
    const std::string out = std::string("out-") + threads;
    const auto run = testing::run_kovrix(
        tree.root(),
        {".", "--no-incremental", "--nohtml", "--notext", "--min-nodes", "10", "--output", out},
        {{"KOVRIX_THREADS", threads}});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string json = testing::read_bytes(tree / (out + ".json"));
    ASSERT_NE(json.find("\"clusters\""), std::string::npos);
    if (first.empty()) {
      first = json;
      EXPECT_NE(first.find("\"occurrences\""), std::string::npos) << "the tree shows no copies";
    } else {
      EXPECT_EQ(json, first);
    }
  }
}

} // namespace
} // namespace kovrix
