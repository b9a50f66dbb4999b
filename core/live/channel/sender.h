// The sending side's share of a channel, common to every channel type here: copies count as
// senders, and when the last one goes every waiting receiver is woken so that it sees the channel
// close instead of waiting on.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace kovrix::core::live::detail {

/// One sender's hold on a channel's shared state. `State` has a `mutex`, a `senders` count
/// guarded by it, and a `changed` condition variable its receivers wait on.
template <typename State>
class SenderHold {
public:
  /// Counts one more sender of `state`.
  explicit SenderHold(std::shared_ptr<State> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  SenderHold(const SenderHold& other) : SenderHold(other.state_) {}
  SenderHold& operator=(const SenderHold& other) {
    if (this != &other) {
      SenderHold copy(other);
      std::swap(state_, copy.state_);
    }
    return *this;
  }
  SenderHold(SenderHold&& other) noexcept = default;
  SenderHold& operator=(SenderHold&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~SenderHold() { release(); }

  [[nodiscard]] State* operator->() const { return state_.get(); }
  [[nodiscard]] State& operator*() const { return *state_; }
  [[nodiscard]] const std::shared_ptr<State>& shared() const { return state_; }

private:
  void release() {
    if (!state_)
      return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last)
      state_->changed.notify_all();
    state_.reset();
  }

  std::shared_ptr<State> state_; // null only after a move
};

} // namespace kovrix::core::live::detail
