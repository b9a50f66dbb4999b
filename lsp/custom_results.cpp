/*
 * Builds the JSON answers for results of the live service. Parts that can fail, the paths, cluster
 * lists and metrics, are checked as they are written, and the first failure is returned at once,
 * so a caller gets a whole object or an error. Keys may be set in any order, because the default
 * object of `nlohmann::json` sorts them.
 */
#include "lsp/custom_results.h"

#include "core/report/values.h"

#include <filesystem>

namespace kovrix::lsp {

namespace {

using Json = nlohmann::json;
namespace report = core::report;

} // namespace

// The parts that can fail are written before the object is begun and then moved into it. Clusters
// are not trimmed on this path.
ValueResult delta_to_value(const core::pipeline::ReportDelta& delta) {
  auto added = report::clusters_to_value(delta.clusters_added);
  if (!added)
    return added;
  auto updated = report::clusters_to_value(delta.clusters_updated);
  if (!updated)
    return updated;
  auto metrics = report::metrics_to_value(delta.metrics);
  if (!metrics)
    return metrics;
  Json out = Json::object();
  out["from_generation"] = delta.from_generation;
  out["to_generation"] = delta.to_generation;
  out["clusters_added"] = std::move(*added);
  report::put_string_list(out, "clusters_removed", delta.clusters_removed);
  out["clusters_updated"] = std::move(*updated);
  out["metrics"] = std::move(*metrics);
  out["cache_stats"] = report::cache_stats_to_value(delta.cache_stats);
  out["tool_version"] = delta.tool_version;
  return out;
}

ValueResult file_clusters_to_value(const core::live::FileClusters& clusters) {
  auto path = report::path_to_value(std::filesystem::path(clusters.path));
  if (!path)
    return path;
  Json out = Json::object();
  out["path"] = std::move(*path);
  // Writes the list straight into `out`; on failure the half-filled object is dropped.
  if (auto listed = report::put_clusters(out, clusters.clusters); !listed)
    return std::unexpected(std::move(listed.error()));
  out["total_occurrences"] = clusters.total_occurrences;
  return out;
}

ValueResult find_similar_result_to_value(const core::live::FindSimilarResult& result) {
  Json out = Json::object();
  if (auto listed = report::put_clusters(out, result.clusters); !listed)
    return std::unexpected(std::move(listed.error()));
  out["below_min_nodes"] = result.below_min_nodes;
  out["total_occurrences"] = result.total_occurrences;
  return out;
}

ValueResult session_config_to_value(const core::live::SessionConfig& config) {
  auto root = report::path_to_value(config.workspace_root);
  if (!root)
    return root;
  auto cache_root = report::path_to_value(config.cache_root);
  if (!cache_root)
    return cache_root;
  // An absent path stays null, but a path that is there and cannot be written fails the whole
  // value, so it is never mistaken for an absent one.
  Json exclusion = nullptr;
  if (config.exclusion_config_path) {
    auto path = report::path_to_value(*config.exclusion_config_path);
    if (!path)
      return path;
    exclusion = std::move(*path);
  }
  Json out = Json::object();
  out["workspace_root"] = std::move(*root);
  out["min_nodes"] = config.min_nodes;
  report::put_string_list(out, "languages", config.languages);
  report::put_embedding_provenance(out, config.embedding_provenance);
  out["exclusion_config_path"] = std::move(exclusion);
  out["cache_root"] = std::move(*cache_root);
  out["incremental"] = config.incremental;
  return out;
}

Json embedding_models_to_value(std::span<const core::live::EmbeddingModelInfo> models) {
  Json out = Json::array();
  for (const core::live::EmbeddingModelInfo& model : models) {
    Json entry = Json::object();
    entry["provider_id"] = model.provider_id;
    entry["model_id"] = model.model_id;
    report::put_optional_string(entry, "model_version", model.model_version);
    // Both branches are wrapped as `Json` to give the conditional one type.
    entry["dimensions"] = model.dimensions ? Json(*model.dimensions) : Json(nullptr);
    entry["recommended"] = model.recommended;
    entry["reachable"] = model.reachable;
    out.push_back(std::move(entry));
  }
  return out;
}

// The error is dropped without a log line, so the client sees only null.
Json value_or_null(ValueResult result) {
  return result ? std::move(*result) : Json(nullptr);
}

} // namespace kovrix::lsp
