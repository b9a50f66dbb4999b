#include "core/live/embedding/model_switch.h"

#include "core/base/log.h"

#include <exception>
#include <string>
#include <utility>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kEmbeddingSwitchLogTarget = "kovrix_core::live::api";

// What the refresh will embed, so that its progress has something to count up to: every
// fingerprint of the open analysis. Without one (the cache-seed window) there is nothing to
// count and the reports say 0.
std::uint64_t fingerprint_total(const LiveSession& session) {
  const auto* pipeline = session.pipeline();
  if (pipeline == nullptr)
    return 0;
  std::uint64_t total = 0;
  for (const auto id : pipeline->files().content_ids())
    if (const auto* content = pipeline->files().content(id))
      total += content->fingerprints.size();
  return total;
}

} // namespace

EmbeddingRefreshJob queue_embedding_refresh(LiveSession& session,
                                            embedding::SharedProvider provider) {
  session.set_provider(provider);
  session.set_background_embeddings(true);
  session.advance_embedding_epoch();
  auto spec = provider->spec();
  EmbeddingRefreshJob job{.root = session.workspace_root(),
                          .provider_id = std::move(spec.provider_id),
                          .model_id = std::move(spec.model_id),
                          .config_path = session.exclusion_config_path(),
                          .provider = std::move(provider),
                          .total = fingerprint_total(session),
                          .progress = session.embedding_progress(),
                          .min_nodes = session.min_nodes(),
                          .incremental = session.incremental(),
                          .embedding_epoch = session.embedding_epoch(),
                          .base_generation = session.generation(),
                          .config_options = session.config_options()};
  report_embedding_progress(job, EmbeddingPhase::Queued, 0, std::string(kQueuedEmbeddingMessage));
  return job;
}

std::expected<RefreshCommit, RefreshDiscard>
commit_embeddings(LiveSession& session, const EmbeddingRefreshJob& job, report::Report report) {
  if (job.embedding_epoch != session.embedding_epoch())
    return std::unexpected(RefreshDiscard{RefreshDiscard::Reason::Superseded, job.base_generation,
                                          session.generation()});
  // The epoch only moves with switches. A flush or an editor change that landed while the
  // refresh analysed has a newer view of the files than the refresh may have read, so the
  // refresh must not replace it.
  if (job.base_generation != session.generation())
    return std::unexpected(RefreshDiscard{RefreshDiscard::Reason::Outdated, job.base_generation,
                                          session.generation()});
  RefreshCommit commit;
  commit.previous_generation = session.generation();
  commit.provenance = report.embedding_provenance;
  commit.previous = session.commit_report(std::move(report));
  return commit;
}

RefreshWorkers::~RefreshWorkers() {
  // Every thread is joined below; once all tasks have returned, joining is immediate.
  block_until_idle();
  std::lock_guard lock(mutex_);
  workers_.clear();
}

void RefreshWorkers::spawn(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  reap_finished();
  auto& worker = workers_.emplace_back();
  ++running_;
  // The new thread cannot mark itself done before this lock is let go, so `worker` is fully
  // built by then.
  worker.thread = std::jthread([this, &worker, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      // A task that throws has lost its job: nothing is reported and nothing committed.
      log::error(kEmbeddingSwitchLogTarget, "embedding refresh task failed",
                 {{"error", log::Shown{e.what()}}});
    } catch (...) {
      log::error(kEmbeddingSwitchLogTarget, "embedding refresh task failed",
                 {{"error", log::Shown{"unknown exception"}}});
    }
    {
      std::lock_guard done_lock(mutex_);
      worker.done = true;
      --running_;
    }
    idle_.notify_all();
  });
}

void RefreshWorkers::block_until_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

std::size_t RefreshWorkers::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void RefreshWorkers::reap_finished() {
  // A finished worker only has to return from its function after marking itself done, which
  // needs no lock, so joining it here cannot wait on us.
  workers_.remove_if([](const Worker& worker) { return worker.done; });
}

} // namespace kovrix::core::live
