/*
 * Feeds hand-made notifier events to a WatchFilter and reads what comes out of its path channel,
 * with no real file watching involved. An event passes from handle() through the tests on kind,
 * extension, exclusion and configuration path, and the surviving paths land in the receiver, which
 * drain() empties. All of it runs on the test's own thread, so whatever handle() forwards is
 * already queued when it returns. Further tests cover a configuration published later, notifier
 * failures and a full channel.
 */
#include "core/live/watch/filter.h"

#include "tests/support/fixture_tree.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::LogLines;

// Holds js and go so that the excluded index.js and api.go cases are dropped for their directory,
// not their extension. It leaves out toml, so a TOML file passes only by its name or as a
// configuration path.
const std::vector<std::string> kFilteredExtensions = {"rs", "py", "js", "go"};

// Loads the configuration as it stands on disk at the time of the call, so a test writes
// .kovrix.toml first. Each call makes a new slot; a filter sees later changes only through the
// slot it was given.
SharedConfig shared_config_for(const fs::path& root) {
  auto loaded = config::Config::load_for_root(root);
  EXPECT_TRUE(loaded.has_value());
  return std::make_shared<SharedSlot<config::Config>>(
      std::make_shared<const config::Config>(std::move(*loaded)));
}

// Stops at the first result that is not a path, and uses that result up. A ChangesLost notice
// would end it early, so a test expecting one receives it before draining.
std::vector<fs::path> drain(PathReceiver& receiver) {
  std::vector<fs::path> out;
  for (;;) {
    auto got = receiver.try_receive();
    if (auto* path = std::get_if<fs::path>(&got))
      out.push_back(*path);
    else
      return out;
  }
}

