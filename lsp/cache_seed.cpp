#include "lsp/cache_seed.h"

#include "core/base/log.h"
#include "core/base/memory.h"
#include "core/live/clock.h"
#include "core/live/session_helpers.h"
#include "core/pipeline/session.h"
#include "core/pipeline/session/delta.h"
#include "lsp/notifications.h"

#include <chrono>
#include <exception>

namespace kovrix::lsp {

static constexpr std::string_view kCacheSeedLogTarget = "kovrix_lsp::cache_seed";

std::uint64_t now_epoch_ms() {
  return core::live::epoch_ms(std::chrono::system_clock::now());
}

// The task's last analysis state, sent as the task stops being pending.
static void finish_cache_seed(const CacheSeedTask& task, const AnalysisState& state) {
  std::lock_guard lock(task.progress->mutex);
  notify_analysis_state(*task.client, state);
  task.progress->pending = false;
}

static void cache_seed_failed(const CacheSeedTask& task, const core::live::LiveError& error) {
  const std::string text = error.message();
  core::log::error(kCacheSeedLogTarget, "cache_seed_refresh_failed",
                   {{"error", core::log::Shown{text}}});
  finish_cache_seed(task, AnalysisErrored{text});
}

void run_cache_seed(const CacheSeedTask& task) {
  notify_analysis_state(*task.client, AnalysisRunning{now_epoch_ms()});

  core::pipeline::RunOptions options;
  if (task.background_embeddings) {
    options.pause = std::chrono::milliseconds(10);
    options.embedding_policy = core::embedding::EmbeddingPolicy::Auto;
  }
  options.provider = task.provider.get();
  std::optional<core::CoreResult<core::pipeline::PipelineSession::Opened>> opened;
  std::optional<std::string> crashed;
  try {
    // Nothing is locked meanwhile: the seeded report keeps being served and changed paths
    // queue up in the session until the install replays them.
    opened = core::pipeline::PipelineSession::open(task.root, task.min_nodes,
                                                   /*incremental=*/true, std::nullopt, options,
                                                   task.config_options);
  } catch (const std::exception& e) {
    crashed = e.what();
  } catch (...) {
    crashed = "unknown failure";
  }
  if (crashed)
    return cache_seed_failed(task, core::live::LiveError(core::live::LiveError::SchedulerBusy{
                                       "task panicked: " + *crashed}));
  if (!*opened)
    return cache_seed_failed(task, core::live::LiveError(std::move(opened->error())));

  const core::live::SessionHandle& cell = task.live_api.session();
  std::unique_lock lock(cell->mutex);
  core::live::LiveSession& session = cell->session;
  const std::uint64_t seeded_generation = session.generation();
  const std::shared_ptr<const core::report::Report> seeded = session.report();
  auto installed =
      session.install_pipeline(std::move((*opened)->session), std::move((*opened)->report));
  if (!installed) {
    auto error = std::move(installed.error());
    lock.unlock();
    return cache_seed_failed(task, error);
  }
  const auto delta = core::pipeline::ReportDelta::between(
      std::pair{seeded_generation, seeded.get()}, session.generation(), *session.report());
  core::live::persist_live_report(session);
  lock.unlock();

  // A delta from the seeded generation then finds the snapshot it starts from.
  task.live_api.record_snapshot(seeded_generation, seeded);
  const ReportChangedParams changed = core::live::report_changed_params(delta.to_generation, delta);
  // The forwarder tells the editor about what is broadcast; telling it here as well would
  // announce one change twice. Only without a forwarder does the seed tell it itself. A seed
  // that found every cluster as cached has nothing to announce.
  if (core::live::changes_clusters(changed.summary) && task.report_changed.send(changed) == 0)
    notify_report_changed(*task.client, changed);
  finish_cache_seed(task, AnalysisIdle{});
  // After the announcement, which the walk over the free lists, long after a large tree's
  // analysis, would otherwise hold up.
  core::memory::release_free_memory();
}

} // namespace kovrix::lsp
