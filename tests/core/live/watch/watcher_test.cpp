#include "core/live/watch/watcher.h"

#include "core/base/paths.h"
#include "core/live/scheduler.h"
#include "tests/support/deadline.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FixtureTree;
using testing::python_copy;

const std::vector<std::string> kWatchedExtensions = {"py", "rs", "js"};

SharedConfig default_config_for(const fs::path& root) {
  auto config = std::make_shared<config::Config>();
  config->root = root;
  return std::make_shared<SharedSlot<config::Config>>(std::move(config));
}

/// Every path received until `last` arrives (inotify keeps the order of one watch's events,
/// and `last` is written after everything else), or none when it does not come in time.
std::optional<std::vector<fs::path>> receive_through(PathReceiver& paths, const fs::path& last) {
  std::vector<fs::path> got;
  const auto deadline = testing::deadline_in(20s);
  while (std::chrono::steady_clock::now() < deadline) {
    auto received = paths.receive_until(deadline);
    if (auto* path = std::get_if<fs::path>(&received)) {
      got.push_back(*path);
      if (*path == last)
        return got;
    } else if (std::holds_alternative<ChannelClosed>(received)) {
      break;
    }
  }
  return std::nullopt;
}

bool contains(const std::vector<fs::path>& paths, const fs::path& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

TEST(WatcherTest, ChangesBelowTheRootReachTheChannelThroughTheFilter) {
  FixtureTree tree;
  tree.write("src/a.py", "x = 1\n");
  auto started = start_watcher(tree.root(), kWatchedExtensions, default_config_for(tree.root()),
                               config::config_watch_paths(tree.root(), std::nullopt));
  ASSERT_TRUE(started.has_value()) << started.error().message();

  const auto saved = tree.write("src/a.py", "x = 2\n");
  tree.mkdir("late/deeper");
  const auto in_new_directory = tree.write("late/deeper/b.rs", "fn f() {}\n");
  const auto excluded = tree.write("node_modules/pkg/index.js", "x\n");
  const auto unsupported = tree.write("notes.txt", "x\n");
  const auto config_file = tree.write(".kovrix.toml", "[defaults]\n");
  const auto last = tree.write("zz_last.py", "y = 1\n");

  const auto got = receive_through(started->paths, last);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(contains(*got, saved));
  EXPECT_TRUE(contains(*got, in_new_directory)) << "a directory made after the start is watched";
  EXPECT_TRUE(contains(*got, config_file));
  EXPECT_FALSE(contains(*got, excluded));
  EXPECT_FALSE(contains(*got, unsupported));

  // A removal passes whatever the path.
  fs::remove(excluded);
  const auto after_removal = receive_through(started->paths, excluded);
  ASSERT_TRUE(after_removal.has_value());
}

/// Every path received until all of `wanted` have arrived, or none when they do not in time.
std::optional<std::vector<fs::path>> receive_all(PathReceiver& paths,
                                                 const std::vector<fs::path>& wanted) {
  std::vector<fs::path> got;
  const auto deadline = testing::deadline_in(20s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::all_of(wanted.begin(), wanted.end(),
                    [&](const fs::path& p) { return contains(got, p); }))
      return got;
    auto received = paths.receive_until(deadline);
    if (auto* path = std::get_if<fs::path>(&received))
      got.push_back(*path);
    else if (std::holds_alternative<ChannelClosed>(received))
      break;
  }
  return std::nullopt;
}

bool under(const fs::path& path, const fs::path& dir) {
  return paths::PathKey(path).starts_with(paths::PathKey(dir));
}

