// Merging shifted clusters: windows shifted by a statement or two against each other close into
// different components, so one copied region can come out as several clusters whose occurrences
// overlap pairwise. Such clusters are one duplication and are merged into one cluster whose
// occurrences are the unions.
#pragma once

#include "core/detection/cluster.h"
#include "core/detection/pair.h"

#include <cstdint>
#include <vector>

namespace kovrix::core::cluster {

/// True when `a` and `b` are the same duplication seen through shifted windows: their
/// `structural` values are equal (a NaN never is), and ordered by
/// (file, start, end), their occurrences pair up position by position in the same file; each
/// occurrence overlaps its partner and no other occurrence of the other cluster; the union of
/// each pair is a run of whole children of one parent of which both are runs too; and at least
/// one pair overlaps without nesting (clusters that nest cleanly are left to subsumption).
[[nodiscard]] bool same_shifted_duplication(const RankedCluster& a, const RankedCluster& b,
                                            const FileTable& files);

/// `a` and `b` as one cluster. The part with the smaller id leads (the first one on equal ids):
/// its member order, hashes and id carry over, and each of its occurrences becomes the union
/// with its partner. Each signal is the weaker of the two (a NaN stays NaN); the weight follows
/// from the merged occurrences. Requires `same_shifted_duplication(a, b, files)`.
[[nodiscard]] RankedCluster merge_pair(const RankedCluster& a, const RankedCluster& b,
                                       const FileTable& files);

/// Merges every pair of the list that is the same duplication, repeating until nothing merges;
/// a merge that would leave one occurrence more than `kSizeMismatchRatio` times another (in
/// nodes or bytes) is not made.
/// A merged cluster takes the place of its higher-ranked part; the rest keep their order. The
/// caller re-ranks. Answers the number of merges made through `merges` when given.
[[nodiscard]] std::vector<RankedCluster> merge_shifted_clusters(std::vector<RankedCluster> clusters,
                                                                const FileTable& files,
                                                                std::size_t* merges = nullptr);

/// `merge_shifted_clusters` leaving the list's length alone: each merged cluster takes the place
/// of its higher-ranked part, and `merged_away` is set to 1 at the places of the others (0
/// elsewhere). Answers the number of merges.
std::size_t merge_shifted_clusters_in_place(std::vector<RankedCluster>& clusters,
                                            const FileTable& files,
                                            std::vector<std::uint8_t>& merged_away);

} // namespace kovrix::core::cluster
