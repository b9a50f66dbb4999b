// The report's records as JSON value trees, for the language server's replies and the side
// channel's answers, and the report's compact text for the command that hands it over whole.
// Every record of the report has its value form here, written by the same record writer as the
// report's text, so each form carries the same members; the live service's answers that carry
// report records are built from these in the language server.
// Trees list object members in ascending byte order of their keys; the text keeps the records'
// field order.
#pragma once

#include "core/report/json.h"
#include "core/report/records.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::report {

/// Appends the report's compact JSON text to `out`: the bytes `write_report_json` writes. On
/// failure (a path that is not UTF-8) `out` holds an unfinished text that the caller discards.
[[nodiscard]] std::expected<void, ReportWriteError> report_to_json(std::string& out,
                                                                   const Report& report);

/// The path as a JSON string; fails (naming the path) when it is not UTF-8.
[[nodiscard]] std::expected<nlohmann::json, ReportWriteError>
path_to_value(const std::filesystem::path& path);

/// {hits, misses}.
[[nodiscard]] nlohmann::json cache_stats_to_value(const CacheStats& stats);

/// The repository metrics with their threshold and per-file rows.
[[nodiscard]] std::expected<nlohmann::json, ReportWriteError>
metrics_to_value(const RepoMetrics& metrics);

/// Every member of the report, as its text has them, clusters as stored (trim a copy first where
/// the client wants it trimmed).
[[nodiscard]] std::expected<nlohmann::json, ReportWriteError> report_to_value(const Report& report);

/// Null without provenance, else its seven members.
[[nodiscard]] nlohmann::json
provenance_to_value(const std::optional<EmbeddingProvenance>& provenance);

/// The cluster's twelve fields, its signals and occurrences as nested objects. A non-finite float
/// becomes null; a path that is not UTF-8 fails the whole value.
[[nodiscard]] std::expected<nlohmann::json, ReportWriteError>
cluster_to_value(const ReportCluster& cluster);
/// The clusters in list order; the first failure fails the whole list.
[[nodiscard]] std::expected<nlohmann::json, ReportWriteError>
clusters_to_value(std::span<const ReportCluster> clusters);

// Members added to an object under construction. On failure the object is left without the
// member.

/// `key`: the text, or null without one.
void put_optional_string(nlohmann::json& object, std::string_view key,
                         const std::optional<std::string>& value);
/// "embedding_provenance": `provenance_to_value`.
void put_embedding_provenance(nlohmann::json& object,
                              const std::optional<EmbeddingProvenance>& provenance);
/// `key`: the texts as an array, in order.
void put_string_list(nlohmann::json& object, std::string_view key,
                     std::span<const std::string> values);
/// "action_hints": one {pattern, recommendation} per hint.
void put_action_hints(nlohmann::json& object, std::span<const ActionHint> hints);
/// "clusters": `clusters_to_value`.
[[nodiscard]] std::expected<void, ReportWriteError>
put_clusters(nlohmann::json& object, std::span<const ReportCluster> clusters);
/// "boilerplate_hints": one object per hint, its occurrences as {path, start_byte, end_byte}.
[[nodiscard]] std::expected<void, ReportWriteError>
put_boilerplate_hints(nlohmann::json& object, std::span<const ReportBoilerplateHint> hints);

} // namespace kovrix::core::report
