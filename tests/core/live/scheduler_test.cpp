#include "core/live/scheduler.h"

#include "tests/support/fixture_tree.h"
#include "tests/support/live_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <thread>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FixtureTree;
using testing::LogLines;
using testing::open_live_session;
using testing::python_copy;

/// Time that moves only when the test says so.
class FakeClock final : public Clock {
public:
  [[nodiscard]] std::uint64_t now_ms() const override { return now_.load(); }
  [[nodiscard]] std::string_view debug_name() const override { return "FakeClock"; }
  void set(std::uint64_t ms) { now_.store(ms); }
  void advance(std::uint64_t ms) { now_.fetch_add(ms); }

private:
  std::atomic<std::uint64_t> now_ = 0;
};

template <typename T>
std::vector<T> drain(BroadcastReceiver<T>& receiver) {
  std::vector<T> out;
  for (;;) {
    auto got = receiver.try_receive();
    if (auto* value = std::get_if<T>(&got))
      out.push_back(*value);
    else
      return out;
  }
}

// One copy of a function and an unrelated file: no cluster until a second copy appears.
void write_single(const FixtureTree& tree) {
  tree.write("a.py", python_copy("alpha_"));
  tree.write("c.py", "x = 1\n");
}

/// A live session on a fixture tree with a scheduler task driven by hand.
struct Harness {
  explicit Harness(void (*write)(const FixtureTree&) = write_single)
      : session((write(tree), open_live_session(tree.root()))),
        task(session, mutex, clock, report_changed, analysis_state) {
    task.start();
  }

  /// Ticks every 50 ms of clock time from `from` through `to`; at each time the paths due
  /// then are received before the tick. Returns the clock times of the flushes.
  std::vector<std::uint64_t> run(std::uint64_t from, std::uint64_t to,
                                 const std::multimap<std::uint64_t, fs::path>& pushes = {}) {
    std::vector<std::uint64_t> flushes;
    auto next_push = pushes.begin();
    for (std::uint64_t t = from; t <= to; t += 50) {
      clock->set(t);
      for (; next_push != pushes.end() && next_push->first <= t; ++next_push)
        EXPECT_TRUE(task.receive(next_push->second));
      if (task.tick())
        flushes.push_back(t);
    }
    return flushes;
  }

  FixtureTree tree;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::mutex mutex;
  LiveSession session;
  BroadcastSender<ReportChangedParams> report_changed{kBroadcastCapacity};
  BroadcastSender<AnalysisState> analysis_state{kBroadcastCapacity};
  BroadcastReceiver<ReportChangedParams> changes = report_changed.subscribe();
  BroadcastReceiver<AnalysisState> states = analysis_state.subscribe();
  SchedulerTask task;
};

TEST(DebouncerTest, KeepsDistinctPathsInComponentOrder) {
  auto clock = std::make_shared<FakeClock>();
  Debouncer debouncer(clock);
  EXPECT_TRUE(debouncer.empty());
  clock->set(100);
  debouncer.push("a-b");
  clock->set(180);
  debouncer.push("a/b");
  clock->set(260);
  debouncer.push("a//b/"); // the same path as a/b: not added, but stamped
  EXPECT_EQ(debouncer.first_change_ms(), 100U);
  EXPECT_EQ(debouncer.last_change_ms(), 260U);

  auto batch = debouncer.drain();
  // "/" sorts after "-" as a byte, but a/b is one component longer than a: it comes first.
  EXPECT_EQ(batch.paths, (std::vector<fs::path>{"a/b", "a-b"}));
  EXPECT_FALSE(batch.lost);
  EXPECT_TRUE(debouncer.empty());
  EXPECT_FALSE(debouncer.first_change_ms().has_value());
  EXPECT_FALSE(debouncer.last_change_ms().has_value());

  debouncer.push_lost();
  EXPECT_FALSE(debouncer.empty()) << "a loss alone is something to flush";
  EXPECT_TRUE(debouncer.drain().lost);
  EXPECT_FALSE(debouncer.drain().lost);
}

