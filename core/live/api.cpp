#include "core/live/api.h"

namespace kovrix::core::live {

LiveApi::LiveApi(SessionHandle session, MergePlanners planners)
    : endpoint_(embedding::kDefaultOllamaEndpoint), session_(std::move(session)),
      history_(std::make_shared<SnapshotHistory>()), planners_(std::move(planners)) {}

std::shared_ptr<const report::Report> LiveApi::report() const {
  return fresh_read([](const LiveSession& session) { return session.report(); });
}

std::optional<pipeline::ReportDelta> LiveApi::report_delta(std::uint64_t since_generation) const {
  const auto [generation, current] = fresh_read([](const LiveSession& session) {
    return std::pair{session.generation(), session.report()};
  });
  if (since_generation == generation)
    return std::nullopt;
  // The session's lock is released: the history's may be taken now.
  const auto older = history_->find(since_generation);
  if (!older)
    return pipeline::ReportDelta::between(std::nullopt, generation, *current);
  return pipeline::ReportDelta::between(std::pair{since_generation, older.get()}, generation,
                                        *current);
}

LiveResult<report::ReportCluster> LiveApi::cluster_by_id(std::string_view id) const {
  return fresh_read([&](const LiveSession& session) -> LiveResult<report::ReportCluster> {
    const auto found = cluster_by_id_prefix(session.report()->clusters, id);
    if (!found)
      return std::unexpected(std::move(found.error()));
    return **found;
  });
}

LiveResult<refactor::MergePlan> LiveApi::merge_plan(std::string_view id) const {
  return fresh_read(
      [&](const LiveSession& session) { return plan_for_cluster(session, id, planners_); });
}

LiveResult<FindSimilarResult> LiveApi::find_similar(const FindSimilarRequest& request) const {
  return fresh_read(
      [&](const LiveSession& session) { return find_similar_in_text(session, request); });
}

FileClusters LiveApi::report_for_file(std::string_view path) const {
  // The snapshot is immutable: the lookup runs after the lock is let go.
  const auto snapshot = report();
  return clusters_for_file(*snapshot, path);
}

std::vector<report::ReportCluster> LiveApi::report_for_range(std::string_view path,
                                                             std::uint64_t start_byte,
                                                             std::uint64_t end_byte) const {
  const auto snapshot = report();
  return clusters_at_range(*snapshot, path, start_byte, end_byte);
}

SessionConfig LiveApi::session_config() const {
  std::lock_guard lock(session_->mutex);
  return config_snapshot(session_->session);
}

std::vector<EmbeddingModelInfo> LiveApi::list_embedding_models() const {
  return probe_embedding_models(endpoint_);
}

void LiveApi::record_snapshot(std::uint64_t generation,
                              std::shared_ptr<const report::Report> report) const {
  history_->record(generation, std::move(report));
}

} // namespace kovrix::core::live
