// Ranking clusters worst first: by weight descending (NaN last), then by id, as a stable sort
// would; and the log line over the ranked list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovrix::core {
struct RankedCluster;
} // namespace kovrix::core

namespace kovrix::core::cluster {

/// A cluster's place in the ranking as plain keys: its weight, the value of its id when the id
/// is 16 lower-case hex digits (two such ids compare as their texts do), and its place in the
/// list ranked.
struct RankingKey {
  double weight;
  std::uint64_t id;
  std::size_t at;
};
/// The value of an id of 16 lower-case hex digits; none for any other id.
[[nodiscard]] std::optional<std::uint64_t> hex_cluster_id(std::string_view id);
/// Sorts keys into the order `rank_clusters` gives the clusters they stand for.
void sort_ranking_keys(std::span<RankingKey> keys);

/// Stable sort by weight descending, then id ascending (bytes). A NaN weight ranks after every
/// number, so the order is total.
[[nodiscard]] std::vector<RankedCluster> rank_clusters(std::vector<RankedCluster> clusters);
/// The same order of clusters held elsewhere.
[[nodiscard]] std::vector<const RankedCluster*>
rank_clusters(std::vector<const RankedCluster*> clusters);

/// INFO "ranked clusters built" over the list that survived subsumption.
void log_ranked_clusters_built(std::span<const RankedCluster> clusters, std::uint64_t input_total,
                               std::uint64_t dropped_below_min_members);

} // namespace kovrix::core::cluster