TEST(DebouncerTest, DueAfterAQuietSpellOrAtTheAgeLimit) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> pushes; // clock times of the changes
    std::uint64_t now;
    bool due;
    std::optional<std::uint64_t> due_in; // what the scheduler's thread waits before flushing
  } cases[] = {
      {"nothing pending", {}, 10'000, false, std::nullopt},
      {"249 ms quiet", {1000}, 1249, false, 1},
      {"250 ms quiet", {1000}, 1250, true, 0},
      {"busy but 1999 ms old", {1000, 2800}, 2999, false, 1},
      {"100 ms after the latest of two", {1000, 2400}, 2500, false, 150},
      {"busy and 2000 ms old", {1000, 2800}, 3000, true, 0},
      {"clock stepped back below the latest change", {1000}, 500, false, 750},
      {"stepped back, then 250 ms past the change", {1000}, 1250, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    Debouncer debouncer(clock);
    for (const auto t : c.pushes) {
      clock->set(t);
      debouncer.push("a.py");
    }
    EXPECT_EQ(debouncer.due(c.now), c.due);
    EXPECT_EQ(debouncer.due_in(c.now), c.due_in);
  }
}

TEST(SchedulerTest, WorstWeightSkipsNaNAndNeverGoesBelowZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> added;
    std::vector<double> updated;
    double worst;
  } cases[] = {
      {"NaN is skipped", {0.4, nan}, {1.7}, 1.7},
      {"added clusters count", {2.5, nan}, {1.7}, 2.5},
      {"only negative weights", {-1.0}, {-0.5}, 0.0},
      {"no clusters", {}, {}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline::ReportDelta delta;
    auto with_weight = [](double w) {
      report::ReportCluster cluster;
      cluster.weight = w;
      return cluster;
    };
    for (const double w : c.added)
      delta.clusters_added.push_back(with_weight(w));
    for (const double w : c.updated)
      delta.clusters_updated.push_back(with_weight(w));
    delta.clusters_removed = {"x", "y", "z"};
    EXPECT_EQ(worst_weight(delta), c.worst);
    EXPECT_EQ(report_changed_params(9, delta),
              (ReportChangedParams{9, {c.added.size(), 3, c.updated.size(), c.worst}}));
  }
}

TEST(SchedulerTest, ASaveFlushesOnceAfterAQuietSpellAndAnnouncesTheNewGeneration) {
  Harness h;
  h.tree.write("b.py", python_copy("beta_")); // the save makes a second copy
  const auto flushes = h.run(1000, 2000, {{1000, h.tree.root() / "b.py"}});

  EXPECT_EQ(flushes, std::vector<std::uint64_t>{1250});
  EXPECT_EQ(h.session.generation(), 2U);
  ASSERT_EQ(h.session.report()->clusters.size(), 1U);
  const auto changes = drain(h.changes);
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0],
            (ReportChangedParams{2, {1, 0, 0, h.session.report()->clusters[0].weight}}));
  EXPECT_GT(changes[0].summary.worst_weight, 0.0);
  EXPECT_EQ(drain(h.states), (std::vector<AnalysisState>{AnalysisRunning{1250}, AnalysisIdle{}}));
}

TEST(SchedulerTest, AStreamOfSavesFlushesAtTheAgeLimitThenAfterTheQuietSpell) {
  Harness h;
  h.tree.write("b.py", python_copy("beta_"));
  std::multimap<std::uint64_t, fs::path> pushes;
  for (std::uint64_t t = 0; t <= 3000; t += 100)
    pushes.emplace(t, h.tree.root() / (t % 200 == 0 ? "b.py" : "c.py"));
  LogLines logs;
  const auto flushes = h.run(0, 4000, pushes);

  // The first window opened at 0 and is cut at 2000; the change at 2100 opens the next,
  // which ends 250 ms after the last change at 3000.
  EXPECT_EQ(flushes, (std::vector<std::uint64_t>{2000, 3250}));
  // Only the first flush changed the report; the second one found the bytes analysed already,
  // so it ran no pass and announced nothing, not even a state.
  EXPECT_EQ(drain(h.states), (std::vector<AnalysisState>{AnalysisRunning{2000}, AnalysisIdle{}}));
  const auto changes = drain(h.changes);
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].generation, 2U);
  EXPECT_EQ(logs.count("DEBUG kovrix_core::live::scheduler: batch changes nothing analysed; no "
                       "pass generation=2 paths=2"),
            1U);
}

