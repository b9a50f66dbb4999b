#include "core/live/scheduler.h"

#include "core/base/log.h"
#include "core/base/memory.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kSchedulerLogTarget = "kovrix_core::live::scheduler";

std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

// Milliseconds since `since` on the steady clock, for the timing events of a pass.
std::uint64_t scheduler_ms_since(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

} // namespace

double worst_weight(const pipeline::ReportDelta& delta) {
  double worst = 0.0;
  auto consider = [&](const std::vector<report::ReportCluster>& clusters) {
    for (const auto& cluster : clusters)
      if (!std::isnan(cluster.weight) && cluster.weight > worst)
        worst = cluster.weight;
  };
  consider(delta.clusters_added);
  consider(delta.clusters_updated);
  return worst;
}

ReportChangedParams report_changed_params(std::uint64_t generation,
                                          const pipeline::ReportDelta& delta) {
  return ReportChangedParams{
      .generation = generation,
      .summary =
          ReportChangeSummary{
              .clusters_added = delta.clusters_added.size(),
              .clusters_removed = delta.clusters_removed.size(),
              .clusters_updated = delta.clusters_updated.size(),
              .worst_weight = worst_weight(delta),
          },
  };
}

bool changes_clusters(const ReportChangeSummary& summary) {
  return summary.clusters_added != 0 || summary.clusters_removed != 0 ||
         summary.clusters_updated != 0;
}

void Debouncer::stamp() {
  const auto now = clock_->now_ms();
  if (!first_change_ms_)
    first_change_ms_ = now;
  last_change_ms_ = now;
}

void Debouncer::push(const std::filesystem::path& path) {
  stamp();
  pending_.try_emplace(paths::PathKey(path), path);
}

void Debouncer::push_lost() {
  stamp();
  lost_ = true;
}

bool Debouncer::due(std::uint64_t now_ms) const {
  if (empty() || !last_change_ms_)
    return false;
  const bool quiet = elapsed(now_ms, *last_change_ms_) >= kQuietMs;
  const bool overdue = first_change_ms_ && elapsed(now_ms, *first_change_ms_) >= kMaxAgeMs;
  return quiet || overdue;
}

std::optional<std::uint64_t> Debouncer::due_in(std::uint64_t now_ms) const {
  if (empty() || !last_change_ms_)
    return std::nullopt;
  if (due(now_ms))
    return 0;
  std::uint64_t quiet_at = *last_change_ms_ + kQuietMs;
  if (first_change_ms_)
    quiet_at = std::min(quiet_at, *first_change_ms_ + kMaxAgeMs);
  return quiet_at > now_ms ? quiet_at - now_ms : 0;
}

Debouncer::Batch Debouncer::drain() {
  Batch batch;
  batch.paths.reserve(pending_.size());
  for (auto& [key, path] : pending_)
    batch.paths.push_back(std::move(path));
  batch.lost = std::exchange(lost_, false);
  pending_.clear();
  first_change_ms_.reset();
  last_change_ms_.reset();
  return batch;
}

SchedulerTask::SchedulerTask(LiveSession& session, std::mutex& session_mutex,
                             std::shared_ptr<const Clock> clock,
                             BroadcastSender<ReportChangedParams> report_changed,
                             BroadcastSender<AnalysisState> analysis_state)
    : session_(session), session_mutex_(session_mutex), clock_(clock), debouncer_(std::move(clock)),
      report_changed_(std::move(report_changed)), analysis_state_(std::move(analysis_state)) {}

void SchedulerTask::start() {
  std::lock_guard lock(session_mutex_);
  last_broadcast_generation_ = session_.generation();
}

bool SchedulerTask::receive(PathReceived received) {
  if (auto* path = std::get_if<std::filesystem::path>(&received))
    debouncer_.push(*path);
  else if (std::holds_alternative<ChangesLost>(received))
    debouncer_.push_lost();
  else if (std::holds_alternative<ChannelClosed>(received))
    return false;
  return true;
}

bool SchedulerTask::tick() {
  if (debouncer_.empty()) {
    release_when_idle();
    return false;
  }
  if (!debouncer_.due(clock_->now_ms()))
    return false;
  flush();
  return true;
}

void SchedulerTask::release_when_idle() {
  if (release_requested_.exchange(false))
    release_due_ms_ = clock_->now_ms() + kReleaseAfterPassMs;
  // An idle tick with nothing to hand back reads no clock.
  if (!release_due_ms_ || clock_->now_ms() < *release_due_ms_)
    return;
  {
    // An analysis in progress (an editor's change) would only take the pages again.
    std::unique_lock busy(session_mutex_, std::try_to_lock);
    if (!busy.owns_lock())
      return;
  }
  release_due_ms_.reset();
  const auto started = std::chrono::steady_clock::now();
  const auto held =
      memory::release_free_memory_held_beyond(kReleaseHeldBeyondBytes, kReleaseHeldShareDivisor);
  log::debug(kSchedulerLogTarget,
             held.released ? "freed memory handed back" : "freed memory kept for the next pass",
             {{"ms", scheduler_ms_since(started)},
              {"in_use_mib", static_cast<std::uint64_t>(held.in_use >> 20)},
              {"held_free_mib", static_cast<std::uint64_t>(held.held_free >> 20)}});
}

