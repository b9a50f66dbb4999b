// Forming stars: the templates the banding and the equal-hash groups share to emit the pairs of
// one star per star class of a group.
#pragma once

#include "core/detection/pair/stars.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kovrix::core::pairing {

/// The star class of fragment `index`: 0 for all with no classes, `kNoStarClass` beyond them.
[[nodiscard]] inline std::uint32_t star_class_of(std::span<const std::uint32_t> star_classes,
                                                 std::uint64_t index) {
  if (star_classes.empty())
    return 0;
  return index < star_classes.size() ? star_classes[index] : kNoStarClass;
}

/// The centre found so far of each star class of one bucket, as (class, centre).
using StarCentres = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

/// Calls `emit(f, e)` for the pairs of one star per class over the members of one bucket, in
/// ascending index order: f is the smallest index of e's class. Repeated indices never pair with
/// themselves. `centres` is scratch, so that banding many buckets allocates once.
template <typename Bucket, typename MemberOf, typename Emit>
void for_each_class_star(const Bucket& bucket, const MemberOf& member_of,
                         std::span<const std::uint32_t> star_classes, StarCentres& centres,
                         const Emit& emit) {
  // A bucket seldom holds more than a handful of languages: a flat list beats a map.
  centres.clear();
  for (const auto& entry : bucket) {
    const std::uint64_t member = member_of(entry);
    const std::uint32_t cls = star_class_of(star_classes, member);
    if (cls == kNoStarClass)
      continue;
    auto centre = std::find_if(centres.begin(), centres.end(),
                               [cls](const auto& known) { return known.first == cls; });
    if (centre == centres.end())
      centres.emplace_back(cls, member);
    else if (centre->second != member)
      emit(centre->second, member);
  }
}

/// `for_each_class_star` of an ascending list of indices, appended to `out`.
inline void emit_class_stars(std::span<const std::uint64_t> sorted_members,
                             std::span<const std::uint32_t> star_classes,
                             std::vector<FragmentPair>& out) {
  StarCentres centres;
  for_each_class_star(
      sorted_members, [](std::uint64_t member) { return member; }, star_classes, centres,
      [&out](std::uint64_t centre, std::uint64_t member) { out.emplace_back(centre, member); });
}

/// Splits `members` (ascending indices whose keys agree in their leading bytes) by their whole
/// key, indices staying ascending within a key, and emits the stars of each group of two or more.
template <typename KeyOf>
void emit_stars_by_key(std::vector<std::uint64_t>& members, const KeyOf& key_of,
                       std::span<const std::uint32_t> star_classes,
                       std::vector<FragmentPair>& out) {
  std::stable_sort(members.begin(), members.end(),
                   [&](std::uint64_t x, std::uint64_t y) { return key_of(x) < key_of(y); });
  for (std::size_t from = 0; from < members.size();) {
    std::size_t to = from + 1;
    while (to < members.size() && key_of(members[to]) == key_of(members[from]))
      ++to;
    if (to - from >= 2)
      emit_class_stars(std::span(members).subspan(from, to - from), star_classes, out);
    from = to;
  }
}

/// The stars of `sorted`, entries ordered by their head (leading bytes of a key) and then by
/// index: each run of two or more equal heads is parted by the whole key, `key_of(index)`, and
/// its groups emitted as `emit_stars_by_key` does.
template <typename Entry, typename HeadOf, typename IndexOf, typename KeyOf>
void emit_stars_of_equal_heads(std::span<const Entry> sorted, const HeadOf& head_of,
                               const IndexOf& index_of, const KeyOf& key_of,
                               std::span<const std::uint32_t> star_classes,
                               std::vector<FragmentPair>& out) {
  std::vector<std::uint64_t> members;
  for (std::size_t first = 0; first < sorted.size();) {
    std::size_t last = first + 1;
    while (last < sorted.size() && head_of(sorted[last]) == head_of(sorted[first]))
      ++last;
    if (last - first >= 2) {
      members.clear();
      for (std::size_t k = first; k < last; ++k)
        members.push_back(index_of(sorted[k]));
      emit_stars_by_key(members, key_of, star_classes, out);
    }
    first = last;
  }
}

} // namespace kovrix::core::pairing