// A batch runs a pass, with its states, only when it can change what is analysed: bytes written
// again as they were, or a path that came and went without ever being analysed, run none.
TEST(SchedulerTest, ABatchThatChangesNothingAnalysedRunsNoPass) {
  struct Case {
    const char* name;
    void (*change)(const FixtureTree& tree);
    const char* pushed;
    bool runs;
  } cases[] = {
      {"same bytes written again",
       [](const FixtureTree& tree) {
         testing::rewrite_later(tree / "a.py", testing::read_bytes(tree / "a.py"));
       },
       "a.py", false},
      {"a temporary file that came and went", [](const FixtureTree&) {}, "4913", false},
      {"an unchanged file", [](const FixtureTree&) {}, "c.py", false},
      {"an analysed file deleted", [](const FixtureTree& tree) { fs::remove(tree / "c.py"); },
       "c.py", true},
      {"an analysed file edited", [](const FixtureTree& tree) { tree.write("c.py", "y = 2\n"); },
       "c.py", true},
      {"the configuration file, even absent", [](const FixtureTree&) {}, ".kovrix.toml", true},
      // The bytes behind the link are analysed already, but not under this name any more.
      {"an analysed file replaced by a link to another",
       [](const FixtureTree& tree) {
         fs::remove(tree / "c.py");
         tree.symlink("a.py", "c.py");
       },
       "c.py", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.change(h.tree);
    // Relative and absolute spellings alike, together with a path that never existed.
    const std::multimap<std::uint64_t, fs::path> pushes = {
        {0, c.pushed}, {0, h.tree / c.pushed}, {0, h.tree / "gone.py"}};
    EXPECT_EQ(h.run(0, 300, pushes), std::vector<std::uint64_t>{250});
    const auto states = drain(h.states);
    if (c.runs)
      EXPECT_EQ(states, (std::vector<AnalysisState>{AnalysisRunning{250}, AnalysisIdle{}}));
    else
      EXPECT_TRUE(states.empty()) << states.size();
    EXPECT_EQ(h.session.generation(), c.runs ? 2U : 1U);
    // No case touches a cluster (the tree has none), so even a pass that ran announces nothing.
    EXPECT_TRUE(drain(h.changes).empty());
  }
}

// Two copies and an unrelated file.
void write_pair(const FixtureTree& tree) {
  write_single(tree);
  tree.write("b.py", python_copy("beta_"));
}

// Only a pass that adds, removes or updates a cluster is announced; one that changes other bytes
// still runs, with its states, and still moves the generation, so nothing made for the older
// analysis is reused.
TEST(SchedulerTest, APassThatChangesNoClusterIsNotAnnounced) {
  struct Case {
    const char* name;
    void (*change)(const FixtureTree& tree);
    const char* pushed;
    ReportChangeSummary announced; // all zero: nothing
  } cases[] = {
      {"an unrelated file edited",
       [](const FixtureTree& tree) { tree.write("c.py", "y = 2\n"); },
       "c.py",
       {}},
      {"an unrelated file deleted",
       [](const FixtureTree& tree) { fs::remove(tree / "c.py"); },
       "c.py",
       {}},
      {"a new file with no copy",
       [](const FixtureTree& tree) { tree.write("d.py", "print('d')\n"); },
       "d.py",
       {}},
      {"a copy deleted",
       [](const FixtureTree& tree) { fs::remove(tree / "b.py"); },
       "b.py",
       {0, 1, 0, 0.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(write_pair);
    ASSERT_EQ(h.session.report()->clusters.size(), 1U);
    c.change(h.tree);
    EXPECT_EQ(h.run(0, 300, {{0, h.tree / c.pushed}}), std::vector<std::uint64_t>{250});
    EXPECT_EQ(drain(h.states), (std::vector<AnalysisState>{AnalysisRunning{250}, AnalysisIdle{}}));
    EXPECT_EQ(h.session.generation(), 2U);
    const auto changes = drain(h.changes);
    if (changes_clusters(c.announced)) {
      ASSERT_EQ(changes.size(), 1U);
      EXPECT_EQ(changes[0], (ReportChangedParams{2, c.announced}));
    } else {
      EXPECT_TRUE(changes.empty()) << changes[0].summary.clusters_updated;
    }
  }
}

TEST(SchedulerTest, AFailedFlushReportsTheErrorAndAnotherWritersChangeIsNotAnnouncedAgain) {
  Harness h([](const FixtureTree& tree) {
    write_single(tree);
    tree.write(".ignore", "ignored.py\n");
  });
  // A loss makes the flush re-analyse everything, which the broken configuration fails.
  h.tree.write(".kovrix.toml", "[defaults\n");
  EXPECT_TRUE(h.task.receive(ChangesLost{}));
  EXPECT_EQ(h.run(0, 300), std::vector<std::uint64_t>{250});
  const auto states = drain(h.states);
  ASSERT_EQ(states.size(), 2U) << "Running, then Errored, and no Idle";
  EXPECT_EQ(states[0], AnalysisState(AnalysisRunning{250}));
  ASSERT_TRUE(std::holds_alternative<AnalysisErrored>(states[1]));
  const auto& message = std::get<AnalysisErrored>(states[1]).message;
  EXPECT_NE(message.find(".kovrix.toml"), std::string::npos) << message;
  EXPECT_TRUE(drain(h.changes).empty());
  EXPECT_EQ(h.task.last_broadcast_generation(), 1U);

  // An editor change moves the generation without the scheduler.
  std::filesystem::remove(h.tree.root() / ".kovrix.toml");
  h.tree.write("b.py", python_copy("beta_"));
  {
    std::lock_guard lock(h.mutex);
    const std::vector<fs::path> edited = {"b.py"};
    ASSERT_TRUE(h.session.apply_changes(edited).has_value());
  }
  ASSERT_EQ(h.session.generation(), 2U);
  // That writer announced its change; this flush (of a new file the ignore rules keep out, so
  // its pass runs) changes nothing itself and announces no change.
  h.tree.write("ignored.py", python_copy("delta_"));
  LogLines logs;
  EXPECT_EQ(h.run(1000, 1300, {{1000, "ignored.py"}}), std::vector<std::uint64_t>{1250});
  EXPECT_TRUE(drain(h.changes).empty());
  EXPECT_EQ(logs.count("DEBUG kovrix_core::live::scheduler: no-op pass; nothing broadcast "
                       "generation=2 paths=1"),
            1U);
  EXPECT_EQ(drain(h.states), (std::vector<AnalysisState>{AnalysisRunning{1250}, AnalysisIdle{}}));
  EXPECT_EQ(h.task.last_broadcast_generation(), 2U);

  // A flush that does change the report announces its own generation.
  h.tree.write("c.py", python_copy("gamma_"));
  EXPECT_EQ(h.run(2000, 2300, {{2000, "c.py"}}), std::vector<std::uint64_t>{2250});
  const auto changes = drain(h.changes);
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].generation, 3U);
  EXPECT_EQ(changes[0].summary.clusters_updated, 1U);
}

TEST(SchedulerTest, LostChangesReanalyseTheWholeWorkspace) {
  Harness h;
  // A new copy appears, but its path never reaches the scheduler (dropped on a full channel).
  h.tree.write("b.py", python_copy("beta_"));
  LogLines logs;
  EXPECT_TRUE(h.task.receive(ChangesLost{}));
  EXPECT_TRUE(h.task.receive(h.tree.root() / "c.py"));
  EXPECT_EQ(h.run(0, 300), std::vector<std::uint64_t>{250});

  EXPECT_EQ(h.session.generation(), 2U);
  EXPECT_EQ(h.session.report()->clusters.size(), 1U);
  const auto changes = drain(h.changes);
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0].summary.clusters_added, 1U);
  EXPECT_EQ(logs.count("WARN kovrix_core::live::scheduler: changes were lost; re-analysing the "
                       "whole workspace paths=1"),
            1U);
}

