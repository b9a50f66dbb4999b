/*
 * Keeps a bounded map from generation to delta baseline, plus at most one pending report whose
 * baseline is still to be made. Every public call settles that report under the mutex before it
 * touches the map, so readers find it there. Whatever leaves the map is passed back up to the
 * public call, which frees it after unlocking.
 */
#include "core/live/snapshot_history.h"

#include <tuple>
#include <utility>
#include <vector>

namespace kovrix::core::live {

namespace {

// What leaves the history under its lock, freed once the lock is let go.
struct HistoryLeftovers {
  std::shared_ptr<const report::Report> report;
  std::vector<std::shared_ptr<const pipeline::DeltaBaseline>> baselines;
};

} // namespace

std::vector<std::shared_ptr<const pipeline::DeltaBaseline>>
SnapshotHistory::store_locked(std::uint64_t generation,
                              std::shared_ptr<const pipeline::DeltaBaseline> baseline) const {
  std::vector<std::shared_ptr<const pipeline::DeltaBaseline>> released;
  auto& slot = entries_[generation];
  // For a new generation the slot was null, so a harmless null is pushed.
  released.push_back(std::exchange(slot, std::move(baseline)));
  // The map is ordered by generation, so the lowest number goes, not the earliest stored: with 10
  // to 73 held, storing 5 makes 65 entries and drops 5 itself.
  while (entries_.size() > kCapacity) {
    released.push_back(std::move(entries_.begin()->second));
    entries_.erase(entries_.begin());
  }
  return released;
}

std::pair<std::shared_ptr<const report::Report>,
          std::vector<std::shared_ptr<const pipeline::DeltaBaseline>>>
SnapshotHistory::settle_locked() const {
  if (!pending_)
    return {};
  auto pending = std::exchange(pending_, std::nullopt);
  std::shared_ptr<const pipeline::DeltaBaseline> baseline;
  // A null report still takes an entry, with a null baseline: `find` answers as for a missing one,
  // but `size` counts it.
  if (pending->report != nullptr)
    baseline = std::make_shared<const pipeline::DeltaBaseline>(
        pipeline::DeltaBaseline::of(*pending->report));
  return {std::move(pending->report), store_locked(pending->generation, std::move(baseline))};
}

void SnapshotHistory::record(std::uint64_t generation,
                             std::shared_ptr<const report::Report> report) {
  // The baseline is made, and released baselines are freed, outside the lock: neither is a reason
  // to keep a reader waiting.
  std::shared_ptr<const pipeline::DeltaBaseline> baseline;
  if (report != nullptr)
    baseline =
        std::make_shared<const pipeline::DeltaBaseline>(pipeline::DeltaBaseline::of(*report));
  report.reset();
  // Declared before the lock guard, since locals are destroyed in reverse order: the mutex is
  // released first.
  HistoryLeftovers settled;
  HistoryLeftovers replaced;
  std::lock_guard lock(mutex_);
  // An older pending report goes in first, so that this one is the later entry.
  std::tie(settled.report, settled.baselines) = settle_locked();
  replaced.baselines = store_locked(generation, std::move(baseline));
}

void SnapshotHistory::record_later(std::uint64_t generation,
                                   std::shared_ptr<const report::Report> report) {
  HistoryLeftovers settled;
  std::lock_guard lock(mutex_);
  std::tie(settled.report, settled.baselines) = settle_locked();
  // The slot is free by now; without the settling above, an earlier pending report would be
  // overwritten and lost.
  pending_ = Pending{generation, std::move(report)};
}

void SnapshotHistory::settle() {
  HistoryLeftovers settled;
  std::lock_guard lock(mutex_);
  std::tie(settled.report, settled.baselines) = settle_locked();
}

std::shared_ptr<const pipeline::DeltaBaseline>
SnapshotHistory::find(std::uint64_t generation) const {
  HistoryLeftovers settled;
  std::lock_guard lock(mutex_);
  std::tie(settled.report, settled.baselines) = settle_locked();
  const auto it = entries_.find(generation);
  // The returned pointer shares ownership, so later pruning cannot free the caller's baseline.
  return it == entries_.end() ? nullptr : it->second;
}

std::size_t SnapshotHistory::size() const {
  HistoryLeftovers settled;
  std::lock_guard lock(mutex_);
  std::tie(settled.report, settled.baselines) = settle_locked();
  return entries_.size();
}

} // namespace kovrix::core::live