// A moved directory is its old subtree removed and its new one created: the old name is
// announced as removed (which takes every analysed file below it along), every file under the
// new name as created, and later changes below it carry the new name. Out of the root, nothing
// below it is heard any more; back in, it is watched again.
TEST(WatcherTest, MovedDirectoriesAreFollowedInOutAndWithin) {
  FixtureTree tree;
  FixtureTree outside;
  tree.write("pkg/alpha.py", "a = 1\n");
  tree.write("pkg/sub/beta.py", "b = 1\n");
  auto started =
      start_watcher(tree.root(), kWatchedExtensions, default_config_for(tree.root()), {});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& channel = started->paths;

  fs::rename(tree / "pkg", tree / "pkg2");
  auto got =
      receive_all(channel, {tree / "pkg", tree / "pkg2/alpha.py", tree / "pkg2/sub/beta.py"});
  ASSERT_TRUE(got.has_value()) << "the rename names the old directory and every moved file";

  tree.write("pkg2/sub/beta.py", "b = 2\n");
  const auto added = tree.write("pkg2/sub/new.py", "n = 1\n");
  got = receive_through(channel, added);
  ASSERT_TRUE(got.has_value()) << "a file made in the moved directory is heard";
  EXPECT_TRUE(contains(*got, tree / "pkg2/sub/beta.py"));
  EXPECT_TRUE(std::none_of(got->begin(), got->end(), [&](const fs::path& p) {
    return under(p, tree / "pkg");
  })) << "nothing is named by the old path";

  fs::rename(tree / "pkg2", outside / "moved");
  got = receive_through(channel, tree / "pkg2");
  ASSERT_TRUE(got.has_value()) << "a directory moved out of the root is removed";
  // Changes out there are none of the watcher's business any more.
  outside.write("moved/sub/beta.py", "b = 3\n");
  outside.write("moved/late.py", "l = 1\n");
  const auto marker = tree.write("marker.py", "m = 1\n");
  got = receive_through(channel, marker);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(std::none_of(got->begin(), got->end(), [&](const fs::path& p) {
    return under(p, tree / "pkg2");
  })) << "a directory moved out is no longer watched";

  fs::rename(outside / "moved", tree / "back");
  got = receive_all(channel, {tree / "back/alpha.py", tree / "back/late.py",
                              tree / "back/sub/beta.py", tree / "back/sub/new.py"});
  ASSERT_TRUE(got.has_value()) << "a directory moved in counts as created, file by file";
  const auto inside_back = tree.write("back/sub/again.py", "x = 1\n");
  ASSERT_TRUE(receive_through(channel, inside_back).has_value());
}

TEST(WatcherTest, LinkedDirectoriesAreWatchedOnceEvenInACycle) {
  FixtureTree tree;
  tree.write("a/b/x.py", "");
  tree.symlink(".", "a/b/up");       // back to a/b itself
  tree.symlink("../..", "a/b/root"); // back to the root
  auto started =
      start_watcher(tree.root(), kWatchedExtensions, default_config_for(tree.root()), {});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->watcher->watched_directories(), 3U); // the root, a and a/b
}

// Links are followed: a link made after the start to a directory is watched like a directory
// made there, its files counting as created.
TEST(WatcherTest, ALinkMadeToADirectoryIsWatched) {
  FixtureTree tree;
  FixtureTree outside;
  outside.write("shared/alpha.py", "a = 1\n");
  auto started =
      start_watcher(tree.root(), kWatchedExtensions, default_config_for(tree.root()), {});
  ASSERT_TRUE(started.has_value()) << started.error().message();

  tree.symlink((outside / "shared").string(), "linked");
  ASSERT_TRUE(receive_all(started->paths, {tree / "linked/alpha.py"}).has_value());
  outside.write("shared/later.py", "l = 1\n");
  EXPECT_TRUE(receive_all(started->paths, {tree / "linked/later.py"}).has_value());
}