TEST(SchedulerTest, LostChangesDuringTheSeedWindowWaitForTheFullAnalysis) {
  FixtureTree tree;
  write_single(tree);
  (void)open_live_session(tree.root()); // writes the cached report
  auto session = LiveSession::seed_from_cache(tree.root(), 30, false, std::nullopt, nullptr, false);
  ASSERT_TRUE(session.has_value());
  auto clock = std::make_shared<FakeClock>();
  std::mutex mutex;
  BroadcastSender<ReportChangedParams> changed(kBroadcastCapacity);
  BroadcastSender<AnalysisState> states(kBroadcastCapacity);
  auto state_rx = states.subscribe();
  SchedulerTask task(*session, mutex, clock, changed, states);
  task.start();
  EXPECT_TRUE(task.receive(ChangesLost{}));
  EXPECT_TRUE(task.receive(tree.root() / "c.py"));
  clock->set(250);
  EXPECT_TRUE(task.tick());
  // No analysis of its own: the paths wait for the pipeline that the seed's analysis installs.
  EXPECT_EQ(session->pipeline(), nullptr);
  EXPECT_EQ(session->pending_paths(), std::vector<fs::path>{tree.root() / "c.py"});
  EXPECT_EQ(drain(state_rx), (std::vector<AnalysisState>{AnalysisRunning{250}, AnalysisIdle{}}));
}

