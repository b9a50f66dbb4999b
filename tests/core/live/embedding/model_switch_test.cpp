/*
 * Checks a switch of the embedding provider from the request to the report it installs or fails to
 * install. The request advances the session's embedding epoch and queues a job holding that epoch
 * and the current report generation; a refresh then analyses the tree and may commit only while
 * both still match. Some tests call the queue and commit steps directly on a LiveSession, others
 * go through LiveApi and wait for its background refreshes before judging the result. Recorded
 * progress reports and captured log lines show which stages a refresh went through.
 */
#include "core/live/embedding/model_switch.h"

#include "core/live/api.h"
#include "tests/support/counting_provider.h"
#include "tests/support/fake_ollama_server.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/live_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using testing::CountingProvider;
using testing::FixtureTree;
using testing::LogLines;
using testing::open_live_session;
using testing::python_copy;
using testing::rewrite_later;
using testing::write_python_pair;

// Long enough that only a hung refresh reaches it; never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(60);

// Collects the progress reports from whichever thread sends them.
class SwitchProgressRecorder {
public:
  // The callback captures this, so the recorder must outlive every report sent through the sink.
  // The tests that go through LiveApi therefore declare the recorder before the api, which makes
  // it the later of the two to be destroyed.
  EmbeddingProgressSink sink() {
    return std::make_shared<const std::function<void(const EmbeddingProgress&)>>(
        [this](const EmbeddingProgress& p) {
          {
            std::lock_guard lock(mutex_);
            seen_.push_back(p);
          }
          // Sent after the lock is released, so a woken waiter can take the mutex at once.
          changed_.notify_all();
        });
  }
  // Hands out a copy, so a caller can walk the reports without the lock while a refresh goes on
  // appending.
  std::vector<EmbeddingProgress> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Reports of other models are dropped before neighbours are compared, so two refreshes running
  // side by side do not break up each other's runs. A phase that comes back after a different one
  // is listed again: Starting, Running, Running, Starting gives Starting, Running, Starting.
  std::vector<EmbeddingPhase> phases_of(std::string_view model) const {
    std::vector<EmbeddingPhase> out;
    for (const auto& p : seen())
      if (p.model_id == model && (out.empty() || out.back() != p.phase))
        out.push_back(p.phase); // runs of "running" collapse to one
    return out;
  }
  bool wait_for(EmbeddingPhase phase, std::string_view model) {
    std::unique_lock lock(mutex_);
    // The predicate searches the whole history, not just the latest report, so a phase that was
    // reported before this call, or that others have followed since, still counts. False means
    // that kPatience ran out.
    return changed_.wait_for(lock, kPatience, [&] {
      for (const auto& p : seen_)
        if (p.phase == phase && p.model_id == model)
          return true;
      return false;
    });
  }

private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<EmbeddingProgress> seen_;
};

// Holds its first batch until the test opens the gate, so that the test can act while a refresh
// is in the middle of its analysis. Later batches (a flush's among them) pass straight through.
class GatedProvider final : public embedding::EmbeddingProvider {
public:
  // The model id "g" is what the tests pass to phases_of to pick out this provider's reports; 4
  // equals the length of the vectors handed out below.
  embedding::EmbeddingSpec spec() const override { return {"gated", "g", "v1", 4}; }
  std::optional<embedding::EmbeddingError> health_check() const override { return std::nullopt; }
  std::expected<embedding::Vector, embedding::EmbeddingError>
  embed(std::string_view) const override {
    return embedding::Vector{0, 1, 0, 0};
  }
  std::size_t max_batch_size() const override { return 16; }
  std::size_t max_input_chars() const override { return 6000; }
  std::expected<std::vector<embedding::Vector>, embedding::EmbeddingError>
  embed_batch(const std::vector<std::string>& texts) const override {
    std::unique_lock lock(mutex_);
    // Only the caller that finds entered_ false waits. The wait gives up the mutex, so a second
    // batch arriving meanwhile sees entered_ true and returns its vectors although the gate is
    // still closed.
    if (!entered_) {
      entered_ = true;
      // One condition variable serves both directions, entered_ towards the test and open_ towards
      // the batch, so each side rechecks its own flag after a wake-up.
      changed_.notify_all();
      // Has no timeout: if open() is never called, the refresh never ends and
      // block_until_refreshes_done never returns. A gate opened beforehand lets the batch through
      // without waiting.
      changed_.wait(lock, [this] { return open_; });
    }
    // One vector for each text, the same whatever the text says, so the count matches the request.
    return std::vector<embedding::Vector>(texts.size(), embedding::Vector{0, 1, 0, 0});
  }
  std::string debug_repr() const override { return "GatedProvider"; }

