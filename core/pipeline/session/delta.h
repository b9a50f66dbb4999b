// What changed between two reports of one root: clusters added, removed and updated (paired by
// id), with the newer report's metrics. Pure: it only reads the two reports.
#pragma once

#include "core/report/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::core::pipeline {

struct ReportDelta {
  std::uint64_t from_generation = 0;
  std::uint64_t to_generation = 0;
  std::vector<report::ReportCluster> clusters_added;
  std::vector<std::string> clusters_removed;
  std::vector<report::ReportCluster> clusters_updated;
  report::RepoMetrics metrics;
  report::CacheStats cache_stats;
  std::string tool_version;

  /// Compares `newer` with `older` (a generation and its report; none for a first report).
  /// Added and updated clusters keep the newer report's order; removed ids are ascending.
  [[nodiscard]] static ReportDelta
  between(std::optional<std::pair<std::uint64_t, const report::Report*>> older,
          std::uint64_t to_generation, const report::Report& newer);
};

/// Same length and, position by position, equal paths (by components), byte ranges and hidden
/// flags. Lines are not compared; order matters.
[[nodiscard]] bool same_occurrences(const std::vector<report::ReportOccurrence>& a,
                                    const std::vector<report::ReportOccurrence>& b);

} // namespace kovrix::core::pipeline
