// Stars: a group of fragments that may pair (one bucket, one group of equal hashes) yields the
// pairs of each member with the group's smallest index, one star per star class, rather than
// every pair of the group. The star classes by language, and the stars of one bucket; the
// templates that form them are in star_forming.h.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/storage/file_table.h"

#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace kovrix::core::pairing {

/// Two fragment indices of a run, (smaller, larger) wherever a key is meant.
using FragmentPair = std::pair<std::uint64_t, std::uint64_t>;

/// Star class of a fragment that must take part in no star (see `language_star_classes`).
inline constexpr std::uint32_t kNoStarClass = std::numeric_limits<std::uint32_t>::max();

/// Partitions the fragments by language for star forming when only same-language pairs are
/// wanted: fragments of one language share a class; a fragment whose file has no language (or
/// every fragment, when no file of `files` is analysed) gets `kNoStarClass`, since it could keep no
/// pair anyway. Groups of equal hashes and LSH buckets then form one star per class, so a centre
/// of another language does not hide the pairs of the others.
[[nodiscard]] std::vector<std::uint32_t>
language_star_classes(std::span<const Fingerprint> fragments, const FileTable& files);

/// Appends, for an ascending list of fragment indices (one bucket), the pairs of one star per
/// star class: each member paired with the smallest member of its class. Members of
/// `kNoStarClass` (or beyond `star_classes`) take no part; empty `star_classes` means one class;
/// a repeated index never pairs with itself.
void append_class_stars(std::span<const std::uint64_t> sorted_members,
                        std::span<const std::uint32_t> star_classes,
                        std::vector<FragmentPair>& out);

} // namespace kovrix::core::pairing