  bool wait_until_entered() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [this] { return entered_; });
  }
  // Const because OpenOnExit holds the gate by const reference; this is why the state below is
  // mutable. Opening twice is harmless, as happens when the guard runs after a test has already
  // opened the gate.
  void open() const {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

  /// Opens the gate when the test ends early, so that no refresh is left waiting.
  struct OpenOnExit {
    // Only a reference, so the provider must outlive the guard. The tests declare the guard after
    // both the api and the provider, so it runs first and the gate is open before either of them
    // goes.
    const GatedProvider& gate;
    ~OpenOnExit() { gate.open(); }
  };

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool entered_ = false; // Guarded by mutex_.
  mutable bool open_ = false;    // Guarded by mutex_.
};

LiveApi open_api(const fs::path& root, EmbeddingProgressSink sink) {
  auto session = open_live_session(root);
  // Set before the session is moved behind its lock, so the Queued report of the very first switch
  // already reaches the sink. A null sink means that no progress is reported.
  session.set_embedding_progress(std::move(sink));
  return LiveApi(std::make_shared<LockedSession>(std::move(session)), MergePlanners{});
}

// Covers the queue step alone: no refresh is run, so the provider, the epoch and the flag must
// change while the report stays as it is.
TEST(EmbeddingSwitchTest, QueueInstallsTheProviderAndCountsWhatTheRefreshWillEmbed) {
  FixtureTree tree;
  write_python_pair(tree);
  auto opened = open_live_session(tree.root()); // also writes the cached report
  // Reads the report cached by the opening above, so the two lines cannot change places.
  auto seeded = LiveSession::seed_from_cache(tree.root(), 30, false, std::nullopt, nullptr, false);
  ASSERT_TRUE(seeded.has_value());

  struct Case {
    const char* name;
    LiveSession* session;
    bool expect_counted;
  };
  // Each case has a session of its own, so both start from epoch 0 and reach 1. The opened session
  // has an analysis to count subtrees from; the seeded one yields a total of 0.
  for (const Case& c :
       {Case{"open analysis", &opened, true}, Case{"cache-seed window", &*seeded, false}}) {
    SCOPED_TRACE(c.name);
    SwitchProgressRecorder recorder;
    c.session->set_embedding_progress(recorder.sink());
    const auto provider = std::make_shared<CountingProvider>();
    // The queue step itself sends the Queued report, which is why the sink is set first and why
    // exactly one report is expected below.
    const auto job = queue_embedding_refresh(*c.session, provider);

    EXPECT_EQ(c.session->provider(), provider);
    EXPECT_TRUE(c.session->background_embeddings());
    EXPECT_EQ(c.session->embedding_epoch(), 1U);
    EXPECT_EQ(job.embedding_epoch, 1U);
    // The commit later compares this number with the session's generation to notice a report
    // installed in between.
    EXPECT_EQ(job.base_generation, c.session->generation());
    EXPECT_EQ(job.root, tree.root());
    EXPECT_EQ(job.total > 0, c.expect_counted);
    EXPECT_EQ(c.session->generation(), 1U); // queueing installs no report
    EXPECT_EQ(recorder.seen(),
              (std::vector<EmbeddingProgress>{{EmbeddingPhase::Queued, "counting", "m", 0,
                                               job.total, std::string(kQueuedEmbeddingMessage)}}));
  }
}

