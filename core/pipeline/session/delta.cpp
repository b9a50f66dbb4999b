#include "core/pipeline/session/delta.h"

#include "core/base/paths.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string_view>

namespace kovrix::core::pipeline {

namespace {

// Absolute tolerance of one double-precision epsilon; a NaN difference is a change.
bool close(double a, double b) {
  const double diff = std::fabs(a - b);
  return diff <= std::numeric_limits<double>::epsilon();
}

bool same_cluster(const report::ReportCluster& a, const report::ReportCluster& b) {
  return close(a.weight, b.weight) && a.size == b.size &&
         a.canonical_node_count == b.canonical_node_count &&
         close(a.signals.structural, b.signals.structural) &&
         close(a.signals.token_jaccard, b.signals.token_jaccard) &&
         close(a.signals.embedding_cos, b.signals.embedding_cos) &&
         close(a.signals.fused, b.signals.fused) && a.bucket == b.bucket &&
         a.category == b.category && same_occurrences(a.occurrences, b.occurrences);
}

} // namespace

bool same_occurrences(const std::vector<report::ReportOccurrence>& a,
                      const std::vector<report::ReportOccurrence>& b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].start_byte != b[i].start_byte || a[i].end_byte != b[i].end_byte ||
        a[i].hidden != b[i].hidden || paths::PathKey(a[i].path) != paths::PathKey(b[i].path))
      return false;
  }
  return true;
}

ReportDelta ReportDelta::between(std::optional<std::pair<std::uint64_t, const report::Report*>> older,
                                 std::uint64_t to_generation, const report::Report& newer) {
  ReportDelta delta;
  delta.from_generation = older ? older->first : 0;
  delta.to_generation = to_generation;
  std::map<std::string_view, const report::ReportCluster*> previous;
  if (older && older->second != nullptr)
    for (const auto& cluster : older->second->clusters)
      previous.emplace(cluster.id, &cluster);
  std::set<std::string_view> current;
  for (const auto& cluster : newer.clusters) {
    current.insert(cluster.id);
    const auto it = previous.find(cluster.id);
    if (it == previous.end())
      delta.clusters_added.push_back(cluster);
    else if (!same_cluster(*it->second, cluster))
      delta.clusters_updated.push_back(cluster);
  }
  for (const auto& [id, cluster] : previous)
    if (!current.contains(id))
      delta.clusters_removed.emplace_back(id);
  delta.metrics = newer.metrics;
  delta.cache_stats = newer.cache_stats;
  delta.tool_version = newer.tool_version;
  return delta;
}

} // namespace kovrix::core::pipeline
