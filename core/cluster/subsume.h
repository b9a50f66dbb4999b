// Subsumption: of two ranked clusters whose occurrences nest inside one another in the same
// files, keep one, so that each duplication is reported once. It only removes clusters.
#pragma once

#include "core/cluster.h"

#include <string_view>
#include <vector>

namespace kovrix::core::cluster {

/// The survivors, in input (ranking) order. Of two related clusters the one over more files
/// wins; over the same files the enclosing one wins unless the inner one is strictly more alike
/// structurally and the outer one is not semantic-only. Quadratic in clusters and in members.
[[nodiscard]] std::vector<RankedCluster> subsume_clusters(std::vector<RankedCluster> clusters);

/// DEBUG "cross-cluster subsumption"; `decision` is "drop_inner" (the lower-ranked cluster was
/// dropped) or "drop_outer" (the higher-ranked one was).
void log_subsumption(const RankedCluster& survivor, const RankedCluster& discarded,
                     std::string_view decision);

} // namespace kovrix::core::cluster
