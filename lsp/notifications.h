// The server's own notifications to the editor: `kovrix/reportChanged`, `kovrix/analysisState`
// and `kovrix/embeddingProgress`, their records and their JSON values (keys in ascending byte
// order). Sending goes through the client handle, which drops them until the editor is
// initialised.
#pragma once

#include "core/live/embedding_progress.h"
#include "lsp/client.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace kovrix::lsp {

struct ReportChangeSummary {
  std::uint64_t clusters_added = 0;
  std::uint64_t clusters_removed = 0;
  std::uint64_t clusters_updated = 0;
  double worst_weight = 0.0; // the largest weight of the added and updated clusters, >= 0
};

struct ReportChangedParams {
  std::uint64_t generation = 0;
  ReportChangeSummary summary;
};

struct AnalysisIdle {};
struct AnalysisRunning {
  std::uint64_t started_at_ms = 0;
};
struct AnalysisErrored {
  std::string message;
};
using AnalysisState = std::variant<AnalysisIdle, AnalysisRunning, AnalysisErrored>;

/// {"generation":…,"summary":{…}}; a weight that is not finite is written null.
[[nodiscard]] nlohmann::json report_changed_to_value(const ReportChangedParams& params);
/// {"state":"idle"}, {"started_at_ms":…,"state":"running"}, {"message":…,"state":"errored"}.
[[nodiscard]] nlohmann::json analysis_state_to_value(const AnalysisState& state);
/// All six keys; `message` null when absent.
[[nodiscard]] nlohmann::json embedding_progress_to_value(const core::live::EmbeddingProgress& p);

void notify_report_changed(const Client& client, const ReportChangedParams& params);
void notify_analysis_state(const Client& client, const AnalysisState& state);
/// Hands the state to the client handle; returns once it is queued for writing (or dropped).
void publish_analysis_state(const Client& client, const AnalysisState& state);

/// The live session's embedding-progress callback: forwards each record as
/// `kovrix/embeddingProgress` and returns at once.
[[nodiscard]] core::live::EmbeddingProgressSink
embedding_progress_sink(std::shared_ptr<const Client> client);

} // namespace kovrix::lsp
