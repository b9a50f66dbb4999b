/*
 * Drives LiveSession against small Python trees on disk and checks what each call leaves behind:
 * the generation number, the published report and configuration, the queued paths, the log lines
 * and the cached report file. A session starts in one of two ways. Opening analyses the tree at
 * once, while seeding serves a report cached by an earlier open and holds changed paths back until
 * a pipeline is installed. Tests that seed successfully therefore open and drop a session first,
 * just to leave the cache on disk. Snapshots are mostly compared as pointers, so equality means
 * that the very same report object is still published. The last test checks the file-state helpers
 * directly, without a session.
 */
#include "core/live/session.h"

#include "core/live/session_helpers.h"
#include "core/report/json.h"
#include "tests/support/counting_provider.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/live_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/renamed_copies.h"
#include "tests/support/sample_report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using testing::compact_json;
using testing::CountingProvider;
using testing::FixtureTree;
using testing::LogLines;
using testing::open_live_session;
using testing::python_copy;
using testing::read_bytes;
using testing::rewrite_later;
using testing::write_python_pair_and_unrelated;

// Seeds with the same minimum size of 30 that the direct open calls here use, and with no
// configuration options. The result is empty when the tree has no cached report.
std::optional<LiveSession> seed(const fs::path& root) {
  return LiveSession::seed_from_cache(root, 30, false, std::nullopt, nullptr, false);
}

// Truncates the file in place and leaves the modification time to the file system, so a caller
// that needs the old time has to put it back afterwards.
void overwrite(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// A delta that installed nothing starts and ends at the same generation and lists no clusters, so
// a single number describes it.
void expect_empty_delta_at(const pipeline::ReportDelta& delta, std::uint64_t generation) {
  EXPECT_EQ(delta.from_generation, generation);
  EXPECT_EQ(delta.to_generation, generation);
  EXPECT_TRUE(delta.clusters_added.empty());
  EXPECT_TRUE(delta.clusters_removed.empty());
  EXPECT_TRUE(delta.clusters_updated.empty());
}

TEST(LiveSessionTest, OpenAnalysesPublishesAndWritesTheCache) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  // Capturing has to begin before the open, because the line counted at the end is logged while
  // the session is being opened.
  LogLines logs;
  auto session = open_live_session(tree.root());

  EXPECT_EQ(session.generation(), 1U);
  ASSERT_NE(session.pipeline(), nullptr);
  ASSERT_EQ(session.report()->clusters.size(), 1U);
  // Pointer equality: readers of the shared slot get the session's own snapshot, not an equal
  // copy. The next check asks the same of the configuration.
  EXPECT_EQ(session.shared_report()->load(), session.report());
  EXPECT_EQ(session.shared_config()->load(), session.pipeline()->config());
  EXPECT_EQ(read_bytes(live_report_path(tree.root())), compact_json(*session.report()));
  EXPECT_EQ(logs.count("state_file_written generation=1"), 1U);
}

TEST(LiveSessionTest, FailedOpenWritesNothing) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  // The table header is never closed, so the file does not parse as TOML and the open fails on its
  // configuration.
  tree.write(".kovrix.toml", "[defaults\n");
  auto session = LiveSession::open(tree.root(), 30, false, std::nullopt, nullptr, false);
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind, CoreError::Kind::ConfigParse);
  EXPECT_FALSE(fs::exists(live_report_path(tree.root())));
}

TEST(LiveSessionTest, SeedServesTheCachedReportWithoutAPipeline) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  // The session is a temporary that ends with this statement. The report is copied out of it by
  // value, and the cache it wrote stays behind for the seed below.
  const auto analysed = *open_live_session(tree.root()).report();

  LogLines logs;
  auto session = seed(tree.root());
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->generation(), 1U);
  EXPECT_EQ(session->pipeline(), nullptr);
  ASSERT_EQ(session->report()->clusters.size(), 1U);
  // A matching cluster id shows that the seeded report carries the result of the earlier analysis.
  EXPECT_EQ(session->report()->clusters[0].id, analysed.clusters[0].id);
  EXPECT_EQ(session->shared_report()->load(), session->report());
  // Until a pipeline is installed the watcher filters with the defaults, rooted here.
  const auto config = session->shared_config()->load();
  EXPECT_EQ(config->root, tree.root());
  EXPECT_TRUE(config->path.empty());
  EXPECT_EQ(logs.count("INFO kovrix_core::live::session: lsp_seeded_from_cache cached_clusters=1"),
            1U);
}

