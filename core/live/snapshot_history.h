// The report snapshots that changes replaced, by generation, so that a client can ask what
// changed since a generation it saw. Only what a delta reads of each is kept (its baseline), and
// only for the most recent generations: a long-running server must not hold every report it ever
// made. A generation without an entry is answered as if the client had seen nothing, which only
// makes the answer larger, never wrong.
#pragma once

#include "core/pipeline/session/delta.h"
#include "core/report/records.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kovrix::core::live {

/// Thread-safe. Its lock is never held together with the live session's.
class SnapshotHistory {
public:
  /// How many generations are kept.
  static constexpr std::size_t kCapacity = 64;

  /// Stores the baseline of `report` under `generation`, replacing an entry of the same generation,
  /// then drops the oldest generations beyond the capacity (possibly the one just given). The
  /// report itself is not kept.
  void record(std::uint64_t generation, std::shared_ptr<const report::Report> report);

  /// `record`, with the baseline made later: by `settle`, or by the next call that reads or
  /// records. Until then the report itself is held. For a caller with something more urgent to do
  /// first (announcing the change), which then calls `settle`.
  void record_later(std::uint64_t generation, std::shared_ptr<const report::Report> report);

  /// Makes the baseline of a report `record_later` holds, and lets the report go.
  void settle();

  /// The baseline recorded under `generation`; null when there is none (never recorded, or pruned).
  [[nodiscard]] std::shared_ptr<const pipeline::DeltaBaseline> find(std::uint64_t generation) const;

  [[nodiscard]] std::size_t size() const;

private:
  struct Pending {
    std::uint64_t generation = 0;
    std::shared_ptr<const report::Report> report;
  };
  /// Stores `baseline` under `generation` and prunes; with mutex_ held. Returns what left the map,
  /// to be freed after the lock.
  [[nodiscard]] std::vector<std::shared_ptr<const pipeline::DeltaBaseline>>
  store_locked(std::uint64_t generation,
               std::shared_ptr<const pipeline::DeltaBaseline> baseline) const;
  /// Makes the baseline of the pending report, with mutex_ held; returns what is to be freed after
  /// the lock (the report included).
  [[nodiscard]] std::pair<std::shared_ptr<const report::Report>,
                          std::vector<std::shared_ptr<const pipeline::DeltaBaseline>>>
  settle_locked() const;

  mutable std::mutex mutex_;
  // Mutable: a read makes the baseline of a pending report first.
  mutable std::map<std::uint64_t, std::shared_ptr<const pipeline::DeltaBaseline>>
      entries_;                            // Guarded by mutex_.
  mutable std::optional<Pending> pending_; // Guarded by mutex_.
};

} // namespace kovrix::core::live
