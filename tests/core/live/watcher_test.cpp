/*
 * Runs the file watcher against real directories and follows changed paths from disk into its
 * channel. start_watcher hands back a watcher and a receiver together; the tests write, link or
 * remove files and then look at what the receiver yields. Where a path must be absent, the
 * receiver is first read up to a file written later, so absence is not judged too early. The last
 * test moves the receiver into a Scheduler over an open LiveSession and waits for the announcement
 * that follows a save.
 */
#include "core/live/watcher.h"

#include "core/live/scheduler.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FixtureTree;
using testing::python_copy;

const std::vector<std::string> kExtensions = {"py", "rs", "js"};

// Only the root is set; the other settings keep the defaults of Config. The config sits in a
// SharedSlot, the same form that session.shared_config() supplies in the last test.
SharedConfig default_config_for(const fs::path& root) {
  auto config = std::make_shared<config::Config>();
  config->root = root;
  return std::make_shared<SharedSlot<config::Config>>(std::move(config));
}

std::chrono::steady_clock::time_point in(std::chrono::milliseconds delay) {
  return std::chrono::steady_clock::now() + delay;
}

/// Every path received until `last` arrives (inotify keeps the order of one watch's events,
/// and `last` is written after everything else), or none when it does not come in time.
std::optional<std::vector<fs::path>> receive_through(PathReceiver& paths, const fs::path& last) {
  std::vector<fs::path> got;
  // The deadline is fixed once for the whole loop, so a stream of unrelated paths cannot stretch
  // the wait beyond 20 seconds.
  const auto deadline = in(20s);
  while (std::chrono::steady_clock::now() < deadline) {
    auto received = paths.receive_until(deadline);
    if (auto* path = std::get_if<fs::path>(&received)) {
      got.push_back(*path);
      if (*path == last)
        return got;
    } else if (std::holds_alternative<ChannelClosed>(received)) {
      // A closed channel can deliver nothing more, so the wait ends here instead of running to the
      // deadline.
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
  auto started = start_watcher(tree.root(), kExtensions, default_config_for(tree.root()),
                               config::config_watch_paths(tree.root(), std::nullopt));
  ASSERT_TRUE(started.has_value()) << started.error().message();

  const auto saved = tree.write("src/a.py", "x = 2\n");
  // Both levels are made while the watcher runs and a file follows at once, so the file must be
  // reported even if it lands before its directory has been picked up.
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
  // The removed file serves as its own end mark: its path was held back when it was written, so
  // receiving it now comes from the removal.
  const auto after_removal = receive_through(started->paths, excluded);
  ASSERT_TRUE(after_removal.has_value());
}

TEST(WatcherTest, LinkedDirectoriesAreWatchedOnceEvenInACycle) {
  FixtureTree tree;
  tree.write("a/b/x.py", "");
  tree.symlink(".", "a/b/up");       // back to a/b itself
  tree.symlink("../..", "a/b/root"); // back to the root
  auto started = start_watcher(tree.root(), kExtensions, default_config_for(tree.root()), {});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // Following the links by name would give a/b/up/up and so on without end; counting each real
  // directory once gives 3.
  EXPECT_EQ(started->watcher->watched_directories(), 3U); // the root, a and a/b
}

TEST(WatcherTest, ARootThatCannotBeWatchedLeavesNothingRunning) {
  FixtureTree tree;
  auto started =
      start_watcher(tree.root() / "missing", kExtensions, default_config_for(tree.root()), {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().code(), "watcher_init");
  EXPECT_EQ(started.error().message(),
            "filesystem watcher failed to start: No such file or directory (os error 2)");
}

TEST(WatcherTest, DroppingTheWatcherClosesTheChannel) {
  FixtureTree tree;
  auto started = start_watcher(tree.root(), kExtensions, default_config_for(tree.root()), {});
  ASSERT_TRUE(started.has_value());
  // The receiver outlives the watcher here. The check asks for ChannelClosed by type, so a wait
  // that merely ran out of time does not pass.
  started->watcher.reset();
  EXPECT_TRUE(std::holds_alternative<ChannelClosed>(started->paths.receive_until(in(20s))));
}

// The whole road on the real clock: a save on disk, the watcher, one flush, one announcement.
TEST(WatcherTest, ASaveInAWatchedWorkspaceIsAnalysedAndAnnouncedOnce) {
  FixtureTree tree;
  tree.write("a.py", python_copy("alpha_"));
  tree.write("c.py", "x = 1\n");
  auto opened = LiveSession::open(tree.root(), 30, false, std::nullopt, nullptr, false);
  ASSERT_TRUE(opened.has_value());
  LiveSession session = std::move(*opened);
  std::mutex mutex;
  auto started = start_watcher(tree.root(), kExtensions, session.shared_config(),
                               config::config_watch_paths(tree.root(), std::nullopt));
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // The receiver moves into the scheduler while the watcher stays in started, which must live
  // until the end of the test, since dropping it closes the channel. The scheduler is declared
  // after the session and the mutex and so is destroyed before them.
  Scheduler scheduler(session, mutex, std::move(started->paths));
  // Both subscriptions come before the save, so its state changes and its announcement cannot slip
  // by unheard.
  auto changes = scheduler.subscribe_report_changed();
  auto states = scheduler.subscribe_analysis_state();

  tree.write("b.py", python_copy("beta_"));

  auto announced = changes.receive_for(20s);
  ASSERT_TRUE(std::holds_alternative<ReportChangedParams>(announced));
  EXPECT_EQ(std::get<ReportChangedParams>(announced).generation, 2U);
  // a.py has no partner until b.py brings a second copy under another prefix; the pair makes the
  // one added cluster.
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
