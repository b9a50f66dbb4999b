/*
 * Runs the task that brings a session seeded from the cache up to date, and checks what it tells
 * the editor and the broadcast channel. A workspace is analysed once, seeded again from what that
 * run left, and then changed on disk before the task starts. The client writes its frames into a
 * pipe, which the tests read after the task has returned. The task and the test's API handle work
 * on the same session, so generations and deltas can be compared afterwards.
 */
#include "lsp/cache_seed.h"

#include "core/live/query/plan_routing.h"
#include "lsp/framing.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

namespace kovrix::lsp {
namespace {

using core::live::LiveSession;
using core::live::ReportChangedParams;
using testing::FixtureTree;

// The messages a client handle wrote into a pipe, read back once it is closed.
class CapturedClient {
public:
  // Nobody reads the pipe while the task runs, so everything it sends has to fit in the pipe's
  // buffer, or the write would block.
  CapturedClient() {
    EXPECT_EQ(::pipe(fds_), 0);
    client = std::make_shared<Client>(std::make_shared<FrameWriter>(fds_[1]));
    client->set_lifecycle(Lifecycle::Initialized);
  }
  ~CapturedClient() {
    if (fds_[0] >= 0)
      ::close(fds_[0]);
    if (fds_[1] >= 0)
      ::close(fds_[1]);
  }
  // Closing the write end gives the reader an end of file once the buffered frames are used up;
  // with it open, the loop would wait for more. The client must not send anything after this call.
  std::vector<nlohmann::json> messages() {
    ::close(fds_[1]);
    // Marks the descriptor as closed, so the destructor does not close a number the system may
    // have given to something else by then.
    fds_[1] = -1;
    std::vector<nlohmann::json> out;
    FrameReader reader(fds_[0], -1);
    std::string body;
    while (reader.next(body) == FrameReader::Status::Frame) {
      out.push_back(nlohmann::json::parse(body));
      body.clear();
    }
    return out;
  }
  std::shared_ptr<Client> client;

private:
  int fds_[2] = {-1, -1};
};

std::size_t count_method(const std::vector<nlohmann::json>& messages, std::string_view method) {
  // A message without a method, such as a response, reads as an empty string and is not counted.
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(),
                    [&](const auto& m) { return m.value("method", "") == method; }));
}

// The tree must stay declared before the API: members are initialised in declaration order, and
// seed() writes into the tree.
struct SeededWorkspace {
  FixtureTree tree;
  core::live::LiveApi api;

  static core::live::LiveApi seed(FixtureTree& tree) {
    tree.write("a.py", testing::python_copy("one_"));
    tree.write("b.py", testing::python_copy("two_"));
    {
      // The inner scope destroys this first session before the second one is seeded from the
      // cache.
      auto opened = LiveSession::open(tree.root(), 30, true, std::nullopt, nullptr, false);
      EXPECT_TRUE(opened.has_value());
    }
    auto seeded = LiveSession::seed_from_cache(tree.root(), 30, true, std::nullopt, nullptr, false);
    EXPECT_TRUE(seeded.has_value());
    return core::live::LiveApi(std::make_shared<core::live::LockedSession>(std::move(*seeded)),
                               core::live::refactoring_planners());
  }
  SeededWorkspace() : api(seed(tree)) {}
};

std::shared_ptr<SeedProgress> progress_of(bool pending) {
  auto progress = std::make_shared<SeedProgress>();
  progress->pending = pending;
  return progress;
}

CacheSeedTask task_for(SeededWorkspace& ws, std::shared_ptr<Client> client,
                       const core::live::BroadcastSender<ReportChangedParams>& changes) {
  // The progress starts as pending, so a test that finds it cleared knows that the task did it.
  return CacheSeedTask{.root = ws.tree.root(),
                       .live_api = ws.api,
                       .client = std::move(client),
                       .report_changed = changes,
                       .provider = nullptr,
                       .min_nodes = 30,
                       .background_embeddings = false,
                       .progress = progress_of(true)};
}

// One change must reach the editor once: through the forwarder when one listens on the
// broadcast, directly only when nobody does.
TEST(CacheSeedTest, AnnouncesItsChangeOnce) {
  for (const bool forwarder : {true, false}) {
    SeededWorkspace ws;
    // A copy added while the seed was pending is part of the seed's change.
    ws.tree.write("c.py", testing::python_copy("three_"));
    CapturedClient captured;
    core::live::BroadcastSender<ReportChangedParams> changes(8);
    // Left empty in the second round, so the channel then has no receiver and the change has to go
    // to the client directly.
    std::optional<core::live::BroadcastReceiver<ReportChangedParams>> listener;
    if (forwarder)
      listener.emplace(changes.subscribe());
    const auto task = task_for(ws, captured.client, changes);
    // Read before the task runs, because the task moves the session on to the next generation.
    const auto seeded_generation = ws.api.session()->session.generation();

    run_cache_seed(task);

    EXPECT_FALSE(task.progress->pending);
    const auto messages = captured.messages();
    EXPECT_EQ(count_method(messages, "kovrix/reportChanged"), forwarder ? 0U : 1U) << forwarder;
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front()["params"]["state"], "running");
    // The whole object is compared, so the idle state may carry no other key.
    EXPECT_EQ(messages.back()["params"], (nlohmann::json{{"state", "idle"}}));
    if (forwarder) {
      auto received = listener->try_receive();
      ASSERT_TRUE(std::holds_alternative<ReportChangedParams>(received));
      const auto& params = std::get<ReportChangedParams>(received);
      EXPECT_EQ(params.generation, seeded_generation + 1);
      EXPECT_EQ(params.summary.clusters_updated, 1U); // the cluster gained a third copy
    }
    // The snapshot the seed replaced is kept, so a delta from it is exact.
    const auto delta = ws.api.report_delta(seeded_generation);
    ASSERT_TRUE(delta.has_value());
    EXPECT_EQ(delta->from_generation, seeded_generation);
  }
}

TEST(CacheSeedTest, AFailedAnalysisIsPublishedAsErrored) {
  SeededWorkspace ws;
  // The unclosed table header is not valid TOML, so the analysis fails. It is written after the
  // seeding, which therefore still succeeds.
  ws.tree.write(".kovrix.toml", "[defaults\n");
  CapturedClient captured;
  core::live::BroadcastSender<ReportChangedParams> changes(8);
  auto listener = changes.subscribe();
  const auto task = task_for(ws, captured.client, changes);

  run_cache_seed(task);

  EXPECT_FALSE(task.progress->pending);
  const auto messages = captured.messages();
  // Exactly two messages: the errored state ends the run, with no idle state after it and no
  // announced change.
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[1]["params"]["state"], "errored");
  EXPECT_FALSE(messages[1]["params"]["message"].get<std::string>().empty());
  // A failed run must not reach the listeners either, as there is no new report to fetch.
  EXPECT_TRUE(std::holds_alternative<core::live::Empty>(listener.try_receive()));
}

} // namespace
} // namespace kovrix::lsp
