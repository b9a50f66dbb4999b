// The bounded hand-over of changed paths from the file watcher's thread to the change
// scheduler. Sending never waits: a path that does not fit is dropped, but the drop is
// remembered, so that the scheduler can re-check the whole workspace instead of missing a
// change for good.
#pragma once

#include "core/live/channel/sender.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>
#include <variant>

namespace kovrix::core::live {

/// The capacity between the watcher and the scheduler.
inline constexpr std::size_t kPathChannelCapacity = 256;

namespace detail {
struct PathChannelState;
} // namespace detail

class PathReceiver;

/// The sending end. Copies send into the same channel; the channel closes for the receiver
/// once every copy is gone. Thread-safe.
class PathSender {
public:
  enum class Sent { Queued, Full, Closed };

  PathSender(const PathSender& other);
  PathSender& operator=(const PathSender& other);
  PathSender(PathSender&& other) noexcept;
  PathSender& operator=(PathSender&& other) noexcept;
  ~PathSender();

  /// Queues `path` without waiting. `Full`: the path is dropped and the channel is marked as
  /// having lost changes (the first such drop since the receiver last learned of a loss logs
  /// a WARN). `Closed`: the receiver is gone and the path is dropped silently.
  Sent try_send(std::filesystem::path path) const;

  /// Marks the channel as having lost changes that no path describes (the notifier's own queue
  /// overflowed); wakes the receiver.
  void mark_lost() const;

private:
  friend std::pair<PathSender, PathReceiver> make_path_channel(std::size_t capacity);
  explicit PathSender(std::shared_ptr<detail::PathChannelState> state);

  detail::SenderHold<detail::PathChannelState> state_;
};

/// What a receive yields besides a path.
struct ChangesLost {}; // some changes were dropped since the last `ChangesLost`
struct ReceiveTimeout {};
struct ChannelClosed {}; // every sender is gone and nothing is left

using PathReceived =
    std::variant<std::filesystem::path, ChangesLost, ReceiveTimeout, ChannelClosed>;

/// The receiving end; used by one thread. Dropping it closes the channel for the senders.
class PathReceiver {
public:
  PathReceiver(PathReceiver&& other) noexcept = default;
  PathReceiver& operator=(PathReceiver&& other) noexcept;
  PathReceiver(const PathReceiver&) = delete;
  PathReceiver& operator=(const PathReceiver&) = delete;
  ~PathReceiver();

  /// A pending loss first, then the oldest queued path; `ChannelClosed` once the senders are
  /// gone and the queue is empty; else waits until `deadline` (`ReceiveTimeout`) or until
  /// `stop` is requested (also `ReceiveTimeout`).
  [[nodiscard]] PathReceived receive_until(std::chrono::steady_clock::time_point deadline,
                                           std::stop_token stop = {});
  /// As `receive_until` without waiting.
  [[nodiscard]] PathReceived try_receive();

private:
  friend std::pair<PathSender, PathReceiver> make_path_channel(std::size_t capacity);
  explicit PathReceiver(std::shared_ptr<detail::PathChannelState> state);
  void release();

  std::shared_ptr<detail::PathChannelState> state_; // null only after a move
};

/// A new channel holding at most `capacity` (at least 1) paths.
[[nodiscard]] std::pair<PathSender, PathReceiver>
make_path_channel(std::size_t capacity = kPathChannelCapacity);

} // namespace kovrix::core::live
