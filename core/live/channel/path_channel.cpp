/*
 * Carries paths from any number of senders to one receiver through a mutex-guarded queue of fixed
 * size. Senders never wait for room: when the queue is full the path is discarded and a single
 * flag records the loss. The receiver sleeps on a condition variable until there is a loss, a path
 * or no sender left, and both receive calls pick their answer through the same function.
 */
#include "core/live/channel/path_channel.h"

#include "core/base/log.h"
#include "core/base/paths.h"

#include <condition_variable>

namespace kovrix::core::live {

namespace {
constexpr std::string_view kPathChannelLogTarget = "kovrix_core::live::watcher";
} // namespace

namespace detail {

struct PathChannelState {
  explicit PathChannelState(std::size_t limit) : capacity(limit) {}

  const std::size_t capacity;
  std::mutex mutex;
  // The `_any` variant is needed because only it offers waits that take a stop token.
  std::condition_variable_any changed;
  std::deque<std::filesystem::path> queue; // Guarded by mutex.
  std::size_t senders = 0;                 // Guarded by mutex.
  bool receiver_alive = true;              // Guarded by mutex.
  bool lost = false;                       // Guarded by mutex.
};

} // namespace detail

PathSender::PathSender(std::shared_ptr<detail::PathChannelState> state)
    : state_(std::move(state)) {}

// Out of line, where the state is complete: the hold counts senders in it.
PathSender::PathSender(const PathSender& other) = default;
PathSender& PathSender::operator=(const PathSender& other) = default;
PathSender::PathSender(PathSender&& other) noexcept = default;
PathSender& PathSender::operator=(PathSender&& other) noexcept = default;
PathSender::~PathSender() = default;

PathSender::Sent PathSender::try_send(std::filesystem::path path) const {
  bool first_loss = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive)
      return Sent::Closed;
    if (state_->queue.size() < state_->capacity) {
      state_->queue.push_back(std::move(path));
      state_->changed.notify_all();
      return Sent::Queued;
    }
    // With capacity 2 and nothing received, a third and a fourth path both return `Full`, but only
    // the third finds the flag clear and logs. Logging happens after the lock is released, so it
    // holds up neither end.
    first_loss = !state_->lost;
    state_->lost = true;
  }
  state_->changed.notify_all();
  if (!first_loss)
    return Sent::Full;
  // Once per loss: a burst of thousands of dropped paths is one fact, not thousands.
  log::warn(kPathChannelLogTarget,
            "changed path dropped: the queue is full; the workspace will be re-checked",
            {{"path", log::Shown{paths::display(path)}}, {"capacity", state_->capacity}});
  return Sent::Full;
}

void PathSender::mark_lost() const {
  {
    std::lock_guard lock(state_->mutex);
    state_->lost = true;
  }
  state_->changed.notify_all();
}

PathReceiver::PathReceiver(std::shared_ptr<detail::PathChannelState> state)
    : state_(std::move(state)) {}

PathReceiver& PathReceiver::operator=(PathReceiver&& other) noexcept {
  if (this != &other) {
    // Marks the old channel's receiver as gone first; merely replacing the pointer would leave its
    // senders queueing for nobody.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

PathReceiver::~PathReceiver() {
  release();
}

void PathReceiver::release() {
  if (!state_)
    return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }
  state_.reset();
}

static PathReceived take(detail::PathChannelState& s) {
  // The loss is reported before queued paths, which stay queued for later receives. Clearing the
  // flag folds many drops into one report and re-arms the warning.
  if (s.lost) {
    s.lost = false;
    return ChangesLost{};
  }
  if (!s.queue.empty()) {
    auto path = std::move(s.queue.front());
    s.queue.pop_front();
    return path;
  }
  if (s.senders == 0)
    return ChannelClosed{};
  return ReceiveTimeout{};
}

PathReceived PathReceiver::receive_until(std::chrono::steady_clock::time_point deadline,
                                         std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  // A stop request ends the wait but does not discard anything: a path already queued is still
  // returned.
  state_->changed.wait_until(lock, stop, deadline, [&] {
    return state_->lost || !state_->queue.empty() || state_->senders == 0;
  });
  return take(*state_);
}

PathReceived PathReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  return take(*state_);
}

std::pair<PathSender, PathReceiver> make_path_channel(std::size_t capacity) {
  // A capacity of 0 would make every send find the queue full, so it becomes 1.
  auto state = std::make_shared<detail::PathChannelState>(capacity == 0 ? 1 : capacity);
  PathReceiver receiver(state);
  PathSender sender(std::move(state));
  return {std::move(sender), std::move(receiver)};
}

} // namespace kovrix::core::live
