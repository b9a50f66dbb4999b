/*
 * Counts agreeing positions and compares the per-site texts of holes, to tell how many different
 * substitutions a merge carries.
 */
#include "core/refactor/holes.h"

#include "core/base/text.h"

#include <algorithm>

namespace kovrix::core::refactor {

void Residual::add_matched_position() {
  matched_positions = text::sat_add<std::uint64_t>(matched_positions, 1);
}

Substitution substitution_of(const Hole& hole) {
  Substitution texts;
  texts.reserve(hole.sites.size());
  for (const HoleSite& site : hole.sites)
    texts.push_back(site.text);
  return texts;
}

std::size_t count_distinct_substitutions(std::span<const Substitution> substitutions) {
  // Sorting pointers rather than the lists keeps the caller's texts uncopied.
  std::vector<const Substitution*> order;
  order.reserve(substitutions.size());
  for (const Substitution& s : substitutions)
    order.push_back(&s);
  // Sorting by content, not by address, puts equal lists side by side, as `std::unique` drops only
  // neighbouring repeats: {a, b}, {b, a}, {a, b} leave two.
  std::sort(order.begin(), order.end(),
            [](const Substitution* a, const Substitution* b) { return *a < *b; });
  const auto end =
      std::unique(order.begin(), order.end(),
                  [](const Substitution* a, const Substitution* b) { return *a == *b; });
  return static_cast<std::size_t>(end - order.begin());
}

} // namespace kovrix::core::refactor
