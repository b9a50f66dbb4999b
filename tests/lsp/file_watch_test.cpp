/*
 * Checks the text of the analysis-pass log line, then drives the broadcast forwarder over a pipe
 * in place of an editor. The forwarder runs on the test's own thread after everything has been
 * sent, so how far it lags is fixed beforehand. Its output is read back as frames only once it has
 * returned and the write end is closed.
 */
#include "lsp/file_watch.h"

#include "lsp/framing.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kovrix::lsp {
namespace {

using core::live::AnalysisState;
using core::live::ReportChangedParams;

TEST(FileWatchTest, PassMessageRoundsTheWorstWeight) {
  struct Case {
    double weight;
    std::string_view shown;
  };
  // 12.6 goes up to 13 and 2.4 down to 2; 1234 is shown without a thousands separator.
  const Case cases[] = {{12.6, "13"}, {0.0, "0"}, {2.4, "2"}, {1234.0, "1234"}};
  for (const Case& c : cases) {
    const ReportChangedParams params{8, {1, 0, 2, c.weight}};
    EXPECT_EQ(analysis_pass_message(params),
              "Kovrix analysis pass 8: 1 added, 0 removed, 2 updated (worst weight " +
                  std::string(c.shown) + ")");
  }
}

// Stops at the first status other than a frame. The write end must be closed first, or the reader
// would wait for more input.
std::vector<nlohmann::json> read_all(int fd) {
  std::vector<nlohmann::json> out;
  FrameReader reader(fd, -1);
  std::string body;
  while (reader.next(body) == FrameReader::Status::Frame) {
    out.push_back(nlohmann::json::parse(body));
    body.clear();
  }
  return out;
}

// A forwarder that fell behind says how much it lost and forwards what is still held, each
// change as a log message followed by its notification; it ends when a channel's senders are gone.
TEST(FileWatchTest, ForwarderReportsLagAndForwardsWhatIsHeld) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const testing::LogLines logs;
  {
    Client client(std::make_shared<FrameWriter>(fds[1]));
    client.set_lifecycle(Lifecycle::Initialized);
    std::optional<core::live::BroadcastSender<ReportChangedParams>> changes(std::in_place, 64);
    std::optional<core::live::BroadcastSender<AnalysisState>> states(std::in_place, 64);
    auto change_rx = changes->subscribe();
    auto state_rx = states->subscribe();
    // 70 changes into a channel of 64 push out generations 1 to 6, leaving 7 to 70.
    for (std::uint64_t g = 1; g <= 70; ++g)
      changes->send(ReportChangedParams{g, {1, 0, 0, 1.0}});
    states->send(core::live::AnalysisIdle{});
    // Only the change channel closes: the forwarder ends once it has read all it holds.
    changes.reset();
    forward_broadcasts(std::move(change_rx), std::move(state_rx), client, std::stop_token());
  }
  ::close(fds[1]);
  const auto messages = read_all(fds[0]);
  ::close(fds[0]);

  EXPECT_EQ(logs.count("report_changed broadcast lagged skipped=6"), 1U);
  std::vector<std::uint64_t> generations;
  // Other messages may stand in between, so each change is found by its method and its log message
  // looked up just before it.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i]["method"] != "kovrix/reportChanged")
      continue;
    generations.push_back(messages[i]["params"]["generation"]);
    ASSERT_GT(i, 0U);
    EXPECT_EQ(messages[i - 1]["method"], "window/logMessage");
    EXPECT_EQ(messages[i - 1]["params"]["message"],
              "Kovrix analysis pass " + std::to_string(generations.back()) +
                  ": 1 added, 0 removed, 0 updated (worst weight 1)");
  }
  ASSERT_EQ(generations.size(), 64U);
  EXPECT_EQ(generations.front(), 7U);
  EXPECT_EQ(generations.back(), 70U);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const auto& m) { return m["method"] == "kovrix/analysisState"; }),
            1);
}

} // namespace
} // namespace kovrix::lsp
