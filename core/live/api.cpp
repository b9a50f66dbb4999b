#include "core/live/api.h"

#include "core/base/log.h"
#include "core/embedding/registry.h"

#include <string>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kApiLogTarget = "kovrix_core::live::api";

// The provenance as the log shows an optional record: `Some(…)` or `None`.
std::string provenance_text(const std::optional<report::EmbeddingProvenance>& provenance) {
  if (!provenance)
    return "None";
  const auto& p = *provenance;
  return "Some(EmbeddingProvenance { provider_id: \"" + p.provider_id + "\", model_id: \"" +
         p.model_id + "\", model_version: \"" + p.model_version +
         "\", dimensions: " + std::to_string(p.dimensions) +
         ", attempted_subtrees: " + std::to_string(p.attempted_subtrees) +
         ", indexed_subtrees: " + std::to_string(p.indexed_subtrees) +
         ", failed_subtrees: " + std::to_string(p.failed_subtrees) + " })";
}

// The registry's refusal as the switch reports it; `endpoint` is the one the provider was
// built for.
LiveError registry_failure(embedding::RegistryError failure, std::string endpoint) {
  switch (failure.kind) {
  case embedding::RegistryError::Kind::Unsupported:
    return LiveError::UnsupportedProvider{std::move(failure.requested),
                                          std::move(failure.registered)};
  case embedding::RegistryError::Kind::Provider:
    break;
  }
  return LiveError::ProviderUnreachable{std::move(endpoint), failure.provider_error
                                                                 ? failure.provider_error->display()
                                                                 : std::string()};
}

// How many times a refresh analyses before it gives up on a workspace that keeps changing.
constexpr int kRefreshAttempts = 3;

// The whole life of one refresh after it was queued; runs on a worker thread. The analysis
// holds no lock; the session's lock is taken only for the commit, the history's after it. A
// refresh overtaken by a newer report analyses again from that report, so that a switch made
// while the workspace changes (or while the first analysis after a start from the cached report
// is still running) still takes effect, and never installs the older view.
void run_embedding_refresh(const SessionHandle& session, SnapshotHistory& history,
                           EmbeddingRefreshJob job) {
  for (int attempt = 1;; ++attempt) {
    auto outcome = open_session_task(std::move(job));
    if (!outcome.opened) {
      report_refresh_failure(outcome.opened.error(), outcome.job);
      return;
    }
    auto committed = [&] {
      std::lock_guard lock(session->mutex);
      return commit_embeddings(session->session, outcome.job, std::move(outcome.opened->report));
    }();
    job = std::move(outcome.job);
    if (committed) {
      history.record(committed->previous_generation, std::move(committed->previous));
      report_embedding_progress(job, EmbeddingPhase::Complete, job.total, std::nullopt);
      log::info(kApiLogTarget, "embedding refresh committed",
                {{"provider", job.provider_id},
                 {"model", job.model_id},
                 {"provenance", log::Shown{provenance_text(committed->provenance)}}});
      return;
    }
    const RefreshDiscard discard = committed.error();
    if (discard.reason == RefreshDiscard::Reason::Superseded)
      return; // the later switch reports for itself
    if (attempt < kRefreshAttempts) {
      log::info(kApiLogTarget,
                "embedding refresh analysing again: a newer report was installed meanwhile",
                {{"base_generation", discard.base_generation},
                 {"generation", discard.current_generation}});
      job.base_generation = discard.current_generation;
      continue;
    }
    log::info(
        kApiLogTarget, "embedding refresh discarded: a newer report was installed meanwhile",
        {{"base_generation", discard.base_generation}, {"generation", discard.current_generation}});
    return;
  }
}

} // namespace

