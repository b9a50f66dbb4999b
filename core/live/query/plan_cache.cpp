/*
 * Keeps plans for one generation at a time. Lookup and store both lock, switch to the caller's
 * generation and only then touch the map, so a plan is found only under the generation it was
 * stored with.
 */
#include "core/live/query/plan_cache.h"

#include <utility>

namespace kovrix::core::live {

// Any difference clears the map, an older number included: with 5 held, a late store for 4 drops
// the plans of 5.
void PlanCache::hold_generation(std::uint64_t generation) {
  if (generation_ == generation)
    return;
  plans_.clear();
  generation_ = generation;
}

std::shared_ptr<const refactor::MergePlan> PlanCache::find(std::uint64_t generation,
                                                           std::string_view id) {
  std::lock_guard lock(mutex_);
  hold_generation(generation);
  const auto it = plans_.find(id);
  return it == plans_.end() ? nullptr : it->second;
}

void PlanCache::store(std::uint64_t generation, std::string_view id,
                      std::shared_ptr<const refactor::MergePlan> plan) {
  std::lock_guard lock(mutex_);
  hold_generation(generation);
  plans_.insert_or_assign(std::string(id), std::move(plan));
}

} // namespace kovrix::core::live
