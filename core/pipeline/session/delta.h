// What changed between two reports of one root: clusters added, removed and updated (paired by
// id), with the newer report's metrics. Pure: it only reads the two reports.
#pragma once

#include "core/base/paths.h"
#include "core/report/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::core::pipeline {

/// What a delta reads of the older of two reports: per cluster the fields whose change makes it
/// "updated", paths held once each. Far less per cluster than the whole report, which holds
/// texts and lines, so that a history of many generations stays small.
class DeltaBaseline {
public:
  [[nodiscard]] static DeltaBaseline of(const report::Report& report);

  struct Occurrence {
    std::uint64_t start_byte = 0;
    std::uint64_t end_byte = 0;
    std::uint32_t path = 0; // index into `paths`
    bool hidden = false;
  };
  struct Cluster {
    std::string id;
    double weight = 0.0;
    std::uint64_t size = 0;
    std::uint64_t canonical_node_count = 0;
    report::ReportSignals signals;
    std::string bucket;
    std::string category;
    std::vector<Occurrence> occurrences;
  };

  [[nodiscard]] const std::vector<Cluster>& clusters() const { return clusters_; }
  /// The distinct paths the occurrences name.
  [[nodiscard]] const std::vector<paths::PathKey>& paths() const { return paths_; }
  /// The occurrence's path, by components.
  [[nodiscard]] const paths::PathKey& path(const Occurrence& occurrence) const {
    return paths_[occurrence.path];
  }

private:
  std::vector<paths::PathKey> paths_;
  std::vector<Cluster> clusters_;
};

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
  /// `between`, from the baseline of the older report (a generation and its baseline; none or null
  /// for a first report).
  [[nodiscard]] static ReportDelta
  from_baseline(std::optional<std::pair<std::uint64_t, const DeltaBaseline*>> older,
                std::uint64_t to_generation, const report::Report& newer);
};

} // namespace kovrix::core::pipeline
