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

bool same_cluster(const ReportFace& face, const ReportFace::Cluster& a,
                  const report::ReportCluster& b) {
  if (!(close(a.weight, b.weight) && a.size == b.size &&
        a.canonical_node_count == b.canonical_node_count &&
        close(a.signals.structural, b.signals.structural) &&
        close(a.signals.token_jaccard, b.signals.token_jaccard) &&
        close(a.signals.embedding_cos, b.signals.embedding_cos) &&
        close(a.signals.fused, b.signals.fused) && a.bucket == b.bucket &&
        a.category == b.category && a.occurrences.size() == b.occurrences.size()))
    return false;
  for (std::size_t i = 0; i < a.occurrences.size(); ++i) {
    const ReportFace::Occurrence& x = a.occurrences[i];
    const report::ReportOccurrence& y = b.occurrences[i];
    if (x.start_byte != y.start_byte || x.end_byte != y.end_byte || x.hidden != y.hidden ||
        face.path(x) != paths::PathKey(y.path))
      return false;
  }
  return true;
}

} // namespace

ReportFace ReportFace::of(const report::Report& report) {
  ReportFace face;
  std::map<paths::PathKey, std::uint32_t> path_index;
  face.clusters_.reserve(report.clusters.size());
  for (const report::ReportCluster& cluster : report.clusters) {
    Cluster& kept = face.clusters_.emplace_back();
    kept.id = cluster.id;
    kept.weight = cluster.weight;
    kept.size = cluster.size;
    kept.canonical_node_count = cluster.canonical_node_count;
    kept.signals = cluster.signals;
    kept.bucket = cluster.bucket;
    kept.category = cluster.category;
    kept.occurrences.reserve(cluster.occurrences.size());
    for (const report::ReportOccurrence& occurrence : cluster.occurrences) {
      paths::PathKey key(occurrence.path);
      const auto [at, added] =
          path_index.try_emplace(key, static_cast<std::uint32_t>(face.paths_.size()));
      if (added)
        face.paths_.push_back(std::move(key));
      kept.occurrences.push_back(
          {occurrence.start_byte, occurrence.end_byte, at->second, occurrence.hidden});
    }
  }
  return face;
}

ReportDelta ReportDelta::between(std::optional<std::pair<std::uint64_t, const report::Report*>> older,
                                 std::uint64_t to_generation, const report::Report& newer) {
  if (!older || older->second == nullptr)
    return from_face(
        older ? std::optional(std::pair{older->first, static_cast<const ReportFace*>(nullptr)})
              : std::nullopt,
        to_generation, newer);
  const ReportFace face = ReportFace::of(*older->second);
  return from_face(std::pair{older->first, &face}, to_generation, newer);
}

ReportDelta ReportDelta::from_face(std::optional<std::pair<std::uint64_t, const ReportFace*>> older,
                                   std::uint64_t to_generation, const report::Report& newer) {
  ReportDelta delta;
  delta.from_generation = older ? older->first : 0;
  delta.to_generation = to_generation;
  const ReportFace* face = older ? older->second : nullptr;
  std::map<std::string_view, const ReportFace::Cluster*> previous;
  if (face != nullptr)
    for (const auto& cluster : face->clusters())
      previous.emplace(cluster.id, &cluster);
  std::set<std::string_view> current;
  for (const auto& cluster : newer.clusters) {
    current.insert(cluster.id);
    const auto it = previous.find(cluster.id);
    if (it == previous.end())
      delta.clusters_added.push_back(cluster);
    else if (!same_cluster(*face, *it->second, cluster))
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
