#include "core/live/channel/path_channel.h"

#include "tests/support/deadline.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::LogLines;

TEST(PathChannelTest, AFullChannelDropsPathsButRemembersTheLoss) {
  auto [sender, receiver] = make_path_channel(2);
  LogLines logs;
  EXPECT_EQ(sender.try_send("a.py"), PathSender::Sent::Queued);
  EXPECT_EQ(sender.try_send("b.py"), PathSender::Sent::Queued);
  EXPECT_EQ(sender.try_send("c.py"), PathSender::Sent::Full);
  EXPECT_EQ(sender.try_send("d.py"), PathSender::Sent::Full);
  // One loss, however many paths it took: one warning, naming the first dropped path.
  EXPECT_EQ(logs.count("WARN kovrix_core::live::watcher: changed path dropped"), 1U);
  EXPECT_EQ(logs.count("path=c.py"), 1U);

  // The loss comes first, so that the receiver knows before it acts on the partial list.
  EXPECT_TRUE(std::holds_alternative<ChangesLost>(receiver.try_receive()));
  EXPECT_EQ(std::get<fs::path>(receiver.try_receive()), fs::path("a.py"));
  EXPECT_EQ(std::get<fs::path>(receiver.try_receive()), fs::path("b.py"));
  EXPECT_TRUE(std::holds_alternative<ReceiveTimeout>(receiver.try_receive()));

  // Once the receiver has learned of a loss, the next one is a new fact and is logged again.
  EXPECT_EQ(sender.try_send("e.py"), PathSender::Sent::Queued);
  EXPECT_EQ(sender.try_send("f.py"), PathSender::Sent::Queued);
  EXPECT_EQ(sender.try_send("g.py"), PathSender::Sent::Full);
  EXPECT_EQ(logs.count("changed path dropped"), 2U);
}

TEST(PathChannelTest, ClosingEitherEnd) {
  {
    auto [sender, receiver] = make_path_channel();
    std::optional<PathSender> copy(sender);
    EXPECT_EQ(copy->try_send("a.rs"), PathSender::Sent::Queued);
    { auto gone = std::move(sender); }
    EXPECT_TRUE(std::holds_alternative<fs::path>(receiver.try_receive()));
    EXPECT_TRUE(std::holds_alternative<ReceiveTimeout>(receiver.try_receive())) << "a copy lives";
    copy.reset();
    EXPECT_TRUE(
        std::holds_alternative<ChannelClosed>(receiver.receive_until(testing::deadline_in(10s))));
  }
  {
    auto [sender, receiver] = make_path_channel(1);
    { auto gone = std::move(receiver); }
    LogLines logs;
    EXPECT_EQ(sender.try_send("a.rs"), PathSender::Sent::Closed);
    EXPECT_EQ(sender.try_send("b.rs"), PathSender::Sent::Closed);
    EXPECT_TRUE(logs.lines().empty()) << "nobody is left to re-check anything";
  }
}

TEST(PathChannelTest, AWaitingReceiverWakesForPathsLossesAndStops) {
  auto [sender, receiver] = make_path_channel();
  {
    std::jthread producer([&] {
      std::this_thread::sleep_for(20ms);
      sender.mark_lost();
    });
    EXPECT_TRUE(
        std::holds_alternative<ChangesLost>(receiver.receive_until(testing::deadline_in(10s))));
  }
  {
    std::jthread producer([&] {
      std::this_thread::sleep_for(20ms);
      (void)sender.try_send("x.go");
    });
    EXPECT_EQ(std::get<fs::path>(receiver.receive_until(testing::deadline_in(10s))),
              fs::path("x.go"));
  }
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // Only the stop request can end this wait in time; without it the test runs into its limit.
  EXPECT_TRUE(std::holds_alternative<ReceiveTimeout>(
      receiver.receive_until(testing::deadline_in(std::chrono::hours(1)), stop.get_token())));
}

} // namespace
} // namespace kovrix::core::live