// A directory can come within reach with no event anywhere in the tree: a link that led nowhere
// whose target is made later. A rescan watches it; one after the link is gone drops its watch.
TEST(WatcherTest, ARescanWatchesWhatCameWithinReachAndDropsWhatLeftIt) {
  FixtureTree tree;
  FixtureTree outside;
  tree.write("src/a.py", "a = 1\n");
  tree.symlink((outside / "later").string(), "linked");
  auto started =
      start_watcher(tree.root(), kWatchedExtensions, default_config_for(tree.root()), {});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& channel = started->paths;
  ASSERT_EQ(started->watcher->watched_directories(), 2U); // the root and src
  const auto rescan = started->watcher->rescanner();

  outside.write("later/x.py", "x = 1\n");
  rescan();
  EXPECT_EQ(started->watcher->watched_directories(), 3U);
  outside.write("later/y.py", "y = 1\n");
  EXPECT_TRUE(receive_all(channel, {tree / "linked/y.py"}).has_value())
      << "the directory behind the link is heard after the rescan";

  // Removing a link removes no directory: only a rescan finds the watch stale.
  fs::remove(tree / "linked");
  ASSERT_TRUE(receive_all(channel, {tree / "linked"}).has_value());
  rescan();
  EXPECT_EQ(started->watcher->watched_directories(), 2U);
  outside.write("later/z.py", "z = 1\n");
  const auto marker = tree.write("src/marker.py", "m = 1\n");
  const auto got = receive_through(channel, marker);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(contains(*got, tree / "linked/z.py")) << "nothing is named through a gone link";

  // Once the watcher is gone, the rescanner does nothing.
  started->watcher.reset();
  rescan();
}

// A directory moved away with a link to it left at its old name, as tools that relocate a
// directory do: its files and later changes are named by where it really is now.
TEST(WatcherTest, ADirectoryMovedAndLinkedBackIsNamedWhereItIs) {
  FixtureTree tree;
  tree.write("pkg/alpha.py", "a = 1\n");
  auto started =
      start_watcher(tree.root(), kWatchedExtensions, default_config_for(tree.root()), {});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const fs::path from = round == 0 ? tree / "pkg" : tree / ("moved" + std::to_string(round - 1));
    const fs::path to = tree / ("moved" + std::to_string(round));
    if (round > 0)
      fs::remove(tree / "pkg");
    fs::rename(from, to);
    fs::create_directory_symlink(to.filename(), tree / "pkg");
    ASSERT_TRUE(receive_all(started->paths, {to / "alpha.py"}).has_value());
    const auto later =
        tree.write(to.filename().string() + "/later" + std::to_string(round) + ".py", "l = 1\n");
    const auto got = receive_through(started->paths, later);
    ASSERT_TRUE(got.has_value()) << "a file made in the moved directory is heard by its name";
  }
}

// A watch that starts after an analysis hands on what changed since the analysis began: files
// written, and every file of a directory moved in meanwhile (its files keep their old times).
TEST(WatcherTest, WhatChangedSinceTheAnalysisBeganIsHandedOnAtTheStart) {
  FixtureTree tree;
  tree.write("old.py", "o = 1\n");
  tree.write("kept/old.py", "k = 1\n");
  tree.write("away/moved.py", "m = 1\n");
  std::this_thread::sleep_for(100ms);
  const auto analysis_began = std::chrono::system_clock::now();
  std::this_thread::sleep_for(100ms);
  const auto written = tree.write("kept/new.py", "n = 1\n");
  const auto made = tree.write("fresh/deep/x.py", "x = 1\n");
  fs::rename(tree / "away", tree / "in");

  auto started = start_watcher(tree.root(), kWatchedExtensions, default_config_for(tree.root()), {},
                               analysis_began);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  const auto marker = tree.write("zz_marker.py", "z = 1\n");
  const auto got = receive_through(started->paths, marker);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(contains(*got, written));
  EXPECT_TRUE(contains(*got, made));
  EXPECT_TRUE(contains(*got, tree / "in/moved.py"));
  EXPECT_FALSE(contains(*got, tree / "old.py"));
  EXPECT_FALSE(contains(*got, tree / "kept/old.py"));
}