// Queues a job, lets something happen to the session, then tries to commit. The job holds epoch 1
// and generation 1. A later switch or an advanced epoch makes the session's epoch 2, so the job is
// Superseded; a flush leaves the epoch at 1 but makes the generation 2, so it is Outdated.
TEST(EmbeddingSwitchTest, CommitOnlyWhenNeitherASwitchNorANewerReportCameFirst) {
  struct Case {
    const char* name;
    std::function<void(LiveSession&, const FixtureTree&)> meanwhile;
    std::optional<RefreshDiscard::Reason> discarded;
  };
  const std::vector<Case> cases = {
      {"nothing happened", [](LiveSession&, const FixtureTree&) {}, std::nullopt},
      {"a later switch",
       [](LiveSession& s, const FixtureTree&) {
         (void)queue_embedding_refresh(s, std::make_shared<CountingProvider>());
       },
       RefreshDiscard::Reason::Superseded},
      {"off advanced the epoch",
       [](LiveSession& s, const FixtureTree&) { s.advance_embedding_epoch(); },
       RefreshDiscard::Reason::Superseded},
      {"a flush installed a newer generation",
       [](LiveSession& s, const FixtureTree& tree) {
         rewrite_later(tree / "b.py", python_copy("gamma_"));
         const std::vector<fs::path> changed{"b.py"};
         // An ASSERT inside this lambda leaves only the lambda; the checks of the case still run
         // after it.
         ASSERT_TRUE(s.apply_changes(changed).has_value());
         ASSERT_EQ(s.generation(), 2U);
       },
       RefreshDiscard::Reason::Outdated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    write_python_pair(tree);
    auto session = open_live_session(tree.root());
    auto job = queue_embedding_refresh(session, std::make_shared<CountingProvider>());
    c.meanwhile(session, tree);
    // Taken after the interference, so a discarded commit is measured against what the
    // interference left. In the flush case that is generation 2, and the error must name base 1
    // and current 2.
    const auto generation_before = session.generation();
    const auto snapshot_before = session.report();

    // No refresh is run here: a copy of the current report with a provenance added plays the
    // analysed result, which makes it unequal to the snapshot it replaces.
    report::Report refreshed = *snapshot_before;
    refreshed.embedding_provenance = report::EmbeddingProvenance{
        .provider_id = "counting", .model_id = "m", .model_version = "v1", .dimensions = 4};
    const auto outcome = commit_embeddings(session, job, refreshed);
    if (c.discarded) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().reason, *c.discarded);
      EXPECT_EQ(outcome.error().base_generation, 1U);
      EXPECT_EQ(outcome.error().current_generation, generation_before);
      EXPECT_EQ(session.generation(), generation_before);
      // Compares the pointers, so even an equal report installed anew would fail here.
      EXPECT_EQ(session.report(), snapshot_before);
      continue;
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->previous_generation, 1U);
    // The commit hands back the snapshot it replaced along with its generation, so that a caller
    // can keep it for later deltas.
    EXPECT_EQ(outcome->previous, snapshot_before);
    EXPECT_EQ(outcome->provenance, refreshed.embedding_provenance);
    EXPECT_EQ(session.generation(), 2U);
    // The session's own report and the shared one that readers load must both show the new report
    // after a single commit.
    EXPECT_EQ(*session.report(), refreshed);
    EXPECT_EQ(*session.shared_report()->load(), refreshed);
    EXPECT_NE(session.pipeline(), nullptr); // the analysis the session had stays
  }
}

