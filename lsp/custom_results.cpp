#include "lsp/custom_results.h"

#include "core/report/values.h"
#include "core/text.h"

#include <cmath>
#include <filesystem>

namespace kovrix::lsp {

namespace {

using Json = nlohmann::json;
namespace report = core::report;

Json number_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

ValueResult text_path(std::string_view bytes) {
  if (!core::text::is_valid_utf8(bytes))
    return std::unexpected(report::ReportWriteError{std::filesystem::path(bytes)});
  return Json(std::string(bytes));
}

ValueResult path_value(const std::filesystem::path& path) {
  return text_path(path.native());
}

} // namespace

Json cache_stats_to_value(const report::CacheStats& stats) {
  return {{"hits", stats.hits}, {"misses", stats.misses}};
}

ValueResult metrics_to_value(const report::RepoMetrics& metrics) {
  Json per_file = Json::array();
  for (const report::FileMetric& row : metrics.per_file) {
    auto path = path_value(row.path);
    if (!path)
      return path;
    per_file.push_back({{"path", std::move(*path)},
                        {"analysed_loc", row.analysed_loc},
                        {"duplicated_loc", row.duplicated_loc},
                        {"duplication_percent", number_or_null(row.duplication_percent)}});
  }
  Json threshold = Json::object();
  threshold["percent"] = number_or_null(metrics.threshold.percent);
  threshold["breached"] = metrics.threshold.breached;
  threshold["source"] = report::threshold_source_text(metrics.threshold.source);
  Json out = Json::object();
  out["analysed_loc"] = metrics.analysed_loc;
  out["duplicated_loc"] = metrics.duplicated_loc;
  out["duplication_percent"] = number_or_null(metrics.duplication_percent);
  out["clusters_total"] = metrics.clusters_total;
  out["duplicated_files"] = metrics.duplicated_files;
  out["threshold"] = std::move(threshold);
  out["per_file"] = std::move(per_file);
  return out;
}

ValueResult report_to_value(const report::Report& source) {
  auto metrics = metrics_to_value(source.metrics);
  if (!metrics)
    return metrics;
  Json out = Json::object();
  out["tool_version"] = source.tool_version;
  out["min_nodes"] = source.min_nodes;
  out["files_analysed"] = source.files_analysed;
  out["clusters_hidden"] = source.clusters_hidden;
  out["cache_stats"] = cache_stats_to_value(source.cache_stats);
  out["metrics"] = std::move(*metrics);
  out["schema_doc"] = source.schema_doc;
  report::put_action_hints(out, source.action_hints);
  if (auto hints = report::put_boilerplate_hints(out, source.boilerplate_hints); !hints)
    return std::unexpected(std::move(hints.error()));
  report::put_embedding_provenance(out, source.embedding_provenance);
  if (auto clusters = report::put_clusters(out, source.clusters); !clusters)
    return std::unexpected(std::move(clusters.error()));
  return out;
}

ValueResult delta_to_value(const core::pipeline::ReportDelta& delta) {
  auto added = report::clusters_to_value(delta.clusters_added);
  if (!added)
    return added;
  auto updated = report::clusters_to_value(delta.clusters_updated);
  if (!updated)
    return updated;
  auto metrics = metrics_to_value(delta.metrics);
  if (!metrics)
    return metrics;
  Json out = Json::object();
  out["from_generation"] = delta.from_generation;
  out["to_generation"] = delta.to_generation;
  out["clusters_added"] = std::move(*added);
  report::put_string_list(out, "clusters_removed", delta.clusters_removed);
  out["clusters_updated"] = std::move(*updated);
  out["metrics"] = std::move(*metrics);
  out["cache_stats"] = cache_stats_to_value(delta.cache_stats);
  out["tool_version"] = delta.tool_version;
  return out;
}

ValueResult file_clusters_to_value(const core::live::FileClusters& clusters) {
  auto path = text_path(clusters.path);
  if (!path)
    return path;
  Json out = Json::object();
  out["path"] = std::move(*path);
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
  auto root = path_value(config.workspace_root);
  if (!root)
    return root;
  auto cache_root = path_value(config.cache_root);
  if (!cache_root)
    return cache_root;
  Json exclusion = nullptr;
  if (config.exclusion_config_path) {
    auto path = path_value(*config.exclusion_config_path);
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
    entry["dimensions"] = model.dimensions ? Json(*model.dimensions) : Json(nullptr);
    entry["recommended"] = model.recommended;
    entry["reachable"] = model.reachable;
    out.push_back(std::move(entry));
  }
  return out;
}

Json value_or_null(ValueResult result) {
  return result ? std::move(*result) : Json(nullptr);
}

} // namespace kovrix::lsp
