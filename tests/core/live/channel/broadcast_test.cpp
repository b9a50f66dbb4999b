/*
 * Checks a broadcast channel with a fixed capacity, in which each receiver reads at its own pace
 * from the point where it subscribed. Sending never waits: when the buffer is full the oldest
 * message is overwritten, and a receiver that missed some is told how many before it reads on.
 * Copies of a sender feed the same channel, which closes for a receiver once the last of them is
 * gone and the held messages are read.
 */
#include "core/live/channel/broadcast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kovrix::core::live {
namespace {

using namespace std::chrono_literals;

// Everything a receiver holds right now, `Lagged` marks shown as negative counts.
std::vector<int> drain(BroadcastReceiver<int>& receiver) {
  std::vector<int> out;
  for (;;) {
    auto got = receiver.try_receive();
    // Lag marks share the vector with the values, so tests that use this must send no negative
    // numbers. Empty and Closed both end the loop.
    if (const int* value = std::get_if<int>(&got))
      out.push_back(*value);
    else if (const auto* lagged = std::get_if<Lagged>(&got))
      out.push_back(-static_cast<int>(lagged->missed));
    else
      return out;
  }
}

TEST(BroadcastTest, EveryReceiverSeesWhatWasSentAfterItSubscribed) {
  BroadcastSender<int> sender(8);
  EXPECT_EQ(sender.send(0), 0U) << "nobody listens yet: dropped";
  auto early = sender.subscribe();
  EXPECT_EQ(sender.send(1), 1U);
  auto late = sender.subscribe();
  const BroadcastSender<int> copy = sender; // a second producer into the same channel
  // The return value counts the receivers reached: none, then one, and now both.
  EXPECT_EQ(copy.send(2), 2U);

  EXPECT_EQ(drain(early), (std::vector<int>{1, 2}));
  EXPECT_EQ(drain(late), (std::vector<int>{2}));
  EXPECT_TRUE(std::holds_alternative<Empty>(early.try_receive()));
}

TEST(BroadcastTest, ALaggingReceiverLosesTheOldestAndHoldsNobodyBack) {
  // Seven sends into four places leave 3 to 6 in the buffer, so `slow` has missed three messages
  // and drains to -3, 3, 4, 5, 6.
  BroadcastSender<int> sender(4);
  auto slow = sender.subscribe();
  auto fast = sender.subscribe();
  std::vector<int> fast_seen;
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(sender.send(i), 2U); // never waits, whatever `slow` does
    auto got = fast.try_receive();
    ASSERT_TRUE(std::holds_alternative<int>(got));
    fast_seen.push_back(std::get<int>(got));
  }
  EXPECT_EQ(fast_seen, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  // 0, 1 and 2 were overwritten: the receiver learns how many, then reads on from 3.
  EXPECT_EQ(drain(slow), (std::vector<int>{-3, 3, 4, 5, 6}));
}

TEST(BroadcastTest, ClosesOnceTheLastSenderIsGoneAndEverythingWasRead) {
  // The optionals let the test destroy each sender at a chosen moment.
  std::optional<BroadcastSender<int>> sender(std::in_place, 4);
  auto receiver = sender->subscribe();
  std::optional<BroadcastSender<int>> copy(*sender);
  sender->send(7);
  sender.reset();
  EXPECT_EQ(std::get<int>(receiver.try_receive()), 7);
  EXPECT_TRUE(std::holds_alternative<Empty>(receiver.try_receive())) << "a copy still sends";
  copy->send(8);
  copy.reset();
  EXPECT_EQ(std::get<int>(receiver.receive()), 8) << "held messages outlive the senders";
  EXPECT_TRUE(std::holds_alternative<Closed>(receiver.receive()));
}

TEST(BroadcastTest, AWaitingReceiverWakesForASendFromAnotherThread) {
  BroadcastSender<int> sender(4);
  auto receiver = sender.subscribe();
  // Declared after the channel's ends, so the thread is joined before they are destroyed.
  std::jthread producer([&] {
    std::this_thread::sleep_for(20ms);
    sender.send(42);
  });
  // Ten seconds is only the limit; the send should end the wait after about 20 ms.
  auto got = receiver.receive_for(10s);
  ASSERT_TRUE(std::holds_alternative<int>(got));
  EXPECT_EQ(std::get<int>(got), 42);
  EXPECT_TRUE(std::holds_alternative<Empty>(receiver.receive_for(1ms)));
}

} // namespace
} // namespace kovrix::core::live
