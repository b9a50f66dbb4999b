// Closing pairs into components: the fragments joined by surviving candidate pairs, taken
// transitively, each component its members ascending and the components ordered by root index.
#pragma once

#include "core/detection/pair.h"

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace kovrix::core::cluster {

/// Fragment indices joined by surviving pairs, ascending.
using Component = std::vector<std::uint64_t>;

/// Union-find lookup with full path compression; an index without an entry is its own root.
std::uint64_t find_root(std::map<std::uint64_t, std::uint64_t>& parent, std::uint64_t index);

/// Closes pairs transitively: components ascending by root index, members ascending.
[[nodiscard]] std::vector<Component> close_pairs(std::span<const CandidatePair> pairs);
/// The same closure of pairs held as their two indices.
[[nodiscard]] std::vector<Component> close_pairs(std::span<const FragmentPair> pairs);

/// The survival filter (which logs its outcome) followed by the closure of the survivors.
[[nodiscard]] std::vector<Component> filter_and_close_pairs(std::span<const CandidatePair> pairs);

} // namespace kovrix::core::cluster
