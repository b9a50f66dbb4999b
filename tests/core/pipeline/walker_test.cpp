/*
 * Checks that the two ways of asking a walker, listing a tree and judging one path, apply the same
 * rules. Each test writes its files first, then loads a walker on the root and compares the sorted
 * relative names with a literal list.
 */
#include "core/pipeline/walker.h"

#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kovrix::core::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;

std::vector<std::string> discovered_names(const Walker& walker) {
  std::vector<std::string> out;
  for (const auto& file : walker.discover().files)
    out.push_back(file.path.lexically_relative(walker.root()).string());
  // Sorted so that the expected lists do not depend on discovery order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WalkerTest, DiscoveryAndSinglePathsAgreeOnWhatTheWalkKeeps) {
  FixtureTree tree;
  tree.write(".kovrix.toml", "[defaults]\nexclude = [\"gen/**\"]\n");
  tree.write(".ignore", "*.tmp.py\n");
  tree.write("src/App.PY", "x = 1\n");
  tree.write("src/keep.rs", "fn f() {}\n");
  // Each python file from here on breaks one rule: the configured exclude, the .ignore pattern,
  // then the dot directory.
  tree.write("gen/made.py", "x = 1\n");
  tree.write("src/scratch.tmp.py", "x = 1\n");
  tree.write(".hidden/a.py", "x = 1\n");
  tree.write("notes.txt", "x\n");

  auto walker = Walker::load(tree.root(), std::nullopt);
  ASSERT_TRUE(walker.has_value());
  EXPECT_EQ(discovered_names(*walker), (std::vector<std::string>{"src/App.PY", "src/keep.rs"}));
  struct Case {
    std::string path;
    std::string_view language;
    bool excluded;
  };
  // src/new.py is never written, so excludes() must also answer for a path not on disk.
  const Case cases[] = {
      {"src/App.PY", "python", false},  {"src/keep.rs", "rust", false},
      {"gen/made.py", "python", true},  {"src/scratch.tmp.py", "python", true},
      {".hidden/a.py", "python", true}, {"src/new.py", "python", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(walker->excludes(tree.root() / c.path, c.language), c.excluded);
  }
}

TEST(WalkerTest, ConfigurationNamedByTheCallerIsTheOneLoaded) {
  FixtureTree tree;
  tree.write("a.py", "x = 1\n");
  tree.write("b.py", "x = 1\n");
  // Only this file excludes b.py, so the list below shows that it was read.
  const fs::path other = tree.write("other.toml", "[defaults]\nexclude = [\"b.py\"]\n");
  auto walker = Walker::load(tree.root(), other);
  ASSERT_TRUE(walker.has_value());
  EXPECT_EQ(discovered_names(*walker), (std::vector<std::string>{"a.py"}));
}

} // namespace
} // namespace kovrix::core::pipeline
