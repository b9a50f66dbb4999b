// The merge and consolidation plans made for the current analysis, by the cluster id they were
// asked for. Listing code actions plans every cluster at the cursor to learn whether it would
// apply, and resolving one asks for the same plan again: without the cache a large cluster is
// planned on every cursor move. A plan depends only on the analysis it was made from, so the
// cache holds one generation's plans and forgets them all once another generation asks.
#pragma once

#include "core/refactor/plan.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kovrix::core::live {

/// Thread-safe. Its lock is only held for a lookup or a store, never while planning.
class PlanCache {
public:
  /// The plan kept for `id` under `generation`; null when there is none. Asking for another
  /// generation than the one held drops every plan kept.
  [[nodiscard]] std::shared_ptr<const refactor::MergePlan> find(std::uint64_t generation,
                                                                std::string_view id);

  /// Keeps `plan` for `id` under `generation`, replacing what was kept for another generation.
  void store(std::uint64_t generation, std::string_view id,
             std::shared_ptr<const refactor::MergePlan> plan);

private:
  /// Drops the plans of any generation but `generation`. Call it with the lock held.
  void hold_generation(std::uint64_t generation);

  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0; // Guarded by mutex_.
  std::map<std::string, std::shared_ptr<const refactor::MergePlan>, std::less<>>
      plans_; // Guarded by mutex_.
};

} // namespace kovrix::core::live
