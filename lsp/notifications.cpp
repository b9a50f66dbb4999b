/*
 * Turns the scheduler's records into JSON values and sends them to the editor through the client
 * handle. The conversions touch no client, so a value can be built and checked apart from sending
 * it. A report delta takes the longest way: it is reduced to a generation and a summary, and goes
 * out only if that summary changes clusters. Embedding progress is instead sent from a callback
 * that the live session holds.
 */
#include "lsp/notifications.h"

#include <cmath>
#include <functional>

namespace kovrix::lsp {

nlohmann::json report_changed_to_value(const ReportChangedParams& params) {
  // JSON has no number for NaN or infinity, so such a weight becomes an explicit null and the key
  // stays present.
  const double weight = params.summary.worst_weight;
  return {{"generation", params.generation},
          {"summary",
           {{"clusters_added", params.summary.clusters_added},
            {"clusters_removed", params.summary.clusters_removed},
            {"clusters_updated", params.summary.clusters_updated},
            {"worst_weight", std::isfinite(weight) ? nlohmann::json(weight) : nlohmann::json()}}}};
}

nlohmann::json analysis_state_to_value(const AnalysisState& state) {
  // One overload per alternative: a state added to the variant does not compile here until it has
  // a value of its own.
  struct Visit {
    nlohmann::json operator()(const AnalysisIdle&) const { return {{"state", "idle"}}; }
    nlohmann::json operator()(const AnalysisRunning& r) const {
      return {{"started_at_ms", r.started_at_ms}, {"state", "running"}};
    }
    nlohmann::json operator()(const AnalysisErrored& e) const {
      return {{"message", e.message}, {"state", "errored"}};
    }
  };
  return std::visit(Visit{}, state);
}

nlohmann::json embedding_progress_to_value(const core::live::EmbeddingProgress& p) {
  return {{"done", p.done},
          {"message", p.message ? nlohmann::json(*p.message) : nlohmann::json()},
          {"model_id", p.model_id},
          {"phase", std::string(core::live::embedding_phase_name(p.phase))},
          {"provider_id", p.provider_id},
          {"total", p.total}};
}

void notify_report_changed(const Client& client, const ReportChangedParams& params) {
  client.notify("kovrix/reportChanged", report_changed_to_value(params));
}

void notify_report_delta(const Client& client, const core::pipeline::ReportDelta& delta) {
  const auto changed = core::live::report_changed_params(delta.to_generation, delta);
  // The summary decides, not the generation: a delta that only moves the generation on sends
  // nothing.
  if (core::live::changes_clusters(changed.summary))
    notify_report_changed(client, changed);
}

void notify_analysis_state(const Client& client, const AnalysisState& state) {
  client.notify("kovrix/analysisState", analysis_state_to_value(state));
}

// The callback shares ownership of the client, so the handle outlives whichever thread still holds
// the sink.
core::live::EmbeddingProgressSink embedding_progress_sink(std::shared_ptr<const Client> client) {
  // The client handle writes under its own lock and never waits for the editor, so the
  // refresh thread that reports is not held up.
  return std::make_shared<const std::function<void(const core::live::EmbeddingProgress&)>>(
      [client = std::move(client)](const core::live::EmbeddingProgress& progress) {
        client->notify("kovrix/embeddingProgress", embedding_progress_to_value(progress));
      });
}

} // namespace kovrix::lsp
