// The server's own notifications to the editor: `kovrix/reportChanged`, `kovrix/analysisState`
// and `kovrix/embeddingProgress`, their records and their JSON values (keys in ascending byte
// order). Sending goes through the client handle, which drops them until the editor is
// initialised.
#pragma once

#include "core/live/embedding/progress.h"
#include "core/live/scheduler.h"
#include "core/pipeline/session/delta.h"
#include "lsp/client.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace kovrix::lsp {

// The records are the scheduler's own: the server only writes them to the editor.
using core::live::AnalysisErrored;
using core::live::AnalysisIdle;
using core::live::AnalysisRunning;
using core::live::AnalysisState;
using core::live::ReportChangedParams;
using core::live::ReportChangeSummary;

/// {"generation":…,"summary":{…}}; a weight that is not finite is written null.
[[nodiscard]] nlohmann::json report_changed_to_value(const ReportChangedParams& params);
/// {"state":"idle"}, {"started_at_ms":…,"state":"running"}, {"message":…,"state":"errored"}.
[[nodiscard]] nlohmann::json analysis_state_to_value(const AnalysisState& state);
/// All six keys; `message` null when absent.
[[nodiscard]] nlohmann::json embedding_progress_to_value(const core::live::EmbeddingProgress& p);

void notify_report_changed(const Client& client, const ReportChangedParams& params);
/// `kovrix/reportChanged` for the generation `delta` leads to; nothing when it adds, removes
/// and updates no cluster.
void notify_report_delta(const Client& client, const core::pipeline::ReportDelta& delta);
/// Hands the state to the client handle; returns once it is queued for writing (or dropped).
void notify_analysis_state(const Client& client, const AnalysisState& state);

/// The live session's embedding-progress callback: forwards each record as
/// `kovrix/embeddingProgress` and returns at once.
[[nodiscard]] core::live::EmbeddingProgressSink
embedding_progress_sink(std::shared_ptr<const Client> client);

} // namespace kovrix::lsp