TEST(LiveSessionTest, ConfigOptionsApplyToEveryConfigurationTheSessionLoads) {
  using config::RankingMode;
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  tree.write(".kovrix.toml", "[ranking]\nstructural_only = \"ignore\"\n");
  // Keep differs from both values the file holds in turn, ignore and then demote, so reading Keep
  // back cannot be the file's doing.
  const config::LoadOptions keep{.structural_only = RankingMode::Keep};
  auto session = LiveSession::open(tree.root(), 30, false, std::nullopt, nullptr, false, keep);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->shared_config()->load()->structural_only, RankingMode::Keep);

  // Held for comparison after the reload: without it, a Keep seen later could simply be the first
  // configuration still in place.
  const auto before = session->pipeline()->config();
  rewrite_later(tree.root() / ".kovrix.toml", "[ranking]\nstructural_only = \"demote\"\n");
  ASSERT_TRUE(session->apply_changes(std::vector<fs::path>{".kovrix.toml"}).has_value());
  ASSERT_NE(session->pipeline()->config(), before); // reloaded
  EXPECT_EQ(session->pipeline()->config()->structural_only, RankingMode::Keep);
  ASSERT_TRUE(session->rebuild().has_value());
  EXPECT_EQ(session->pipeline()->config()->structural_only, RankingMode::Keep);

  // Before a pipeline exists the defaults carry the options too.
  auto seeded =
      LiveSession::seed_from_cache(tree.root(), 30, false, std::nullopt, nullptr, false, keep);
  ASSERT_TRUE(seeded.has_value());
  EXPECT_EQ(seeded->shared_config()->load()->structural_only, RankingMode::Keep);
  // The same tree seeded without the options gives Demote, so the Keep just above came from them.
  EXPECT_EQ(seed(tree.root())->shared_config()->load()->structural_only, RankingMode::Demote);
}

// No session was opened on this tree beforehand, so there is no cached report to seed from.
TEST(LiveSessionTest, SeedWithoutACacheGivesNothing) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  EXPECT_FALSE(seed(tree.root()).has_value());
}

TEST(LiveSessionTest, SeedWindowQueuesChangesAndInstallReplaysThem) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  (void)open_live_session(tree.root());
  auto session = seed(tree.root());
  ASSERT_TRUE(session.has_value());
  const auto cached = session->report();

  // The background analysis sees the tree before the edit; the edit arrives meanwhile.
  auto opened = pipeline::PipelineSession::open(tree.root(), 30, false, std::nullopt, {});
  ASSERT_TRUE(opened.has_value());
  // The edit must follow the analysis above. The report about to be installed then still contains
  // the clone, and only the replay of the queue can remove it.
  rewrite_later(tree.root() / "b.py", "y = 2\n");
  // One file in two spellings, relative and absolute. The queue is expected to hold both,
  // unchanged and in this order.
  const std::vector<fs::path> changed = {"b.py", tree.root() / "b.py"};
  auto queued = session->apply_changes(changed);
  ASSERT_TRUE(queued.has_value());
  expect_empty_delta_at(*queued, 1);
  EXPECT_EQ(session->pending_paths(), changed);
  // Queueing publishes nothing: readers keep the cached snapshot until the install.
  EXPECT_EQ(session->report(), cached);

  auto previous = session->install_pipeline(std::move(opened->session), std::move(opened->report));
  ASSERT_TRUE(previous.has_value());
  // A successful install hands back the report it displaced, here the cached one from generation
  // 1.
  EXPECT_EQ(*previous, cached);
  // 2 for the install, 3 for the replayed edit, which removed the clone.
  EXPECT_EQ(session->generation(), 3U);
  EXPECT_TRUE(session->pending_paths().empty());
  EXPECT_TRUE(session->report()->clusters.empty());
  EXPECT_EQ(session->shared_report()->load(), session->report());
  EXPECT_EQ(session->shared_config()->load(), session->pipeline()->config());
}

