// A small record of what the server has been doing, read out by `kovrix/cpuReport`: how often
// each counted handler ran, the phase that is current, and the timing of the last 100 phases.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::lsp {

enum class AnalysisPhase : std::uint8_t {
  Idle,
  Parsing,
  Fingerprinting,
  Clustering,
  Embedding,
  ReportRendering,
  WatchingDebounce,
};

/// "idle", "parsing", …, "watching_debounce".
[[nodiscard]] std::string_view analysis_phase_name(AnalysisPhase phase);

struct PhaseRecord {
  std::vector<std::string> files_touched;
  std::uint64_t started_at_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t cpu_ms = 0; // the wall duration: per-phase CPU time is not measured
  AnalysisPhase phase = AnalysisPhase::Idle;
};

/// A copy of the record, taken under its lock.
struct ObservabilitySnapshot {
  AnalysisPhase current_phase = AnalysisPhase::Idle;
  std::vector<PhaseRecord> history; // oldest first
  std::map<std::string, std::uint64_t, std::less<>> counters;
  std::uint64_t pending_watcher_events = 0;
  std::uint64_t pending_embed_requests = 0;
  std::optional<std::uint64_t> in_progress_parse_batch;
};

/// The `kovrix/cpuReport` answer; keys in ascending byte order at every level.
[[nodiscard]] nlohmann::json cpu_report_to_value(const ObservabilitySnapshot& snapshot);

class Observability;

/// A running phase; ending it (destroying it, also when its work is abandoned) records it and
/// makes idle the current phase.
class PhaseGuard {
public:
  PhaseGuard(PhaseGuard&& other) noexcept = default;
  PhaseGuard(const PhaseGuard&) = delete;
  PhaseGuard& operator=(const PhaseGuard&) = delete;
  PhaseGuard& operator=(PhaseGuard&&) = delete;
  ~PhaseGuard();

private:
  friend class Observability;
  PhaseGuard(std::shared_ptr<Observability> owner, AnalysisPhase phase, std::uint64_t started_at_ms,
             std::vector<std::string> files_touched);

  std::shared_ptr<Observability> owner_; // null once moved from
  AnalysisPhase phase_;
  std::uint64_t started_at_ms_;
  std::chrono::steady_clock::time_point started_;
  std::vector<std::string> files_touched_;
};

/// Thread-safe; the lock is held only for one short update or copy.
class Observability : public std::enable_shared_from_this<Observability> {
public:
  static constexpr std::size_t kHistory = 100;

  /// Adds one (saturating) to the counter `name`.
  void count_request(std::string_view name);
  /// Makes `phase` current until the returned guard ends.
  [[nodiscard]] PhaseGuard begin_phase(AnalysisPhase phase,
                                       std::vector<std::string> files_touched = {});
  [[nodiscard]] ObservabilitySnapshot snapshot() const;

private:
  friend class PhaseGuard;
  void finish(PhaseRecord record);

  mutable std::mutex mutex_;
  AnalysisPhase current_ = AnalysisPhase::Idle;                // Guarded by mutex_.
  std::deque<PhaseRecord> history_;                            // Guarded by mutex_.
  std::map<std::string, std::uint64_t, std::less<>> counters_; // Guarded by mutex_.
};

} // namespace kovrix::lsp