void SchedulerTask::flush() {
  const auto flush_started = std::chrono::steady_clock::now();
  auto batch = debouncer_.drain();
  log::debug(kSchedulerLogTarget, "batch due", {{"paths", batch.paths.size()}});

  // The snapshot a pass replaces is freed once the pass is announced, not before.
  std::shared_ptr<const report::Report> replaced;
  std::optional<LiveResult<pipeline::ReportDelta>> result;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(session_mutex_);
    replaced = session_.report();
    // A save usually reaches the session twice, through the editor's notification and through
    // the watcher, and an editor may rewrite a file with the bytes it had. When the batch holds
    // nothing new there is no pass to run and nothing to announce, not even its progress.
    if (!batch.lost && session_.changes_nothing(batch.paths)) {
      log::debug(kSchedulerLogTarget, "batch changes nothing analysed; no pass",
                 {{"generation", session_.generation()}, {"paths", batch.paths.size()}});
      last_broadcast_generation_ = session_.generation();
      return;
    }
    log::debug(kSchedulerLogTarget, "batch holds a change; pass starting",
               {{"ms", scheduler_ms_since(flush_started)}});
    // Sent under the lock, which the send never waits on, so that the state comes only for a
    // pass that runs.
    analysis_state_.send(AnalysisRunning{clock_->now_ms()});
    if (batch.lost && session_.pipeline() != nullptr) {
      // Some change never reached us (a full queue or the notifier's own overflow), so no
      // list of paths is trustworthy: analyse the whole workspace again. Without a pipeline
      // the full analysis that will install one covers the loss already.
      log::warn(kSchedulerLogTarget, "changes were lost; re-analysing the whole workspace",
                {{"paths", batch.paths.size()}});
      result.emplace(session_.rebuild());
    } else {
      result.emplace(session_.apply_changes(batch.paths));
    }
    if (*result)
      generation = session_.generation();
  }
  // Counted from the pass's end, so that the editor's requests on its announcement come first.
  release_due_ms_ = clock_->now_ms() + kReleaseAfterPassMs;

  if (!*result) {
    analysis_state_.send(AnalysisErrored{result->error().message()});
    return;
  }
  // A pass that left the report as it was announces nothing, even when the generation moved
  // since the last announcement: whoever moved it (an editor change, the cache seed) announced
  // that change already. Nor does a pass that added, removed and updated no cluster: there is
  // nothing for a client to fetch again.
  const pipeline::ReportDelta& delta = **result;
  const ReportChangedParams changed = report_changed_params(generation, delta);
  if (last_broadcast_generation_ == generation || delta.from_generation == delta.to_generation ||
      !changes_clusters(changed.summary)) {
    log::debug(kSchedulerLogTarget, "no-op pass; nothing broadcast",
               {{"generation", generation}, {"paths", batch.paths.size()}});
    last_broadcast_generation_ = generation;
    analysis_state_.send(AnalysisIdle{});
    return;
  }
  last_broadcast_generation_ = generation;
  report_changed_.send(changed);
  analysis_state_.send(AnalysisIdle{});
  log::debug(kSchedulerLogTarget, "pass announced",
             {{"generation", generation}, {"ms", scheduler_ms_since(flush_started)}});
}

Scheduler::Scheduler(LiveSession& session, std::mutex& session_mutex, PathReceiver paths)
    : Scheduler(session, session_mutex, std::move(paths), std::make_shared<SystemClock>()) {}

Scheduler::Scheduler(LiveSession& session, std::mutex& session_mutex, PathReceiver paths,
                     std::shared_ptr<const Clock> clock)
    : report_changed_(kBroadcastCapacity), analysis_state_(kBroadcastCapacity),
      task_(std::make_unique<SchedulerTask>(session, session_mutex, std::move(clock),
                                            report_changed_, analysis_state_)),
      paths_(std::move(paths)) {
  thread_ = std::jthread([this](std::stop_token stop) {
    using steady = std::chrono::steady_clock;
    struct MarkFinished {
      std::atomic<bool>& flag;
      ~MarkFinished() { flag.store(true); }
    } mark{finished_};
    task_->start();
    auto next_tick = steady::now(); // the first tick comes at once
    while (!stop.stop_requested()) {
      const auto now = steady::now();
      if (now >= next_tick) {
        task_->tick();
        // Ticks missed during a long flush are not made up in a burst.
        next_tick += kSchedulerTick;
        if (const auto after = steady::now(); next_tick <= after)
          next_tick = after + kSchedulerTick;
        continue;
      }
      // Pending changes are flushed the moment their quiet spell ends, not at the next tick.
      auto wake = next_tick;
      if (const auto due_in = task_->due_in_ms()) {
        if (*due_in == 0 && task_->tick())
          continue;
        wake = std::min(wake, now + std::chrono::milliseconds(*due_in));
      }
      if (!task_->receive(paths_.receive_until(wake, stop)))
        return;
    }
  });
}

Scheduler::~Scheduler() {
  thread_.request_stop();
  if (thread_.joinable())
    thread_.join();
}

} // namespace kovrix::core::live