TEST(LiveSessionTest, InstallWithoutQueuedPathsAddsOneGeneration) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  (void)open_live_session(tree.root());
  auto session = seed(tree.root());
  ASSERT_TRUE(session.has_value());
  auto opened = pipeline::PipelineSession::open(tree.root(), 30, false, std::nullopt, {});
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(session->install_pipeline(std::move(opened->session), std::move(opened->report)));
  // Seeding gave generation 1 and the install adds one. With an empty queue there is no replay to
  // add a third.
  EXPECT_EQ(session->generation(), 2U);
  EXPECT_EQ(session->report()->clusters.size(), 1U);
}

TEST(LiveSessionTest, ApplyChangesInstallsOnlyNewReports) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  auto session = open_live_session(tree.root());
  const auto cluster_id = session.report()->clusters.at(0).id;

  // Touching nothing analysed: same generation, same snapshot, empty delta.
  const auto before = session.report();
  // Nothing has written to c.py since the open, so naming it as changed gives the session nothing
  // new to report.
  const std::vector<fs::path> unrelated = {"c.py"};
  auto unchanged = session.apply_changes(unrelated);
  ASSERT_TRUE(unchanged.has_value());
  expect_empty_delta_at(*unchanged, 1);
  EXPECT_EQ(session.report(), before);

  rewrite_later(tree.root() / "b.py", "y = 2\n");
  const std::vector<fs::path> changed = {tree.root() / "b.py"};
  auto delta = session.apply_changes(changed);
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->from_generation, 1U);
  EXPECT_EQ(delta->to_generation, 2U);
  // Only one copy is left once b.py is rewritten, so the cluster is reported as removed and not as
  // updated.
  EXPECT_EQ(delta->clusters_removed, std::vector<std::string>{cluster_id});
  EXPECT_EQ(session.generation(), 2U);
  EXPECT_EQ(session.shared_report()->load(), session.report());
  // The cached report is the first analysis's; updates do not rewrite it.
  EXPECT_EQ(read_bytes(live_report_path(tree.root())), compact_json(*before));
}

// A directory moved away and made again before the batch is applied: the watcher names the old
// directory (its removal) and what it finds in the new one, and the files that went with the old
// one must leave the analysis although a directory of that name exists again.
TEST(LiveSessionTest, DirectoryReplacedWithinABatchDropsTheFilesThatWentWithIt) {
  FixtureTree tree;
  tree.write("src/a.py", python_copy("one_"));
  tree.write("src/b.py", python_copy("two_"));
  tree.write("c.py", python_copy("three_"));
  auto session = open_live_session(tree.root());
  // The three files hold renamed copies of one function, which gives a single cluster with three
  // occurrences to start from.
  ASSERT_EQ(session.report()->clusters.at(0).occurrences.size(), 3U);

  fs::rename(tree / "src", tree / "old");
  tree.write("src/b.py", python_copy("two_"));
  fs::remove_all(tree / "old");
  // By the time this batch is applied, src exists again and old is gone. A check that src exists
  // would therefore not reveal that src/a.py has left; no entry names that file directly.
  const std::vector<fs::path> changed = {tree / "src", tree / "old", tree / "src/b.py"};
  auto delta = session.apply_changes(changed);
  ASSERT_TRUE(delta.has_value());
  // Of the three files analysed at first, src/b.py and c.py remain. Their two copies still form
  // one cluster.
  EXPECT_EQ(session.pipeline()->files_analysed(), 2U);
  ASSERT_EQ(session.report()->clusters.size(), 1U);
  EXPECT_EQ(session.report()->clusters[0].occurrences.size(), 2U);
}

