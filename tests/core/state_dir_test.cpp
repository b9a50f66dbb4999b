/*
 * Checks the search for a symbolic link in the .kovrix directory of a root. Each case plants a
 * small tree on disk, runs find_symlink on its root and compares the path found, if there is one.
 * A further case takes away the permissions of a directory and expects an empty result instead of
 * a failure.
 */
#include "core/state_dir.h"

#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::core::state_dir {
namespace {

namespace fs = std::filesystem;

TEST(StateDirTest, FindsTheFirstLinkAtOrBelowTheDirectory) {
  struct Case {
    std::string name;
    std::function<void(const testing::FixtureTree&)> plant;
    std::optional<std::string> link; // relative to the root
  };
  // Links are planted at different depths, and some targets do not exist, so a link has to be
  // recognised without following it. A missing .kovrix, or a regular file in its place, yields no
  // result.
  const std::vector<Case> cases = {
      {"no directory yet", [](const testing::FixtureTree&) {}, std::nullopt},
      {"plain directories and files",
       [](const testing::FixtureTree& t) {
         t.write("root/.kovrix/cache/fingerprints/rust/x.bin", "x");
         t.write("root/.kovrix/logs/kovrix-1.log", "log");
       },
       std::nullopt},
      {"the directory itself",
       [](const testing::FixtureTree& t) { t.symlink("../elsewhere", "root/.kovrix"); },
       ".kovrix"},
      {"a cache directory",
       [](const testing::FixtureTree& t) {
         t.mkdir("root/.kovrix");
         t.symlink("/tmp", "root/.kovrix/cache");
       },
       ".kovrix/cache"},
      {"a file deep in the cache",
       [](const testing::FixtureTree& t) {
         t.mkdir("root/.kovrix/cache/embeddings/ollama");
         t.symlink("/dev/zero", "root/.kovrix/cache/embeddings/ollama/entry.bin");
       },
       ".kovrix/cache/embeddings/ollama/entry.bin"},
      {"a dangling log link",
       [](const testing::FixtureTree& t) {
         t.mkdir("root/.kovrix/logs");
         t.symlink("/nonexistent/target", "root/.kovrix/logs/kovrix-2.log");
       },
       ".kovrix/logs/kovrix-2.log"},
      {"a regular file named .kovrix",
       [](const testing::FixtureTree& t) { t.write("root/.kovrix", "not a directory"); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FixtureTree tree;
    tree.mkdir("root");
    c.plant(tree);
    const auto found = find_symlink(tree / "root");
    // This stops the case on a mismatch, so c.link is not dereferenced below when it is empty.
    ASSERT_EQ(found.has_value(), c.link.has_value());
    if (found) {
      // The result is the path of the link itself under the root, not the path it points to.
      EXPECT_EQ(*found, tree / "root" / *c.link);
    }
  }
}

TEST(StateDirTest, AnUnreadableDirectoryHasNothingToReport) {
  // Root ignores permission bits, so mode 0 would not make the directory unreadable.
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads every directory";
  testing::FixtureTree tree;
  tree.mkdir("root/.kovrix/cache");
  ::chmod((tree / "root/.kovrix/cache").c_str(), 0);
  // A failed EXPECT does not leave the test, so the mode is restored either way.
  EXPECT_FALSE(find_symlink(tree / "root").has_value());
  ::chmod((tree / "root/.kovrix/cache").c_str(), 0755);
}

} // namespace
} // namespace kovrix::core::state_dir