TEST(SchedulerTest, TheThreadFlushesWhatTheChannelDelivers) {
  FixtureTree tree;
  write_single(tree);
  auto session = open_live_session(tree.root());
  std::mutex mutex;
  auto clock = std::make_shared<FakeClock>();
  auto [sender, receiver] = make_path_channel();
  Scheduler scheduler(session, mutex, std::move(receiver), clock);
  auto changes = scheduler.subscribe_report_changed();
  auto states = scheduler.subscribe_analysis_state();

  tree.write("b.py", python_copy("beta_"));
  ASSERT_EQ(sender.try_send(tree.root() / "b.py"), PathSender::Sent::Queued);
  // Clock time moves on in steps until the flush shows; the thread ticks in real time.
  std::optional<ReportChangedParams> announced;
  for (int step = 0; step < 1000 && !announced; ++step) {
    clock->advance(50);
    auto got = changes.receive_for(10ms);
    if (auto* params = std::get_if<ReportChangedParams>(&got))
      announced = *params;
  }
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->generation, 2U);
  EXPECT_EQ(announced->summary.clusters_added, 1U);
  ASSERT_TRUE(std::holds_alternative<AnalysisRunning>(std::get<AnalysisState>(states.receive())));
  EXPECT_EQ(std::get<AnalysisState>(states.receive()), AnalysisState(AnalysisIdle{}));
}

TEST(SchedulerTest, TheThreadEndsWhenTheChannelClosesAndDropsWhatIsPending) {
  FixtureTree tree;
  write_single(tree);
  auto session = open_live_session(tree.root());
  std::mutex mutex;
  auto clock = std::make_shared<FakeClock>();
  auto [sender, receiver] = make_path_channel();
  Scheduler scheduler(session, mutex, std::move(receiver), clock);
  auto states = scheduler.subscribe_analysis_state();

  tree.write("b.py", python_copy("beta_"));
  ASSERT_EQ(sender.try_send(tree.root() / "b.py"), PathSender::Sent::Queued);
  { auto gone = std::move(sender); }
  while (!scheduler.finished())
    std::this_thread::sleep_for(1ms);
  clock->advance(10'000);
  EXPECT_TRUE(std::holds_alternative<Empty>(states.try_receive()));
  EXPECT_EQ(session.generation(), 1U);
}

} // namespace
} // namespace kovrix::core::live