TEST(EmbeddingSwitchTest, OllamaSwitchRefreshesInTheBackgroundAndCommits) {
  testing::FakeOllamaServer server;
  // The server lists the model with its tag while the switch below asks for the bare name; the
  // provenance is expected to carry the name as it was asked for.
  server.set_models({{"nomic-embed-text:latest", "abcde", 1}});
  FixtureTree tree;
  write_python_pair(tree);

  // Without a sink the refresh must commit just the same.
  for (const bool with_sink : {true, false}) {
    SCOPED_TRACE(with_sink ? "with a progress sink" : "without one");
    SwitchProgressRecorder recorder;
    LogLines logs;
    const auto api = open_api(tree.root(), with_sink ? recorder.sink() : nullptr);
    const auto before = api.report();
    // The second round opens the same tree again, so this also shows that the first round's
    // provenance does not carry over into a fresh session.
    ASSERT_FALSE(before->embedding_provenance.has_value());

    const auto switched = api.set_embedding_model("ollama", "nomic-embed-text", server.endpoint());
    ASSERT_TRUE(switched.has_value()) << switched.error().message();
    EXPECT_FALSE(switched->has_value()) << "a switch never answers with a provenance";
    // The switch returns once the refresh is queued, so without this wait the report read next
    // could still be the old one.
    api.block_until_refreshes_done();

    const auto after = api.report();
    ASSERT_TRUE(after->embedding_provenance.has_value());
    EXPECT_EQ(after->embedding_provenance->provider_id, "ollama");
    EXPECT_EQ(after->embedding_provenance->model_id, "nomic-embed-text");
    EXPECT_GT(after->embedding_provenance->indexed_subtrees, 0U);
    EXPECT_EQ(api.session()->session.generation(), 2U);
    EXPECT_TRUE(api.session()->session.background_embeddings());
    EXPECT_GT(server.count("/api/embed"), 1U); // the probe and the refresh's batches
    EXPECT_EQ(logs.count("INFO kovrix_core::live::api: embedding refresh committed provider="
                         "\"ollama\" model=\"nomic-embed-text\" provenance=Some("),
              1U);
    // The replaced snapshot is kept: a client that saw generation 1 gets the real delta.
    const auto delta = api.report_delta(1);
    ASSERT_TRUE(delta.has_value());
    EXPECT_EQ(delta->from_generation, 1U);
    EXPECT_EQ(delta->to_generation, 2U);

    if (!with_sink) {
      EXPECT_TRUE(recorder.seen().empty());
      continue;
    }
    const auto seen = recorder.seen();
    ASSERT_GE(seen.size(), 4U);
    // The total is fixed when the job is queued. Every later report must repeat it, and the
    // closing one has done equal to it.
    const auto total = seen.front().total;
    EXPECT_GT(total, 0U);
    EXPECT_EQ(recorder.phases_of("nomic-embed-text"),
              (std::vector<EmbeddingPhase>{EmbeddingPhase::Queued, EmbeddingPhase::Starting,
                                           EmbeddingPhase::Running, EmbeddingPhase::Complete}));
    for (const auto& p : seen) {
      EXPECT_EQ(p.provider_id, "ollama");
      EXPECT_EQ(p.total, total);
      EXPECT_LE(p.done, total);
    }
    EXPECT_EQ(seen.back(), (EmbeddingProgress{EmbeddingPhase::Complete, "ollama",
                                              "nomic-embed-text", total, total, std::nullopt}));
  }
}

