#include "core/live/snapshot_history.h"

#include <utility>
#include <vector>

namespace kovrix::core::live {

void SnapshotHistory::record(std::uint64_t generation,
                             std::shared_ptr<const report::Report> report) {
  // The face is made, and released faces are freed, outside the lock: neither is a reason to keep
  // a reader waiting.
  std::shared_ptr<const pipeline::ReportFace> face;
  if (report != nullptr)
    face = std::make_shared<const pipeline::ReportFace>(pipeline::ReportFace::of(*report));
  report.reset();
  std::vector<std::shared_ptr<const pipeline::ReportFace>> released;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[generation];
    released.push_back(std::exchange(slot, std::move(face)));
    while (entries_.size() > kCapacity) {
      released.push_back(std::move(entries_.begin()->second));
      entries_.erase(entries_.begin());
    }
  }
}

std::shared_ptr<const pipeline::ReportFace> SnapshotHistory::find(std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(generation);
  return it == entries_.end() ? nullptr : it->second;
}

std::size_t SnapshotHistory::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

} // namespace kovrix::core::live
