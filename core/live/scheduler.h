// The change scheduler: debounces the paths the file watcher delivers into batches, applies
// each batch to the live session under the session's lock, and announces the outcome on two
// broadcast channels (report changes, analysis states). It decides when to analyse, never
// what: the live session does the work.
#pragma once

#include "core/base/paths.h"
#include "core/live/channel/broadcast.h"
#include "core/live/channel/path_channel.h"
#include "core/live/clock.h"
#include "core/live/session.h"
#include "core/pipeline/session/delta.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace kovrix::core::live {

/// Timing of the debounce: the scheduler looks at its pending paths every tick and flushes
/// them after a quiet spell, or when the oldest has waited too long under a stream of changes.
inline constexpr std::chrono::milliseconds kSchedulerTick{50};
inline constexpr std::uint64_t kQuietMs = 250;
inline constexpr std::uint64_t kMaxAgeMs = 2000;
/// How long after a pass the memory it freed is handed back to the system, when nothing has
/// changed meanwhile: the editor's requests right after an announcement run first, and saves in
/// quick succession reuse the freed pages instead of faulting them in again each time.
inline constexpr std::uint64_t kReleaseAfterPassMs = 150;
/// The freed memory kept resident after a pass that is handed back: more than this many bytes
/// and more than this share of the memory in use. Less is what the next pass allocates again,
/// and handing it back would hold up that pass for the walk over the free lists.
inline constexpr std::size_t kReleaseHeldBeyondBytes = std::size_t{32} << 20;
inline constexpr std::size_t kReleaseHeldShareDivisor = 4;
/// Capacity of each broadcast channel.
inline constexpr std::size_t kBroadcastCapacity = 64;

/// The size of one report change.
struct ReportChangeSummary {
  std::size_t clusters_added = 0;
  std::size_t clusters_removed = 0;
  std::size_t clusters_updated = 0;
  /// The largest weight among the added and updated clusters; never below 0.0.
  double worst_weight = 0.0;

  friend bool operator==(const ReportChangeSummary&, const ReportChangeSummary&) = default;
};

/// Sent when the live session's generation moved since the last announcement and the move
/// changed some cluster.
struct ReportChangedParams {
  std::uint64_t generation = 0;
  ReportChangeSummary summary;

  friend bool operator==(const ReportChangedParams&, const ReportChangedParams&) = default;
};

struct AnalysisIdle {
  friend bool operator==(const AnalysisIdle&, const AnalysisIdle&) = default;
};
struct AnalysisRunning {
  std::uint64_t started_at_ms = 0; // clock time at which the flush began
  friend bool operator==(const AnalysisRunning&, const AnalysisRunning&) = default;
};
struct AnalysisErrored {
  std::string message; // display text of the error that ended the flush
  friend bool operator==(const AnalysisErrored&, const AnalysisErrored&) = default;
};
/// Around each flush: `AnalysisRunning`, then exactly one of `AnalysisIdle` or
/// `AnalysisErrored`.
using AnalysisState = std::variant<AnalysisIdle, AnalysisRunning, AnalysisErrored>;

/// The largest finite-or-infinite weight of the delta's added, then updated clusters, starting
/// from 0.0; NaN weights are skipped.
[[nodiscard]] double worst_weight(const pipeline::ReportDelta& delta);

/// `generation` and the counts of the delta's three lists with `worst_weight`.
[[nodiscard]] ReportChangedParams report_changed_params(std::uint64_t generation,
                                                        const pipeline::ReportDelta& delta);

/// Whether a client would see anything of the change: some cluster added, removed or updated. A
/// change that is not is never announced (its generation still moves, so that nothing made for
/// the older analysis is taken for the newer one).
[[nodiscard]] bool changes_clusters(const ReportChangeSummary& summary);