// A refusal must come before the session is touched: no provider, epoch still 0, and not even a
// Queued report.
TEST(EmbeddingSwitchTest, RefusedSwitchesLeaveTheSessionAlone) {
  FixtureTree tree;
  write_python_pair(tree);
  // A loopback port with nothing listening makes the connection fail without depending on an
  // outside host.
  const auto closed = "http://127.0.0.1:" + std::to_string(testing::closed_loopback_port());
  struct Case {
    const char* name;
    std::string provider;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"off is lower case only", "OFF", "unsupported_provider",
       "provider OFF is not supported (registered: [\"ollama\"])"},
      {"unknown provider", "openai", "unsupported_provider",
       "provider openai is not supported (registered: [\"ollama\"])"},
      {"server down", "ollama", "provider_unreachable",
       "embedding provider at " + closed + " unreachable: embedding provider ollama unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchProgressRecorder recorder;
    const auto api = open_api(tree.root(), recorder.sink());
    const auto result = api.set_embedding_model(c.provider, "nomic-embed-text", closed);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), c.code);
    // For the unreachable server only the beginning of the message is compared, since more text
    // may follow it; the other messages are fixed in full.
    if (c.code == "provider_unreachable")
      EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    else
      EXPECT_EQ(result.error().message(), c.message);
    const auto& session = api.session()->session;
    EXPECT_EQ(session.provider(), nullptr);
    EXPECT_FALSE(session.background_embeddings());
    EXPECT_EQ(session.embedding_epoch(), 0U);
    EXPECT_EQ(session.generation(), 1U);
    EXPECT_TRUE(recorder.seen().empty());
  }
}

// Off runs in the calling thread, so its result can be checked without waiting. The first refresh
// leaves epoch 1 and generation 2; round one then gives epoch 2 and generation 3, round two epoch
// 3 and generation 4.
TEST(EmbeddingSwitchTest, OffReanalysesAtOnceAndRecordsTheReplacedSnapshot) {
  FixtureTree tree;
  write_python_pair(tree);
  SwitchProgressRecorder recorder;
  const auto api = open_api(tree.root(), recorder.sink());
  const auto provider = std::make_shared<CountingProvider>();
  api.start_embedding_refresh(provider);
  api.block_until_refreshes_done();
  const auto embedded = api.report();
  ASSERT_TRUE(embedded->embedding_provenance.has_value());
  // Read once the refresh is done, so any growth after this point could only come from switching
  // off.
  const auto batches = provider->batches.load();

  // Off twice: the second, with embeddings already off, still re-analyses.
  for (const std::uint64_t round : {1U, 2U}) {
    SCOPED_TRACE(round);
    LogLines logs;
    const auto generation = api.session()->session.generation();
    const auto replaced = api.report();
    const auto result = api.set_embedding_model("off", "ignored", std::string("ignored"));
    ASSERT_TRUE(result.has_value());
    // The call succeeded, but the provenance inside it is empty, as the new report has no
    // embeddings.
    EXPECT_FALSE(result->has_value());
    const auto& session = api.session()->session;
    EXPECT_FALSE(session.background_embeddings());
    EXPECT_EQ(session.embedding_epoch(), 1U + round);
    EXPECT_EQ(session.generation(), generation + 1);
    EXPECT_NE(api.report(), replaced);
    EXPECT_FALSE(api.report()->embedding_provenance.has_value());
    EXPECT_EQ(logs.count("INFO kovrix_core::live::api: embedding analysis disabled generation=" +
                         std::to_string(generation + 1)),
              1U);
    const auto delta = api.report_delta(generation);
    ASSERT_TRUE(delta.has_value());
    EXPECT_EQ(delta->from_generation, generation) << "the replaced snapshot was recorded";
  }
  EXPECT_EQ(provider->batches.load(), batches) << "with the pass off the provider is not asked";
  EXPECT_EQ(recorder.phases_of("m").back(), EmbeddingPhase::Complete); // nothing after "off"
}

TEST(EmbeddingSwitchTest, OffFailingToReanalyseKeepsThePassOffAndTheSnapshot) {
  FixtureTree tree;
  write_python_pair(tree);
  const auto api = open_api(tree.root(), nullptr);
  // Written only after the session is open: the unclosed table header is not valid TOML, so it
  // would already have made the opening fail.
  tree.write(".kovrix.toml", "[defaults\n");
  const auto before = api.report();
  const auto result = api.set_embedding_model("off", "", std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), "core_error");
  const auto& session = api.session()->session;
  EXPECT_FALSE(session.background_embeddings());
  // The epoch moves although the analysis fails, so a refresh queued earlier could no longer
  // commit, while the generation shows that no report was installed.
  EXPECT_EQ(session.embedding_epoch(), 1U);
  EXPECT_EQ(session.generation(), 1U);
  EXPECT_EQ(session.report(), before);
}

