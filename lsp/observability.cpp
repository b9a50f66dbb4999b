/*
 * Keeps a bounded history of analysis phases and a set of request counters, and renders a copy of
 * them as JSON. A phase starts in `begin_phase`, which marks it current and hands out a guard; the
 * guard's destructor measures the time and passes a record to `finish`. Updates and copies take
 * the same mutex, while the JSON is built from a snapshot with no lock held.
 */
#include "lsp/observability.h"

#include "core/live/clock.h"

#include <limits>

namespace kovrix::lsp {

std::string_view analysis_phase_name(AnalysisPhase phase) {
  switch (phase) {
  case AnalysisPhase::Idle:
    return "idle";
  case AnalysisPhase::Parsing:
    return "parsing";
  case AnalysisPhase::Fingerprinting:
    return "fingerprinting";
  case AnalysisPhase::Clustering:
    return "clustering";
  case AnalysisPhase::Embedding:
    return "embedding";
  case AnalysisPhase::ReportRendering:
    return "report_rendering";
  case AnalysisPhase::WatchingDebounce:
    return "watching_debounce";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so that compiler
  // warnings can point out an enumerator without a case.
  return "idle";
}

nlohmann::json cpu_report_to_value(const ObservabilitySnapshot& snapshot) {
  nlohmann::json phases = nlohmann::json::array();
  for (const PhaseRecord& record : snapshot.history)
    phases.push_back({{"cpu_ms", record.cpu_ms},
                      {"duration_ms", record.duration_ms},
                      {"files_touched", record.files_touched},
                      {"phase", analysis_phase_name(record.phase)},
                      {"started_at_ms", record.started_at_ms}});
  // Starts as an object so that a server with no counters yet answers {} and not null; the phases
  // start as an array for the same reason.
  nlohmann::json counts = nlohmann::json::object();
  for (const auto& [name, count] : snapshot.counters)
    counts[name] = count;
  nlohmann::json batch = nullptr;
  if (snapshot.in_progress_parse_batch)
    batch = *snapshot.in_progress_parse_batch;
  return {{"current_phase", analysis_phase_name(snapshot.current_phase)},
          {"handler_counts", std::move(counts)},
          {"in_flight",
           {{"in_progress_parse_batch", std::move(batch)},
            {"pending_embed_requests", snapshot.pending_embed_requests},
            {"pending_watcher_events", snapshot.pending_watcher_events}}},
          {"last_100_phases", std::move(phases)}};
}

void Observability::count_request(std::string_view name) {
  std::lock_guard lock(mutex_);
  // The map compares with `std::less<>`, so the lookup takes the view as it is and a string is
  // built only the first time a name is counted.
  auto it = counters_.find(name);
  if (it == counters_.end())
    counters_.emplace(std::string(name), 1);
  else if (it->second != std::numeric_limits<std::uint64_t>::max())
    ++it->second;
}

PhaseGuard Observability::begin_phase(AnalysisPhase phase, std::vector<std::string> files_touched) {
  // The wall clock gives only the moment shown to the reader; the guard times the duration on the
  // steady clock, which clock adjustments do not move.
  const std::uint64_t started_at_ms = core::live::epoch_ms(std::chrono::system_clock::now());
  {
    std::lock_guard lock(mutex_);
    current_ = phase;
  }
  // `shared_from_this` throws unless a shared_ptr owns this object. The guard's share keeps the
  // record alive until the phase has been written to it.
  return PhaseGuard(shared_from_this(), phase, started_at_ms, std::move(files_touched));
}

ObservabilitySnapshot Observability::snapshot() const {
  std::lock_guard lock(mutex_);
  ObservabilitySnapshot copy;
  copy.current_phase = current_;
  copy.history.assign(history_.begin(), history_.end());
  copy.counters = counters_;
  return copy;
}

void Observability::finish(PhaseRecord record) {
  std::lock_guard lock(mutex_);
  current_ = AnalysisPhase::Idle;
  // Room is made before the push: with 100 records held, the oldest goes and the new one brings
  // the count back to 100.
  while (history_.size() >= kHistory)
    history_.pop_front();
  history_.push_back(std::move(record));
}

PhaseGuard::PhaseGuard(std::shared_ptr<Observability> owner, AnalysisPhase phase,
                       std::uint64_t started_at_ms, std::vector<std::string> files_touched)
    : owner_(std::move(owner)), phase_(phase), started_at_ms_(started_at_ms),
      started_(std::chrono::steady_clock::now()), files_touched_(std::move(files_touched)) {}

PhaseGuard::~PhaseGuard() {
  // A guard that was moved from has no owner, so a phase handed on by move is recorded once, by
  // its last holder.
  if (!owner_)
    return;
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  // Part milliseconds are cut off: a phase of 1.9 ms is recorded as 1, one of 0.4 ms as 0.
  const std::uint64_t ms =
      elapsed.count() < 0
          ? 0
          : static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  owner_->finish(PhaseRecord{.files_touched = std::move(files_touched_),
                             .started_at_ms = started_at_ms_,
                             .duration_ms = ms,
                             .cpu_ms = ms,
                             .phase = phase_});
}

} // namespace kovrix::lsp
