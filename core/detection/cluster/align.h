// Aligning copied runs: a long run of statements copied from one body into another is found as
// many short windows, and in repetitive code (unrolled arithmetic, tables of similar steps) those
// windows also match the same shape a step further on. The regions built from them then start or
// end a few statements off the copy, or chain two copies together. The children of the two
// bodies show where the copy really lies: the longest runs of identical siblings they share.
#pragma once

#include "core/detection/cluster.h"
#include "core/detection/storage/file_table.h"

#include <cstdint>
#include <vector>

namespace kovrix::core::cluster {

/// Replaces each cluster of two occurrences that are runs of siblings (a run of one: a single
/// node) by the copies their parents really share: the maximal runs of children with equal
/// subtree hashes that overlap both occurrences, longest first, none overlapping another chosen
/// run on either side or (in one parent) its own partner, each of at least `min_nodes` nodes.
/// Each becomes a cluster of two occurrences with `structural` 1 and the original's other
/// signals; the longest keeps the original's id. A cluster is left as it is when its occurrences
/// already are identical runs that cannot grow, when no such run is found, or when the runs found
/// cover less than half of either occurrence (a loose copy is not traded for a fragment of it).
/// The order of the list is kept, new clusters following the one they came from; the caller
/// re-ranks. Answers the number of clusters changed through `changed` when given.
[[nodiscard]] std::vector<RankedCluster> align_copied_runs(std::vector<RankedCluster> clusters,
                                                           const FileTable& files,
                                                           std::uint64_t min_nodes,
                                                           std::size_t* changed = nullptr);

} // namespace kovrix::core::cluster