// The root moved away and another made at its path, as `mv proj old && git clone ... proj`
// does: the old tree's files leave (its root is announced as removed) and nothing it does is
// heard any more, not even under its old names; the new root is watched from the start and
// analysed whole (a loss), and whoever asked is told it is back.
TEST(WatcherTest, ARootMovedAwayIsForgottenAndOneMadeAgainIsWatchedAnew) {
  FixtureTree parent;
  FixtureTree outside;
  const fs::path root = parent / "ws";
  parent.write("ws/pkg/a.py", "a = 1\n");
  auto started = start_watcher(root, kWatchedExtensions, default_config_for(root), {});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  std::atomic<int> found_again = 0;
  started->watcher->on_root_back([&found_again] { ++found_again; });
  auto& channel = started->paths;

  fs::rename(root, outside / "old");
  ASSERT_TRUE(receive_through(channel, root).has_value()) << "the root's files leave";
  outside.write("old/pkg/a.py", "a = 2\n");
  parent.write("ws/pkg/b.py", "b = 1\n");
  std::vector<fs::path> got;
  bool lost = false;
  const auto deadline = testing::deadline_in(20s);
  while (!lost && std::chrono::steady_clock::now() < deadline) {
    auto received = channel.receive_until(deadline);
    if (auto* path = std::get_if<fs::path>(&received))
      got.push_back(*path);
    lost = std::holds_alternative<ChangesLost>(received);
  }
  ASSERT_TRUE(lost) << "the root made again is analysed whole";
  const auto late = parent.write("ws/pkg/late.py", "l = 1\n");
  const auto after = receive_through(channel, late);
  ASSERT_TRUE(after.has_value()) << "the root made again is watched";
  got.insert(got.end(), after->begin(), after->end());
  EXPECT_FALSE(contains(got, root / "pkg/a.py")) << "the moved tree is not heard";
  EXPECT_EQ(found_again.load(), 1);
}

TEST(WatcherTest, ARootThatCannotBeWatchedLeavesNothingRunning) {
  FixtureTree tree;
  auto started = start_watcher(tree.root() / "missing", kWatchedExtensions,
                               default_config_for(tree.root()), {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code(), "watcher_init");
  EXPECT_EQ(started.error().message(),
            "filesystem watcher failed to start: No such file or directory (os error 2)");
}

TEST(WatcherTest, DroppingTheWatcherClosesTheChannel) {
  FixtureTree tree;
  auto started =
      start_watcher(tree.root(), kWatchedExtensions, default_config_for(tree.root()), {});
  ASSERT_TRUE(started.has_value());
  started->watcher.reset();
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(
      started->paths.receive_until(testing::deadline_in(20s))));
}

// The whole route on the real clock: a save on disk, the watcher, one flush, one announcement.
TEST(WatcherTest, ASaveInAWatchedWorkspaceIsAnalysedAndAnnouncedOnce) {
  FixtureTree tree;
  tree.write("a.py", python_copy("alpha_"));
  tree.write("c.py", "x = 1\n");
  auto opened = LiveSession::open(tree.root(), 30, false, std::nullopt, nullptr, false);
  ASSERT_TRUE(opened.has_value());
  LiveSession session = std::move(*opened);
  std::mutex mutex;
  auto started = start_watcher(tree.root(), kWatchedExtensions, session.shared_config(),
                               config::config_watch_paths(tree.root(), std::nullopt));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  Scheduler scheduler(session, mutex, std::move(started->paths));
  auto changes = scheduler.subscribe_report_changed();
  auto states = scheduler.subscribe_analysis_state();

  tree.write("b.py", python_copy("beta_"));

  auto announced = changes.receive_for(20s);
  ASSERT_TRUE(std::holds_alternative<ReportChangedParams>(announced));
  EXPECT_EQ(std::get<ReportChangedParams>(announced).generation, 2U);
  EXPECT_EQ(std::get<ReportChangedParams>(announced).summary.clusters_added, 1U);
  EXPECT_TRUE(std::holds_alternative<AnalysisRunning>(std::get<AnalysisState>(states.receive())));
  EXPECT_EQ(std::get<AnalysisState>(states.receive()), AnalysisState(AnalysisIdle{}));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(session.generation(), 2U);
  }
  // The events of one save fall into one batch: nothing further follows.
  EXPECT_TRUE(std::holds_alternative<Empty>(states.receive_for(600ms)));
}

} // namespace
} // namespace kovrix::core::live