// What lands while a refresh is in the middle of its analysis decides whether it may commit.
TEST(EmbeddingSwitchTest, RefreshOverrunByANewerReportAnalysesAgainUnlessSuperseded) {
  struct Case {
    const char* name;
    std::function<void(const LiveApi&, const FixtureTree&)> meanwhile;
    // The flush takes generation 1 to 2 and the repeated refresh installs 3. Off installs 2, and
    // the superseded refresh adds nothing to it.
    std::uint64_t generation; // after the refresh ended
    std::size_t commits;      // a superseded refresh goes silently
  };
  const std::vector<Case> cases = {
      // The flushed view is never replaced by the refresh's older one: the refresh analyses
      // again from it and installs that.
      {"file-change flush",
       [](const LiveApi& api, const FixtureTree& tree) {
         rewrite_later(tree / "b.py", python_copy("gamma_"));
         // The refresh is running on another thread by now, so the session is changed under its
         // mutex.
         std::lock_guard lock(api.session()->mutex);
         const std::vector<fs::path> changed{"b.py"};
         ASSERT_TRUE(api.session()->session.apply_changes(changed).has_value());
       },
       3, 1},
      {"off",
       [](const LiveApi& api, const FixtureTree&) {
         ASSERT_TRUE(api.set_embedding_model("off", "", std::nullopt).has_value());
       },
       2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    write_python_pair(tree);
    SwitchProgressRecorder recorder;
    LogLines logs;
    const auto api = open_api(tree.root(), recorder.sink());
    const auto gated = std::make_shared<GatedProvider>();
    const GatedProvider::OpenOnExit release{*gated};
    api.start_embedding_refresh(gated);
    // From here the refresh is known to be inside its analysis, based on generation 1, and held
    // there, so what follows lands in the middle of it every time and not by luck of timing.
    ASSERT_TRUE(gated->wait_until_entered());

    c.meanwhile(api, tree);
    ASSERT_EQ(api.session()->session.generation(), 2U);
    // Taken while the gate is still closed, so it cannot be the refresh's own report.
    const auto newer = api.session()->session.report();
    gated->open();
    api.block_until_refreshes_done();

    EXPECT_EQ(api.session()->session.generation(), c.generation);
    EXPECT_EQ(logs.count("embedding refresh committed"), c.commits);
    // The same number serves both cases: the flush causes one repeat and one commit, off causes
    // neither.
    EXPECT_EQ(logs.count("INFO kovrix_core::live::api: embedding refresh analysing again: a "
                         "newer report was installed meanwhile base_generation=1 generation=2"),
              c.commits);
    EXPECT_EQ(logs.count("embedding refresh discarded"), 0U);
    const auto phases = recorder.phases_of("g");
    ASSERT_FALSE(phases.empty());
    // A superseded refresh sends neither Complete nor Failed; its last report is the Running one.
    if (c.commits == 0) {
      EXPECT_EQ(api.session()->session.report(), newer);
      EXPECT_EQ(phases,
                (std::vector<EmbeddingPhase>{EmbeddingPhase::Queued, EmbeddingPhase::Starting,
                                             EmbeddingPhase::Running}));
    } else {
      EXPECT_NE(api.session()->session.report(), newer);
      EXPECT_TRUE(api.session()->session.report()->embedding_provenance.has_value());
      // Two starts mean two analyses. They stay apart in the list because the first one reported
      // Running in between.
      EXPECT_EQ(std::count(phases.begin(), phases.end(), EmbeddingPhase::Starting), 2);
      EXPECT_EQ(phases.back(), EmbeddingPhase::Complete);
    }
  }
}

TEST(EmbeddingSwitchTest, OfTwoQuickSwitchesOnlyTheLaterCommits) {
  FixtureTree tree;
  write_python_pair(tree);
  SwitchProgressRecorder recorder;
  const auto api = open_api(tree.root(), recorder.sink());
  const auto first = std::make_shared<GatedProvider>();
  const GatedProvider::OpenOnExit release{*first};
  api.start_embedding_refresh(first);
  ASSERT_TRUE(first->wait_until_entered());

  api.start_embedding_refresh(std::make_shared<CountingProvider>());
  // Waits for this one refresh by its model id. Waiting for all refreshes here would never end, as
  // the first is still held at the gate; it also shows that the second does not queue up behind
  // the first.
  ASSERT_TRUE(recorder.wait_for(EmbeddingPhase::Complete, "m"));
  // The first refresh goes on only after the later one has committed. Its epoch is 1 and the
  // session's is 2, so its result is dropped and the generation stays at 2.
  first->open();
  api.block_until_refreshes_done();

  EXPECT_EQ(api.session()->session.generation(), 2U);
  ASSERT_TRUE(api.report()->embedding_provenance.has_value());
  EXPECT_EQ(api.report()->embedding_provenance->provider_id, "counting");
  EXPECT_EQ(recorder.phases_of("g"),
            (std::vector<EmbeddingPhase>{EmbeddingPhase::Queued, EmbeddingPhase::Starting,
                                         EmbeddingPhase::Running}));
  EXPECT_EQ(recorder.phases_of("m"),
            (std::vector<EmbeddingPhase>{EmbeddingPhase::Queued, EmbeddingPhase::Starting,
                                         EmbeddingPhase::Running, EmbeddingPhase::Complete}));
}

TEST(EmbeddingSwitchTest, FailedRefreshReportsAndKeepsTheSnapshot) {
  FixtureTree tree;
  write_python_pair(tree);
  SwitchProgressRecorder recorder;
  LogLines logs;
  const auto api = open_api(tree.root(), recorder.sink());
  // Broken after the opening, so that the switch is accepted and only the background analysis
  // fails. It fails before any batch is embedded, which is why no Running appears below.
  tree.write(".kovrix.toml", "[defaults\n");
  const auto before = api.session()->session.report();
  api.start_embedding_refresh(std::make_shared<CountingProvider>());
  api.block_until_refreshes_done();

  EXPECT_EQ(recorder.phases_of("m"),
            (std::vector<EmbeddingPhase>{EmbeddingPhase::Queued, EmbeddingPhase::Starting,
                                         EmbeddingPhase::Failed}));
  ASSERT_TRUE(recorder.seen().back().message.has_value());
  EXPECT_FALSE(recorder.seen().back().message->empty());
  EXPECT_EQ(logs.count("WARN kovrix_core::live::api: embedding refresh failed"), 1U);
  const auto& session = api.session()->session;
  EXPECT_EQ(session.report(), before);
  EXPECT_EQ(session.generation(), 1U);
  EXPECT_TRUE(session.background_embeddings()); // the switch itself stands
  EXPECT_EQ(session.embedding_epoch(), 1U);
}

TEST(RefreshWorkersTest, ThrowingTaskIsLoggedAndDestructionWaitsForTheRest) {
  LogLines logs;
  std::atomic<bool> finished{false};
  {
    RefreshWorkers workers;
    // An exception leaving a thread's function would end the process, so the worker has to catch
    // it and log its text.
    workers.spawn([] { throw std::runtime_error("out of luck"); });
    workers.block_until_idle();
    // A task that throws must still be counted as finished, or block_until_idle would wait
    // forever.
    EXPECT_EQ(workers.running(), 0U);
    EXPECT_EQ(logs.count("ERROR kovrix_core::live::api: embedding refresh task failed "
                         "error=out of luck"),
              1U);

    workers.spawn([&finished] {
      // Keeps the task busy past the end of the scope, so that a destructor which did not wait
      // would leave finished false at the check. The flag is declared outside the scope because
      // the task writes to it by reference.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
  } // joins the sleeper
  EXPECT_TRUE(finished);
}

} // namespace
} // namespace kovrix::core::live