TEST(LiveSessionTest, RefreshIfStaleReanalysesChangedAndDeletedFiles) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing and take
    // the root as their argument.
    void (*change)(const fs::path& root);
  } cases[] = {
      {"new bytes and time", [](const fs::path& root) { rewrite_later(root / "b.py", "y = 2\n"); }},
      {"deleted", [](const fs::path& root) { fs::remove(root / "b.py"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    write_python_pair_and_unrelated(tree);
    auto session = open_live_session(tree.root());
    c.change(tree.root());
    // Capturing starts after the open and the change, so the count covers the refresh alone.
    LogLines logs;
    session.refresh_if_stale();
    // No path is handed over here: the refresh finds b.py by itself and applies it as one change,
    // taking the generation from 1 to 2.
    EXPECT_EQ(session.generation(), 2U);
    EXPECT_TRUE(session.report()->clusters.empty());
    EXPECT_EQ(logs.count("live_read_freshness_apply_changes stale_count=1"), 1U);
  }
}

TEST(LiveSessionTest, RefreshIfStaleLeavesFreshSnapshotsAlone) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  auto session = open_live_session(tree.root());
  // New bytes under the recorded time to the nanosecond do not count as a change.
  const auto file = tree.root() / "b.py";
  // Must be read before the overwrite, which would replace the time that the session recorded.
  const auto recorded = fs::last_write_time(file);
  overwrite(file, "y = 2\n");
  fs::last_write_time(file, recorded);

  const auto before = session.report();
  LogLines logs;
  session.refresh_if_stale();
  // The new bytes would have dissolved the clone, so an unchanged generation and snapshot show
  // that b.py was not analysed again.
  EXPECT_EQ(session.generation(), 1U);
  EXPECT_EQ(session.report(), before);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(LiveSessionTest, SeedWindowQueuesStaleFilesOnEveryRead) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  (void)open_live_session(tree.root());
  auto session = seed(tree.root());
  ASSERT_TRUE(session.has_value());
  rewrite_later(tree.root() / "a.py", "z = 3\n");
  session->refresh_if_stale();
  session->refresh_if_stale();
  // With no pipeline to apply the change, the second read finds a.py stale again. The queue keeps
  // both entries instead of merging them.
  EXPECT_EQ(session->pending_paths(),
            (std::vector<fs::path>{tree.root() / "a.py", tree.root() / "a.py"}));
  EXPECT_EQ(session->generation(), 1U);
}

TEST(LiveSessionTest, RebuildInstallsAFreshAnalysis) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  auto session = open_live_session(tree.root());
  const auto cluster_id = session.report()->clusters.at(0).id;
  // No changed path is passed on; the rebuild analyses the tree as it stands and finds the edit
  // that way.
  tree.write("b.py", "y = 2\n");
  auto delta = session.rebuild();
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->from_generation, 1U);
  EXPECT_EQ(delta->to_generation, 2U);
  EXPECT_EQ(delta->clusters_removed, std::vector<std::string>{cluster_id});
  EXPECT_EQ(session.generation(), 2U);
}

TEST(LiveSessionTest, FailedRebuildKeepsTheSession) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  auto session = open_live_session(tree.root());
  // The pipeline's address is kept so that the end of the test can tell the old pipeline from an
  // equal replacement.
  const auto* pipeline = session.pipeline();
  const auto report = session.report();
  tree.write(".kovrix.toml", "[defaults\n");
  auto delta = session.rebuild();
  ASSERT_FALSE(delta.has_value());
  EXPECT_EQ(delta.error().code(), "core_error");
  // The failed rebuild leaves generation, snapshot and pipeline as they were, so the session keeps
  // serving its last good analysis.
  EXPECT_EQ(session.generation(), 1U);
  EXPECT_EQ(session.report(), report);
  EXPECT_EQ(session.pipeline(), pipeline);
}

