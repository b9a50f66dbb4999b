// The report's own ranking weight of each kept cluster and the worst-first order, and the
// repository duplication metrics with the threshold state and one row per analysed file.
#pragma once

#include "core/base/config.h"
#include "core/report/build.h"
#include "core/report/records.h"

#include <span>
#include <vector>

namespace kovrix::core::report {

/// The `[ranking]` settings the weighing reads.
struct RankingSettings {
  double data_clone_weight = 0.15;
  double structural_only_weight = 0.15;
  config::RankingMode data_clones = config::RankingMode::Demote;
  config::RankingMode structural_only = config::RankingMode::Demote;

  [[nodiscard]] static RankingSettings from(const config::Config& config);
};

/// Sets the cluster's weight as `reweigh_clusters` does, from the cluster alone.
void weigh_cluster(ReportCluster& cluster, const RankingSettings& settings);

/// Sets every cluster's weight from its visible copies (fewer than two weigh 0), its node count,
/// its shown fused score or data factor and the structural-only factor, then sorts the list by
/// `weight_order`.
void reweigh_clusters(std::vector<ReportCluster>& clusters, const RankingSettings& settings);

/// Worst first: weight descending, a NaN weight after every number, then id ascending (bytes).
/// A strict total order, so sorting never meets inconsistent comparisons.
[[nodiscard]] bool weight_order(const ReportCluster& a, const ReportCluster& b);

/// Duplicated and analysed lines over the kept clusters' members: copies in hidden or
/// generated files and copies without source text count nothing; each line of a file counts
/// once. `kept` are the ranked clusters of the clusters the report keeps.
[[nodiscard]] RepoMetrics repo_metrics(std::span<const RankedCluster* const> kept,
                                       const ReportInput& input);

/// 100 × duplicated / analysed with both capped at 4294967295, at most 100; 0 when nothing was
/// analysed.
[[nodiscard]] double duplication_percent(std::uint64_t duplicated, std::uint64_t analysed);

} // namespace kovrix::core::report
