// The JSON values answered by the `kovrix/...` requests (and by the side channel for the same
// queries) beyond the report's own: a delta, the clusters of a file, the find-similar result,
// the session's settings and the embedding models. Objects list their keys
// in ascending byte order; a float that is not finite is null; an absent optional is null with
// its key present. The only failure is a path that is not valid UTF-8: the caller then answers
// null (`value_or_null`). The report and its records (clusters, metrics, cache counters,
// provenance) are written by `core/report/values.h`.
#pragma once

#include "core/live/cluster_lookup.h"
#include "core/live/embedding/models.h"
#include "core/live/query/find_similar.h"
#include "core/live/session_config.h"
#include "core/pipeline/session/delta.h"
#include "core/report/json.h"
#include "core/report/records.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <span>

namespace kovrix::lsp {

using ValueResult = std::expected<nlohmann::json, core::report::ReportWriteError>;

/// The eight members of a delta; its clusters complete.
[[nodiscard]] ValueResult delta_to_value(const core::pipeline::ReportDelta& delta);
/// {clusters, path, total_occurrences}; the clusters as given.
[[nodiscard]] ValueResult file_clusters_to_value(const core::live::FileClusters& clusters);
/// {below_min_nodes, clusters, total_occurrences}.
[[nodiscard]] ValueResult find_similar_result_to_value(const core::live::FindSimilarResult& result);
/// The seven settings; `embedding_provenance` and `exclusion_config_path` null when absent.
[[nodiscard]] ValueResult session_config_to_value(const core::live::SessionConfig& config);
/// One object per model in list order; `model_version` and `dimensions` null when absent.
[[nodiscard]] nlohmann::json
embedding_models_to_value(std::span<const core::live::EmbeddingModelInfo> models);

/// The written value, or null when it could not be written.
[[nodiscard]] nlohmann::json value_or_null(ValueResult result);

} // namespace kovrix::lsp
