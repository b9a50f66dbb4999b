/*
 * Checks how the `.kovrix` directory below a root is kept clear of symbolic links. find_symlink
 * searches the existing tree and gives the first link it meets, while open_below goes down from
 * the root one directory after another, creates them if asked, and on refusal says where and why
 * it stopped. In both tables a case carries a function that plants its files in a fresh
 * FixtureTree before the call, and the outcome is compared with a path in that tree.
 */
#include "core/base/state_dir.h"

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
    // Called once `root` exists and before the search, so a case only adds what makes it special.
    std::function<void(const testing::FixtureTree&)> plant;
    std::optional<std::string> link; // relative to the root
  };
  const std::vector<Case> cases = {
      {"no directory yet", [](const testing::FixtureTree&) {}, std::nullopt},
      {"plain directories and files",
       [](const testing::FixtureTree& t) {
         t.write("root/.kovrix/cache/fingerprints/rust/x.bin", "x");
         t.write("root/.kovrix/logs/kovrix-1.log", "log");
       },
       std::nullopt},
      {"the directory itself",
       [](const testing::FixtureTree& t) { t.symlink("../elsewhere", "root/.kovrix"); }, ".kovrix"},
      {"a cache directory",
       [](const testing::FixtureTree& t) {
         t.mkdir("root/.kovrix");
         t.symlink("/tmp", "root/.kovrix/cache");
       },
       ".kovrix/cache"},
      {"a file deep in the cache",
       [](const testing::FixtureTree& t) {
         t.mkdir("root/.kovrix/cache/embeddings/ollama");
         // The entry has to be judged by its own type. Reading through it would never reach an
         // end, as /dev/zero has none.
         t.symlink("/dev/zero", "root/.kovrix/cache/embeddings/ollama/entry.bin");
       },
       ".kovrix/cache/embeddings/ollama/entry.bin"},
      {"a dangling log link",
       [](const testing::FixtureTree& t) {
         t.mkdir("root/.kovrix/logs");
         // A test that follows links reports a dangling one as missing, so this case passes only
         // if the link itself is looked at.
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
    // Stopping here on a mismatch also guards the dereference of c.link below, which is valid only
    // when a link was expected.
    ASSERT_EQ(found.has_value(), c.link.has_value());
    if (found) {
      EXPECT_EQ(*found, tree / "root" / *c.link);
    }
  }
}

TEST(StateDirTest, AnUnreadableDirectoryHasNothingToReport) {
  // Permission bits do not stop root, so mode 0 would not make the directory unreadable.
  if (::geteuid() == 0)
    GTEST_SKIP() << "root reads every directory";
  testing::FixtureTree tree;
  tree.mkdir("root/.kovrix/cache");
  ::chmod((tree / "root/.kovrix/cache").c_str(), 0);
  // A directory that cannot be listed gives the same answer as one without links, not an error.
  EXPECT_FALSE(find_symlink(tree / "root").has_value());
  ::chmod((tree / "root/.kovrix/cache").c_str(), 0755);
}

// Every directory from `.kovrix` down is entered without following a link, whatever the link
// points at; the root itself is taken as the system resolves it and never created.
TEST(StateDirTest, OpenBelowRefusesEveryLinkOnTheWayAndCreatesNothingBehindOne) {
  struct Case {
    std::string name;
    std::function<void(const testing::FixtureTree&)> plant;
    std::string dir; // relative to the root
    bool create;
    std::string refused; // relative to the tree; empty: opened
    // True when a symbolic link caused the refusal; the error text must mention one in exactly
    // these cases.
    bool link;
  };
  const std::string fp = ".kovrix/cache/fingerprints/python";
  const std::vector<Case> cases = {
      {"created from nothing", [](const testing::FixtureTree&) {}, fp, true, "", false},
      {"the root reached through a link",
       [](const testing::FixtureTree& t) {
         // The loop has already made `root` as an empty directory, so it has to go before a link
         // can take its name.
         t.mkdir("real");
         ::rmdir((t / "root").c_str());
         t.symlink("real", "root");
       },
       fp, true, "", false},
      {"missing without create", [](const testing::FixtureTree&) {}, fp, false, "root/.kovrix",
       false},
      {".kovrix linked outside",
       [](const testing::FixtureTree& t) { t.symlink((t / "outside").string(), "root/.kovrix"); },
       fp, true, "root/.kovrix", true},
      {".kovrix linked inside the root",
       [](const testing::FixtureTree& t) {
         // A link is refused even if its target stays inside the root. The target "state" is
         // relative to the link's own directory, so it means root/state.
         t.mkdir("root/state");
         t.symlink("state", "root/.kovrix");
       },
       fp, true, "root/.kovrix", true},
      {"cache linked",
       [](const testing::FixtureTree& t) {
         t.mkdir("root/.kovrix");
         t.symlink((t / "outside").string(), "root/.kovrix/cache");
       },
       fp, true, "root/.kovrix/cache", true},
      {"a deeper directory linked",
       [](const testing::FixtureTree& t) {
         t.mkdir("root/.kovrix/cache");
         t.symlink((t / "outside").string(), "root/.kovrix/cache/fingerprints");
       },
       fp, true, "root/.kovrix/cache/fingerprints", true},
      {"a dangling link",
       [](const testing::FixtureTree& t) {
         // Creating directories through this link would bring outside/missing into being, which
         // the emptiness check at the end of the loop would catch.
         t.symlink((t / "outside/missing").string(), "root/.kovrix");
       },
       fp, true, "root/.kovrix", true},
      {"a file in place of a directory",
       [](const testing::FixtureTree& t) { t.write("root/.kovrix/cache", "x"); }, fp, true,
       "root/.kovrix/cache", false},
      {"a root that does not exist",
       [](const testing::FixtureTree& t) { ::rmdir((t / "root").c_str()); }, fp, true, "root",
       false},
      {"a path that climbs out", [](const testing::FixtureTree&) {}, ".kovrix/../../outside", true,
       "root/.kovrix/../../outside", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FixtureTree tree;
    tree.mkdir("root");
    tree.mkdir("outside");
    c.plant(tree);
    // The full path is passed along with the root. Only what lies below the root is subject to the
    // link rule, which is why a root that is itself a link still opens.
    const auto opened = open_below(tree / "root", tree / "root" / c.dir, c.create);
    ASSERT_EQ(opened.has_value(), c.refused.empty());
    if (opened) {
      EXPECT_TRUE(opened->valid());
      EXPECT_TRUE(fs::is_directory(tree / "root" / c.dir));
    } else {
      // The path is that of the first directory that could not be entered, such as
      // root/.kovrix/cache when cache is a link. For the path that climbs out it is the whole
      // request with its ".." parts, since path comparison does not normalise them.
      EXPECT_EQ(opened.error().path, tree / c.refused);
      EXPECT_EQ(opened.error().link, c.link);
      EXPECT_EQ(opened.error().text().find("symbolic link") != std::string::npos, c.link)
          << opened.error().text();
    }
    // Checked after success and refusal alike: a refusal that came too late would leave a new
    // directory behind. root/state/cache would show that the link inside the root had been
    // followed.
    EXPECT_TRUE(fs::is_empty(tree / "outside"));
    EXPECT_FALSE(fs::exists(tree / "root/state/cache"));
  }
}

} // namespace
} // namespace kovrix::core::state_dir
