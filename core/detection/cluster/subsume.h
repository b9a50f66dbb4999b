// Subsumption: of two ranked clusters whose occurrences nest inside one another in the same
// files, keep one, so that each duplication is reported once. It only removes clusters.
#pragma once

#include "core/detection/cluster.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kovrix::core::cluster {

/// The survivors, in input (ranking) order. Two clusters are related when every member of each
/// nests with a member of the other in the same file, so both cover the same files. Of two
/// related clusters the enclosing one wins unless the inner one is strictly more alike
/// structurally and the outer one is not semantic-only. Each cluster meets only the later ones
/// over the same set of files: quadratic within such a set, not across the whole list.
[[nodiscard]] std::vector<RankedCluster> subsume_clusters(std::vector<RankedCluster> clusters);

/// Which clusters `subsume_clusters` drops: 1 at their positions, 0 at the survivors'.
[[nodiscard]] std::vector<std::uint8_t>
subsumed_clusters(const std::vector<RankedCluster>& clusters);

/// DEBUG "cross-cluster subsumption"; `decision` is "drop_inner" (the lower-ranked cluster was
/// dropped) or "drop_outer" (the higher-ranked one was).
void log_subsumption(const RankedCluster& survivor, const RankedCluster& discarded,
                     std::string_view decision);

} // namespace kovrix::core::cluster
