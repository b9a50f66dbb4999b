#include "core/report/values.h"

#include "core/base/text.h"

#include <cmath>

namespace kovrix::core::report {

namespace {

using Json = nlohmann::json;

Json number_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

std::expected<Json, ReportWriteError> occurrence_value(const ReportOccurrence& occurrence) {
  auto path = path_to_value(occurrence.path);
  if (!path)
    return std::unexpected(path.error());
  Json out = Json::object();
  out["path"] = std::move(*path);
  out["start_byte"] = occurrence.start_byte;
  out["end_byte"] = occurrence.end_byte;
  out["start_line"] = occurrence.start_line;
  out["end_line"] = occurrence.end_line;
  out["hidden"] = occurrence.hidden;
  return out;
}

} // namespace

std::expected<Json, ReportWriteError> path_to_value(const std::filesystem::path& path) {
  if (!text::is_valid_utf8(path.native()))
    return std::unexpected(ReportWriteError{path});
  return Json(path.native());
}

Json cache_stats_to_value(const CacheStats& stats) {
  return {{"hits", stats.hits}, {"misses", stats.misses}};
}

std::expected<Json, ReportWriteError> metrics_to_value(const RepoMetrics& metrics) {
  Json per_file = Json::array();
  for (const FileMetric& row : metrics.per_file) {
    auto path = path_to_value(row.path);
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
  threshold["source"] = threshold_source_text(metrics.threshold.source);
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

std::expected<Json, ReportWriteError> report_to_value(const Report& source) {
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
  put_action_hints(out, source.action_hints);
  if (auto hints = put_boilerplate_hints(out, source.boilerplate_hints); !hints)
    return std::unexpected(std::move(hints.error()));
  put_embedding_provenance(out, source.embedding_provenance);
  if (auto clusters = put_clusters(out, source.clusters); !clusters)
    return std::unexpected(std::move(clusters.error()));
  return out;
}

std::expected<void, ReportWriteError> report_to_json(std::string& out, const Report& report) {
  return write_report_json(report, out, json::Layout::Compact);
}

Json provenance_to_value(const std::optional<EmbeddingProvenance>& provenance) {
  if (!provenance)
    return nullptr;
  Json out = Json::object();
  out["provider_id"] = provenance->provider_id;
  out["model_id"] = provenance->model_id;
  out["model_version"] = provenance->model_version;
  out["dimensions"] = provenance->dimensions;
  out["attempted_subtrees"] = provenance->attempted_subtrees;
  out["indexed_subtrees"] = provenance->indexed_subtrees;
  out["failed_subtrees"] = provenance->failed_subtrees;
  return out;
}

std::expected<Json, ReportWriteError> cluster_to_value(const ReportCluster& cluster) {
  Json occurrences = Json::array();
  for (const ReportOccurrence& occurrence : cluster.occurrences) {
    auto value = occurrence_value(occurrence);
    if (!value)
      return std::unexpected(value.error());
    occurrences.push_back(std::move(*value));
  }
  Json signals = Json::object();
  signals["structural"] = number_or_null(cluster.signals.structural);
  signals["token_jaccard"] = number_or_null(cluster.signals.token_jaccard);
  signals["embedding_cos"] = number_or_null(cluster.signals.embedding_cos);
  signals["fused"] = number_or_null(cluster.signals.fused);
  Json out = Json::object();
  out["id"] = cluster.id;
  out["weight"] = number_or_null(cluster.weight);
  out["size"] = cluster.size;
  out["canonical_node_count"] = cluster.canonical_node_count;
  out["signals"] = std::move(signals);
  out["bucket"] = cluster.bucket;
  out["category"] = cluster.category;
  out["occurrences"] = std::move(occurrences);
  out["occurrences_total"] = cluster.occurrences_total;
  out["occurrences_truncated"] = cluster.occurrences_truncated;
  out["summary"] = cluster.summary;
  out["interpretation"] = cluster.interpretation;
  return out;
}

std::expected<Json, ReportWriteError> clusters_to_value(std::span<const ReportCluster> clusters) {
  Json out = Json::array();
  for (const ReportCluster& cluster : clusters) {
    auto value = cluster_to_value(cluster);
    if (!value)
      return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

void put_optional_string(Json& object, std::string_view key,
                         const std::optional<std::string>& value) {
  object[std::string(key)] = value ? Json(*value) : Json(nullptr);
}

void put_embedding_provenance(Json& object, const std::optional<EmbeddingProvenance>& provenance) {
  object["embedding_provenance"] = provenance_to_value(provenance);
}

void put_string_list(Json& object, std::string_view key, std::span<const std::string> values) {
  Json out = Json::array();
  for (const std::string& value : values)
    out.push_back(value);
  object[std::string(key)] = std::move(out);
}

void put_action_hints(Json& object, std::span<const ActionHint> hints) {
  Json out = Json::array();
  for (const ActionHint& hint : hints)
    out.push_back(Json{{"pattern", hint.pattern}, {"recommendation", hint.recommendation}});
  object["action_hints"] = std::move(out);
}

std::expected<void, ReportWriteError> put_clusters(Json& object,
                                                   std::span<const ReportCluster> clusters) {
  auto value = clusters_to_value(clusters);
  if (!value)
    return std::unexpected(value.error());
  object["clusters"] = std::move(*value);
  return {};
}

std::expected<void, ReportWriteError>
put_boilerplate_hints(Json& object, std::span<const ReportBoilerplateHint> hints) {
  Json out = Json::array();
  for (const ReportBoilerplateHint& hint : hints) {
    Json occurrences = Json::array();
    for (const ReportBoilerplateOccurrence& occurrence : hint.occurrences) {
      auto path = path_to_value(occurrence.path);
      if (!path)
        return std::unexpected(path.error());
      occurrences.push_back(Json{{"path", std::move(*path)},
                                 {"start_byte", occurrence.start_byte},
                                 {"end_byte", occurrence.end_byte}});
    }
    out.push_back(Json{{"kind", hint.kind},
                       {"language", hint.language},
                       {"severity", hint.severity},
                       {"recommendation", hint.recommendation},
                       {"occurrences", std::move(occurrences)}});
  }
  object["boilerplate_hints"] = std::move(out);
  return {};
}

} // namespace kovrix::core::report
