#include "core/live/scheduler.h"

#include "core/base/log.h"
#include "core/base/memory.h"

#include <cmath>
#include <utility>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kSchedulerLogTarget = "kovrix_core::live::scheduler";

std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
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
  // An idle tick reads no clock.
  if (debouncer_.empty())
    return false;
  if (!debouncer_.due(clock_->now_ms()))
    return false;
  flush();
  return true;
}

void SchedulerTask::flush() {
  auto batch = debouncer_.drain();

  // Declared before the result so that it runs once the pass's delta is gone as well, and only
  // when a pass ran.
  struct ReleaseAfterPass {
    bool ran = false;
    ~ReleaseAfterPass() {
      if (ran)
        memory::release_free_memory();
    }
  } release_after_pass;
  std::optional<LiveResult<pipeline::ReportDelta>> result;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(session_mutex_);
    // A save usually reaches the session twice, through the editor's notification and through
    // the watcher, and an editor may rewrite a file with the bytes it had. When the batch holds
    // nothing new there is no pass to run and nothing to announce, not even its progress.
    if (!batch.lost && session_.changes_nothing(batch.paths)) {
      log::debug(kSchedulerLogTarget, "batch changes nothing analysed; no pass",
                 {{"generation", session_.generation()}, {"paths", batch.paths.size()}});
      last_broadcast_generation_ = session_.generation();
      return;
    }
    release_after_pass.ran = true;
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

  if (!*result) {
    analysis_state_.send(AnalysisErrored{result->error().message()});
    return;
  }
  // A pass that left the report as it was announces nothing, even when the generation moved
  // since the last announcement: whoever moved it (an editor change, the cache seed) announced
  // that change already.
  const pipeline::ReportDelta& delta = **result;
  if (last_broadcast_generation_ == generation || delta.from_generation == delta.to_generation) {
    log::debug(kSchedulerLogTarget, "no-op pass; nothing broadcast",
               {{"generation", generation}, {"paths", batch.paths.size()}});
    last_broadcast_generation_ = generation;
    analysis_state_.send(AnalysisIdle{});
    return;
  }
  last_broadcast_generation_ = generation;
  report_changed_.send(report_changed_params(generation, **result));
  analysis_state_.send(AnalysisIdle{});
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
      if (!task_->receive(paths_.receive_until(next_tick, stop)))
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