TEST(WatchFilterTest, ForwardsOnlyWhatMayMatterToTheAnalysis) {
  FixtureTree tree;
  tree.write(".kovrix.toml", "[defaults]\nexclude = [\"gen/**\"]\n");
  const fs::path root = tree.root();
  using K = WatchEventKind;
  // The forwarded list is compared exactly, in order and spelling. In the case with a path given
  // twice, "./a.py" counts as a repeat of "a.py" and the first spelling is kept.
  struct Case {
    const char* name;
    K kind;
    std::vector<fs::path> paths;
    std::vector<fs::path> forwarded;
  } cases[] = {
      {"a saved source file", K::Modify, {root / "src/a.rs"}, {root / "src/a.rs"}},
      {"extensions ignore case", K::Modify, {root / "src/A.RS"}, {root / "src/A.RS"}},
      {"a created source file", K::Create, {root / "new.go"}, {root / "new.go"}},
      {"a relative path", K::Modify, {"src/b.py"}, {"src/b.py"}},
      {"an unsupported extension", K::Modify, {root / "notes.txt"}, {}},
      {"a crate's manifest", K::Modify, {root / "b/Cargo.toml"}, {root / "b/Cargo.toml"}},
      {"another TOML file", K::Modify, {root / "b/rustfmt.toml"}, {}},
      {"a dot file has no extension", K::Create, {root / ".env"}, {}},
      {"a name ending in a dot", K::Modify, {root / "a."}, {}},
      {"a built-in excluded directory", K::Modify, {root / "node_modules/x/index.js"}, {}},
      {"an excluded pattern", K::Modify, {root / "gen/api.go"}, {}},
      {"a removal skips every test",
       K::Remove,
       {root / "node_modules/x/index.js"},
       {root / "node_modules/x/index.js"}},
      {"the configuration file", K::Create, {root / ".kovrix.toml"}, {root / ".kovrix.toml"}},
      {"an ignore file anywhere",
       K::Modify,
       {root / "src/deep/.gitignore"},
       {root / "src/deep/.gitignore"}},
      {"an ignore file under an excluded directory",
       K::Modify,
       {root / "build/.ignore"},
       {root / "build/.ignore"}},
      {"the repository's exclude file",
       K::Modify,
       {root / ".git/info/exclude"},
       {root / ".git/info/exclude"}},
      {"a path twice in one event",
       K::Modify,
       {root / "a.py", root / "./a.py", root / "b.py"},
       {root / "a.py", root / "b.py"}},
      {"an access", K::Access, {root / "a.py"}, {}},
      {"another kind", K::Other, {root / "a.py"}, {}},
      {"an unspecified kind", K::Any, {root / "a.py"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new channel and filter for each case, so nothing queued or remembered carries over into
    // the next one.
    auto [sender, receiver] = make_path_channel();
    WatchFilter filter(std::move(sender), kFilteredExtensions, shared_config_for(root),
                       config::config_watch_paths(root, std::nullopt));
    filter.handle(WatchEvent{c.kind, c.paths});
    EXPECT_EQ(drain(receiver), c.forwarded);
  }
}

TEST(WatchFilterTest, AFailureIsDroppedWithoutATrace) {
  FixtureTree tree;
  auto [sender, receiver] = make_path_channel();
  WatchFilter filter(std::move(sender), kFilteredExtensions, shared_config_for(tree.root()), {});
  // Capturing begins after the filter is built, so only what handle() logs can fail the test.
  LogLines logs;
  filter.handle(std::unexpected(std::string("No space left on device (os error 28)")));
  EXPECT_TRUE(drain(receiver).empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST(WatchFilterTest, ExclusionsFollowThePublishedConfiguration) {
  FixtureTree tree;
  const auto file = tree.root() / "gen/api.go";
  auto shared = shared_config_for(tree.root());
  auto [sender, receiver] = make_path_channel();
  WatchFilter filter(std::move(sender), kFilteredExtensions, shared, {});
  // There is no .kovrix.toml yet, so gen/ is not excluded. This first event shows that the later
  // silence comes from the new configuration.
  filter.handle(WatchEvent{WatchEventKind::Modify, {file}});
  EXPECT_EQ(drain(receiver), std::vector<fs::path>{file});

  // The session reloads `.kovrix.toml` and publishes the new configuration: the filter, which
  // was built before, must judge with it from now on.
  tree.write(".kovrix.toml", "[defaults]\nexclude = [\"gen/**\"]\n");
  // The second load goes through a temporary slot, and only the configuration in it is put into
  // the slot the filter shares. Publishing to a separate slot would leave the filter judging by
  // the old one.
  publish_config(shared, shared_config_for(tree.root())->load());
  filter.handle(WatchEvent{WatchEventKind::Modify, {file}});
  EXPECT_TRUE(drain(receiver).empty());
}

TEST(WatchFilterTest, ConfigurationPathsMatchThroughLinksAndAsGiven) {
  FixtureTree tree;
  tree.write("real/kovrix.toml", "");
  tree.symlink("real", "alias");
  // Reaches the file through a link and a "." component, while the event below names it by its
  // real path, so comparing the spellings would not match them.
  const auto through_link = tree.root() / "alias/./kovrix.toml"; // exists at start
  const auto not_yet = tree.root() / "later/settings.toml";      // does not exist at start
  auto [sender, receiver] = make_path_channel();
  WatchFilter filter(std::move(sender), kFilteredExtensions, shared_config_for(tree.root()),
                     {through_link, not_yet});

  const auto real = tree.root() / "real/kovrix.toml";
  const auto other_toml = tree.root() / "real/other.toml";
  tree.write("real/other.toml", "");
  // None of the three has a watched extension, so the first two pass only as configuration paths.
  // The third lies beside a configuration file and shows that its directory is not let through as
  // a whole.
  filter.handle(WatchEvent{WatchEventKind::Modify, {real, not_yet, other_toml}});
  // Forwarded as the notifier named them, not in their canonical form.
  EXPECT_EQ(drain(receiver), (std::vector<fs::path>{real, not_yet}));
}

TEST(WatchFilterTest, PathsBeyondTheChannelsCapacityAreDroppedAndTheLossReported) {
  FixtureTree tree;
  auto [sender, receiver] = make_path_channel(kPathChannelCapacity);
  WatchFilter filter(std::move(sender), kFilteredExtensions, shared_config_for(tree.root()), {});
  WatchEvent burst{WatchEventKind::Modify, {}};
  for (std::size_t i = 0; i < kPathChannelCapacity + 10; ++i)
    burst.paths.push_back(tree.root() / ("f" + std::to_string(i) + ".py"));
  LogLines logs;
  filter.handle(burst);
  // Ten paths do not fit, yet the burst logs a single warning.
  EXPECT_EQ(logs.count("WARN kovrix_core::live::watcher: changed path dropped"), 1U);
  // The loss comes out ahead of the paths queued before it, so it has to be taken first for
  // drain() to reach them.
  EXPECT_TRUE(std::holds_alternative<ChangesLost>(receiver.try_receive()));
  const auto kept = drain(receiver);
  ASSERT_EQ(kept.size(), kPathChannelCapacity);
  // The earliest paths are kept and the last ten dropped; a full channel does not push out what it
  // already holds.
  EXPECT_EQ(kept.back(), burst.paths[kPathChannelCapacity - 1]);

  // The notifier's own overflow reaches the receiver the same way.
  filter.changes_lost();
  EXPECT_TRUE(std::holds_alternative<ChangesLost>(receiver.try_receive()));
}

} // namespace
} // namespace kovrix::core::live
