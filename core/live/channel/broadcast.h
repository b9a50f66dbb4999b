// A broadcast channel with a fixed capacity: every receiver sees every message sent after it
// subscribed, and a sender never waits. A receiver that falls more than the capacity behind
// loses the oldest messages and is told how many; it does not hold the senders back.
#pragma once

#include "core/live/channel/sender.h"

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

namespace kovrix::core::live {

/// The receiver fell behind: `missed` messages were overwritten before it read them. The next
/// receive continues with the oldest message still held.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
/// Nothing new yet (a try or a timed receive).
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
/// Every sender is gone and every message has been read.
struct Closed {
  friend bool operator==(const Closed&, const Closed&) = default;
};

template <typename T>
using Received = std::variant<T, Lagged, Empty, Closed>;

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t limit) : capacity(limit) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> held;           // Guarded by mutex. The last `capacity` messages at most.
  std::uint64_t first_held = 0; // Guarded by mutex. Sequence number of held.front().
  std::uint64_t next = 0;       // Guarded by mutex. Sequence number of the next message.
  std::size_t senders = 0;      // Guarded by mutex.
  std::size_t receivers = 0;    // Guarded by mutex.
};

} // namespace detail

template <typename T>
class BroadcastReceiver;

/// One end that sends; copies send into the same channel. Thread-safe.
template <typename T>
class BroadcastSender {
public:
  /// A new channel keeping at most `capacity` (at least 1) unread messages.
  explicit BroadcastSender(std::size_t capacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity)) {}

  /// Hands `value` to every current receiver without waiting and returns how many there are.
  /// With none the message is dropped. When the channel is full the oldest message goes.
  std::size_t send(T value) const {
    std::size_t receivers = 0;
    {
      std::lock_guard lock(state_->mutex);
      receivers = state_->receivers;
      if (receivers == 0)
        return 0;
      state_->held.push_back(std::move(value));
      ++state_->next;
      if (state_->held.size() > state_->capacity) {
        state_->held.pop_front();
        ++state_->first_held;
      }
    }
    state_->changed.notify_all();
    return receivers;
  }

  /// A receiver of the messages sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const {
    return BroadcastReceiver<T>(state_.shared());
  }

private:
  detail::SenderHold<detail::BroadcastState<T>> state_;
};

/// One reader of a channel. Used by one thread at a time; different receivers are
/// independent.
template <typename T>
class BroadcastReceiver {
public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  /// The next message, `Lagged` after an overrun, `Closed` once the senders are gone and
  /// everything was read, else `Empty`.
  [[nodiscard]] Received<T> try_receive() {
    std::unique_lock lock(state_->mutex);
    return take(lock);
  }

  /// As `try_receive`, waiting up to `timeout` for something other than `Empty`.
  [[nodiscard]] Received<T> receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout, [&] { return ready(); });
    return take(lock);
  }

  /// Waits as long as it takes; never `Empty`.
  [[nodiscard]] Received<T> receive() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return ready(); });
    return take(lock);
  }

private:
  friend class BroadcastSender<T>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next;
  }

  bool ready() const { return next_ != state_->next || state_->senders == 0; }

  Received<T> take(std::unique_lock<std::mutex>& /*held*/) {
    auto& s = *state_;
    if (next_ < s.first_held) {
      const Lagged lagged{s.first_held - next_};
      next_ = s.first_held;
      return lagged;
    }
    if (next_ < s.next) {
      assert(next_ - s.first_held < s.held.size() && "receiver ahead of the held window");
      // Copied, not moved: the other receivers read the same slot.
      T value = s.held[static_cast<std::size_t>(next_ - s.first_held)];
      ++next_;
      return value;
    }
    if (s.senders == 0)
      return Closed{};
    return Empty{};
  }

  void release() {
    if (!state_)
      return;
    {
      std::lock_guard lock(state_->mutex);
      --state_->receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_; // null only after a move
  std::uint64_t next_ = 0;                           // sequence number of the next message to read
};

} // namespace kovrix::core::live
