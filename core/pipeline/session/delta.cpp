#include "core/pipeline/session/delta.h"

#include "core/base/paths.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace kovrix::core::pipeline {

namespace {

// Absolute tolerance of one double-precision epsilon; a NaN difference is a change.
bool close(double a, double b) {
  const double diff = std::fabs(a - b);
  return diff <= std::numeric_limits<double>::epsilon();
}

// One number per path, whatever its spelling: a report names each file in many occurrences, and
// splitting a path into components costs allocations, so each spelling is split once.
class PathIds {
public:
  /// The number of a path given by its components (a baseline's paths).
  std::uint32_t of_key(const paths::PathKey& key) {
    return by_key_.try_emplace(key, static_cast<std::uint32_t>(by_key_.size())).first->second;
  }
  /// The number of an occurrence's path; the spelling is a view into a report that outlives
  /// the comparison.
  std::uint32_t of(const std::filesystem::path& path) {
    const std::string_view spelling = path.native();
    if (const auto known = by_spelling_.find(spelling); known != by_spelling_.end())
      return known->second;
    const std::uint32_t id = of_key(paths::PathKey(path));
    by_spelling_.emplace(spelling, id);
    return id;
  }

private:
  std::map<paths::PathKey, std::uint32_t> by_key_;
  std::unordered_map<std::string_view, std::uint32_t> by_spelling_;
};

// `same_path(x, y)` tells whether an older occurrence and a newer one name one path.
template <typename OlderCluster, typename SamePath>
bool same_cluster(const OlderCluster& a, const report::ReportCluster& b, SamePath same_path) {
  if (!(close(a.weight, b.weight) && a.size == b.size &&
        a.canonical_node_count == b.canonical_node_count &&
        close(a.signals.structural, b.signals.structural) &&
        close(a.signals.token_jaccard, b.signals.token_jaccard) &&
        close(a.signals.embedding_cos, b.signals.embedding_cos) &&
        close(a.signals.fused, b.signals.fused) && a.bucket == b.bucket &&
        a.category == b.category && a.occurrences.size() == b.occurrences.size()))
    return false;
  for (std::size_t i = 0; i < a.occurrences.size(); ++i) {
    const auto& x = a.occurrences[i];
    const report::ReportOccurrence& y = b.occurrences[i];
    if (x.start_byte != y.start_byte || x.end_byte != y.end_byte || x.hidden != y.hidden ||
        !same_path(x, y))
      return false;
  }
  return true;
}

// The delta from the older clusters (a baseline's or a report's; empty for a first report) to
// `newer`. The first of several older clusters under one id is the one compared.
template <typename OlderCluster, typename SamePath>
ReportDelta delta_from(std::span<const OlderCluster> older, std::uint64_t from_generation,
                       std::uint64_t to_generation, const report::Report& newer,
                       SamePath same_path) {
  ReportDelta delta;
  delta.from_generation = from_generation;
  delta.to_generation = to_generation;
  std::unordered_map<std::string_view, const OlderCluster*> previous;
  previous.reserve(older.size());
  for (const auto& cluster : older)
    previous.emplace(cluster.id, &cluster);
  std::unordered_set<std::string_view> current;
  current.reserve(newer.clusters.size());
  for (const auto& cluster : newer.clusters) {
    current.insert(cluster.id);
    const auto it = previous.find(cluster.id);
    if (it == previous.end())
      delta.clusters_added.push_back(cluster);
    else if (!same_cluster(*it->second, cluster, same_path))
      delta.clusters_updated.push_back(cluster);
  }
  std::vector<std::string_view> removed;
  for (const auto& [id, cluster] : previous)
    if (!current.contains(id))
      removed.push_back(id);
  std::ranges::sort(removed);
  delta.clusters_removed.assign(removed.begin(), removed.end());
  delta.metrics = newer.metrics;
  delta.cache_stats = newer.cache_stats;
  delta.tool_version = newer.tool_version;
  return delta;
}

} // namespace

DeltaBaseline DeltaBaseline::of(const report::Report& report) {
  DeltaBaseline baseline;
  std::map<paths::PathKey, std::uint32_t> path_index;
  // Each spelling is split into components once; spellings that differ may still name one path.
  std::unordered_map<std::string_view, std::uint32_t> spelled;
  baseline.clusters_.reserve(report.clusters.size());
  for (const report::ReportCluster& cluster : report.clusters) {
    Cluster& kept = baseline.clusters_.emplace_back();
    kept.id = cluster.id;
    kept.weight = cluster.weight;
    kept.size = cluster.size;
    kept.canonical_node_count = cluster.canonical_node_count;
    kept.signals = cluster.signals;
    kept.bucket = cluster.bucket;
    kept.category = cluster.category;
    kept.occurrences.reserve(cluster.occurrences.size());
    for (const report::ReportOccurrence& occurrence : cluster.occurrences) {
      auto known = spelled.find(occurrence.path.native());
      if (known == spelled.end()) {
        paths::PathKey key(occurrence.path);
        const auto [at, added] =
            path_index.try_emplace(key, static_cast<std::uint32_t>(baseline.paths_.size()));
        if (added)
          baseline.paths_.push_back(std::move(key));
        known = spelled.emplace(occurrence.path.native(), at->second).first;
      }
      kept.occurrences.push_back(
          {occurrence.start_byte, occurrence.end_byte, known->second, occurrence.hidden});
    }
  }
  return baseline;
}

ReportDelta
ReportDelta::between(std::optional<std::pair<std::uint64_t, const report::Report*>> older,
                     std::uint64_t to_generation, const report::Report& newer) {
  if (!older || older->second == nullptr)
    return from_baseline(
        older ? std::optional(std::pair{older->first, static_cast<const DeltaBaseline*>(nullptr)})
              : std::nullopt,
        to_generation, newer);
  // Straight from the older report: its baseline would only copy what is compared once.
  PathIds ids;
  return delta_from(std::span<const report::ReportCluster>(older->second->clusters), older->first,
                    to_generation, newer,
                    [&ids](const report::ReportOccurrence& x, const report::ReportOccurrence& y) {
                      // Two reports of one session mostly spell a path alike.
                      return x.path.native() == y.path.native() || ids.of(x.path) == ids.of(y.path);
                    });
}

ReportDelta
ReportDelta::from_baseline(std::optional<std::pair<std::uint64_t, const DeltaBaseline*>> older,
                           std::uint64_t to_generation, const report::Report& newer) {
  const DeltaBaseline* baseline = older ? older->second : nullptr;
  PathIds ids;
  std::vector<std::uint32_t> baseline_ids;
  if (baseline != nullptr)
    for (const auto& key : baseline->paths())
      baseline_ids.push_back(ids.of_key(key));
  return delta_from(
      baseline != nullptr ? std::span<const DeltaBaseline::Cluster>(baseline->clusters())
                          : std::span<const DeltaBaseline::Cluster>(),
      older ? older->first : 0, to_generation, newer,
      [&ids, &baseline_ids](const DeltaBaseline::Occurrence& x, const report::ReportOccurrence& y) {
        return baseline_ids[x.path] == ids.of(y.path);
      });
}

} // namespace kovrix::core::pipeline