// Update failures need a file the process cannot read; root reads everything.
TEST(LiveSessionTest, FailedReplayKeepsTheInstallAndDropsTheQueue) {
  if (::geteuid() == 0)
    GTEST_SKIP() << "root can read a file without permissions";
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  (void)open_live_session(tree.root());
  auto session = seed(tree.root());
  ASSERT_TRUE(session.has_value());
  auto opened = pipeline::PipelineSession::open(tree.root(), 30, false, std::nullopt, {});
  ASSERT_TRUE(opened.has_value());
  // The background analysis has already read b.py by now. Taking its permissions away next makes
  // only the replay fail, not the analysis being installed.
  rewrite_later(tree.root() / "b.py", python_copy("gamma_"));
  ::chmod((tree.root() / "b.py").c_str(), 0);
  const std::vector<fs::path> changed = {"b.py"};
  ASSERT_TRUE(session->apply_changes(changed));
  auto installed = session->install_pipeline(std::move(opened->session), std::move(opened->report));
  ::chmod((tree.root() / "b.py").c_str(), 0644);
  // Checked only once the permissions are back, because a failing ASSERT returns from the test at
  // once and would leave the file unreadable.
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().code(), "core_error");
  // Seeding gave 1 and the install gave 2; the failed replay adds nothing. An error from the
  // install call therefore does not mean that the pipeline was refused.
  EXPECT_EQ(session->generation(), 2U);
  EXPECT_TRUE(session->pending_paths().empty());
  EXPECT_NE(session->pipeline(), nullptr);
}

TEST(LiveSessionTest, EmbeddingPassRunsOnlyInBackgroundMode) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background);
    FixtureTree tree;
    write_python_pair_and_unrelated(tree);
    // The test keeps its own reference to the provider, so it can read the batch count while the
    // session is using it.
    auto provider = std::make_shared<CountingProvider>();
    auto session = open_live_session(tree.root(), background, provider);
    EXPECT_EQ(provider->batches > 0, background);
    EXPECT_EQ(session.report()->embedding_provenance.has_value(), background);

    // Gives c.py another renamed copy, so the update has a new function to embed.
    rewrite_later(tree.root() / "c.py", python_copy("gamma_"));
    // Counted again here because the open may already have run batches; only growth beyond this
    // number belongs to the update.
    const int before = provider->batches;
    const std::vector<fs::path> changed = {"c.py"};
    ASSERT_TRUE(session.apply_changes(changed));
    EXPECT_EQ(provider->batches > before, background);
  }
}

TEST(LiveSessionTest, StaleFilesShareEntriesAcrossPathSpellings) {
  FixtureTree tree;
  const auto a = tree.write("src/a.py", "x = 1\n");
  const auto b = tree.write("src/b.py", "x = 2\n");
  report::Report r;
  report::ReportCluster cluster;
  // Four occurrences name three distinct files: src/a.py twice, src/b.py with a doubled slash, and
  // one that was never written.
  cluster.occurrences = {{.path = "src/a.py"},
                         {.path = a},                           // same file, absolute
                         {.path = "src//b.py", .hidden = true}, // hidden ones count too
                         {.path = "src/missing.py"}};
  r.clusters.push_back(cluster);

  FileStates states;
  record_file_states(states, tree.root(), r);
  // Four occurrences shrink to two entries, since both spellings of src/a.py share one.
  EXPECT_EQ(states.size(), 2U); // the missing file has no entry
  EXPECT_EQ(stale_files(states, tree.root(), r),
            std::vector<fs::path>{tree.root() / "src/missing.py"});

  // Rewritten in the order b, a, while the list expected below has a first, so the result does not
  // follow the order of the edits.
  rewrite_later(b, "x = 3\n");
  rewrite_later(a, "x = 4\n");
  // src/a.py is listed once although two occurrences name it, and the missing file still counts as
  // stale.
  EXPECT_EQ(stale_files(states, tree.root(), r),
            (std::vector<fs::path>{a, b, tree.root() / "src/missing.py"}));

  // A file that can no longer be examined loses its entry.
  fs::remove(a);
  // Called for its effect on the map: asking about the deleted file drops its entry, and only the
  // one for src/b.py is left.
  file_state(states, tree.root(), "src/a.py");
  EXPECT_EQ(states.size(), 1U);
}

} // namespace
} // namespace kovrix::core::live