/// The pending changes: distinct paths (compared component by component, iterated in that
/// order) with the clock times of the first and the latest change since the last drain, and
/// whether changes were lost and the whole workspace must be re-checked. Not thread-safe.
class Debouncer {
public:
  explicit Debouncer(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  /// Stamps the change (the first time only when unset, the latest always) and keeps the path
  /// unless an equal one is pending.
  void push(const std::filesystem::path& path);
  /// Stamps a loss like a change; the next drain asks for a full re-check.
  void push_lost();

  /// Nothing to flush.
  [[nodiscard]] bool empty() const { return pending_.empty() && !lost_; }
  /// True when something is pending and `now` is at least `kQuietMs` after the latest change
  /// or `kMaxAgeMs` after the first; a clock behind the stamps counts as no time passed.
  [[nodiscard]] bool due(std::uint64_t now_ms) const;
  /// How long from `now_ms` until `due` turns true (0 when it is); none when nothing is pending.
  [[nodiscard]] std::optional<std::uint64_t> due_in(std::uint64_t now_ms) const;

  struct Batch {
    std::vector<std::filesystem::path> paths; // component order, distinct
    bool lost = false;
  };
  /// Hands out everything pending and returns to empty (both stamps cleared).
  [[nodiscard]] Batch drain();

  [[nodiscard]] std::optional<std::uint64_t> first_change_ms() const { return first_change_ms_; }
  [[nodiscard]] std::optional<std::uint64_t> last_change_ms() const { return last_change_ms_; }

private:
  void stamp();

  std::shared_ptr<const Clock> clock_;
  std::optional<std::uint64_t> first_change_ms_;
  std::optional<std::uint64_t> last_change_ms_;
  /// Each path as first pushed, under its component-wise key.
  std::map<paths::PathKey, std::filesystem::path> pending_;
  bool lost_ = false;
};

/// The scheduler's work, step by step, on the caller's thread: `Scheduler` drives it from its
/// thread, tests drive it directly with a clock of their own. `session` and `session_mutex`
/// must outlive it; every flush holds the mutex for the whole analysis and sends nothing while
/// holding it.
class SchedulerTask {
public:
  SchedulerTask(LiveSession& session, std::mutex& session_mutex, std::shared_ptr<const Clock> clock,
                BroadcastSender<ReportChangedParams> report_changed,
                BroadcastSender<AnalysisState> analysis_state);

  /// Records the session's current generation as the one already announced.
  void start();
  /// Takes one outcome of the path channel into the debouncer; false when the channel is
  /// closed (the task is over; pending paths are dropped).
  bool receive(PathReceived received);
  /// One tick: flushes when the debouncer is due. True when it flushed. With nothing pending,
  /// hands freed memory back once `kReleaseAfterPassMs` have passed since the last pass (of
  /// either route) and no analysis holds the session.
  bool tick();
  /// How long until the pending changes are due (0 when they are); none when nothing is pending.
  [[nodiscard]] std::optional<std::uint64_t> due_in_ms() const {
    return debouncer_.empty() ? std::nullopt : debouncer_.due_in(clock_->now_ms());
  }
  /// Asks for the hand-back after a pass that ran elsewhere (an editor's change); thread-safe.
  void release_memory_later() { release_requested_.store(true); }

  [[nodiscard]] const Debouncer& debouncer() const { return debouncer_; }
  [[nodiscard]] std::optional<std::uint64_t> last_broadcast_generation() const {
    return last_broadcast_generation_;
  }

private:
  void flush();
  /// The delayed hand-back of freed memory, on an idle tick.
  void release_when_idle();

  LiveSession& session_;
  std::mutex& session_mutex_;
  std::shared_ptr<const Clock> clock_;
  Debouncer debouncer_;
  std::optional<std::uint64_t> last_broadcast_generation_;
  BroadcastSender<ReportChangedParams> report_changed_;
  BroadcastSender<AnalysisState> analysis_state_;
  /// When the freed memory of the last pass goes back, if it has not yet.
  std::optional<std::uint64_t> release_due_ms_;
  std::atomic<bool> release_requested_ = false;
};

/// The running scheduler: one thread that receives paths and ticks every `kSchedulerTick`.
/// It ends when the path channel closes (the watcher is gone) or when the handle is destroyed;
/// the destructor waits for a flush in progress. Subscribing and cloning the senders are
/// thread-safe.
class Scheduler {
public:
  /// With the wall clock.
  Scheduler(LiveSession& session, std::mutex& session_mutex, PathReceiver paths);
  Scheduler(LiveSession& session, std::mutex& session_mutex, PathReceiver paths,
            std::shared_ptr<const Clock> clock);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;
  ~Scheduler();

  /// The report-changed sender, for other producers (the cache seed).
  [[nodiscard]] const BroadcastSender<ReportChangedParams>& report_changed() const {
    return report_changed_;
  }
  [[nodiscard]] BroadcastReceiver<ReportChangedParams> subscribe_report_changed() const {
    return report_changed_.subscribe();
  }
  [[nodiscard]] BroadcastReceiver<AnalysisState> subscribe_analysis_state() const {
    return analysis_state_.subscribe();
  }
  /// `SchedulerTask::release_memory_later`, from any thread.
  void release_memory_later() const { task_->release_memory_later(); }
  /// True once the thread has ended (the path channel closed, or a stop was requested).
  [[nodiscard]] bool finished() const { return finished_.load(); }

private:
  BroadcastSender<ReportChangedParams> report_changed_;
  BroadcastSender<AnalysisState> analysis_state_;
  std::unique_ptr<SchedulerTask> task_; // used by thread_ alone
  PathReceiver paths_;                  // used by thread_ alone
  std::atomic<bool> finished_ = false;
  std::jthread thread_; // last: stopped and joined before the rest goes
};

} // namespace kovrix::core::live
