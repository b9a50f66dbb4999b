#include "core/live/snapshot_history.h"

#include <utility>
#include <vector>

namespace kovrix::core::live {

void SnapshotHistory::record(std::uint64_t generation,
                             std::shared_ptr<const report::Report> report) {
  // Released reports are freed after the lock: freeing a large report is not a reason to keep
  // a reader waiting.
  std::vector<std::shared_ptr<const report::Report>> released;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[generation];
    released.push_back(std::exchange(slot, std::move(report)));
    while (entries_.size() > kCapacity) {
      released.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
  }
}

std::shared_ptr<const report::Report> SnapshotHistory::find(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(generation);
  return it == entries_.end() ? nullptr : it->second;
}

std::size_t SnapshotHistory::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

} // namespace kovrix::core::live