LiveApi::LiveApi(SessionHandle session, MergePlanners planners)
    : endpoint_(embedding::kDefaultOllamaEndpoint), session_(std::move(session)),
      history_(std::make_shared<SnapshotHistory>()), planners_(std::move(planners)),
      plans_(std::make_shared<PlanCache>()), refreshes_(std::make_shared<RefreshWorkers>()) {}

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
  return pipeline::ReportDelta::from_baseline(std::pair{since_generation, older.get()}, generation,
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
  auto planned = merge_plan_with_sources(id);
  if (!planned)
    return std::unexpected(std::move(planned.error()));
  return std::move(planned->plan);
}

LiveResult<PlanWithSources> LiveApi::merge_plan_with_sources(std::string_view id) const {
  return fresh_read([&](const LiveSession& session) -> LiveResult<PlanWithSources> {
    // After the freshness step: a file changed on disk has made a new generation by now.
    const std::uint64_t generation = session.generation();
    // Under the same lock as the plan: the digests of the very bytes it was made from.
    auto sources = session.shared_sources()->load();
    if (const auto kept = plans_->find(generation, id))
      return PlanWithSources{*kept, std::move(sources)};
    auto plan = plan_for_cluster(session, id, planners_);
    if (!plan)
      return std::unexpected(std::move(plan.error()));
    plans_->store(generation, id, std::make_shared<const refactor::MergePlan>(*plan));
    return PlanWithSources{std::move(*plan), std::move(sources)};
  });
}

LiveResult<FindSimilarResult> LiveApi::find_similar(const FindSimilarRequest& request) const {
  auto prepared =
      fresh_read([&](const LiveSession& session) { return prepare_search(session, request); });
  if (!prepared)
    return std::unexpected(std::move(prepared.error()));
  // A snippet is parsed and fingerprinted after the lock is let go, against the snapshot taken
  // under it: a large one must not hold up every other request and the analysis meanwhile.
  return complete_search(std::move(*prepared), request);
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

LiveResult<std::optional<report::EmbeddingProvenance>>
LiveApi::set_embedding_model(std::string_view provider_id, const std::string& model_id,
                             const std::optional<std::string>& endpoint) const {
  if (provider_id == "off") {
    auto rebuilt = change_and_record([](LiveSession& session) {
      session.set_background_embeddings(false);
      // Any refresh still analysing belongs to the model just turned off.
      session.advance_embedding_epoch();
      return session.rebuild();
    });
    if (!rebuilt)
      return std::unexpected(std::move(rebuilt.error()));
    log::info(kApiLogTarget, "embedding analysis disabled",
              {{"generation", rebuilt->to_generation}});
    return std::nullopt;
  }

  // Building the provider talks to its server: no lock may be held meanwhile.
  const auto registry = embedding::default_provider_registry();
  auto provider = registry.build(provider_id, model_id, endpoint);
  if (!provider)
    return std::unexpected(
        registry_failure(std::move(provider.error()), endpoint.value_or(endpoint_)));
  start_embedding_refresh(std::move(*provider));
  return std::nullopt;
}

void LiveApi::start_embedding_refresh(embedding::SharedProvider provider) const {
  std::optional<EmbeddingRefreshJob> job;
  {
    std::lock_guard lock(session_->mutex);
    job = queue_embedding_refresh(session_->session, std::move(provider));
  }
  refreshes_->spawn([session = session_, history = history_, queued = std::move(*job)]() mutable {
    run_embedding_refresh(session, *history, std::move(queued));
  });
}

void LiveApi::block_until_refreshes_done() const {
  refreshes_->block_until_idle();
}

LiveResult<pipeline::ReportDelta>
LiveApi::apply_changes(std::span<const std::filesystem::path> paths, FreedMemory freed) const {
  return change_and_record([paths](LiveSession& session) { return session.apply_changes(paths); },
                           freed);
}

LiveResult<pipeline::ReportDelta> LiveApi::rebuild() const {
  return change_and_record([](LiveSession& session) { return session.rebuild(); });
}

void LiveApi::record_snapshot(std::uint64_t generation,
                              std::shared_ptr<const report::Report> report) const {
  history_->record(generation, std::move(report));
}

} // namespace kovrix::core::live
