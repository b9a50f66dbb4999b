#include "core/live/embedding/refresh.h"

#include "core/base/log.h"
#include "core/live/error.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kEmbeddingRefreshLogTarget = "kovrix_core::live::api";

// A refresh is background work: it yields the provider between batches so that the analyses
// the editor waits for are not slowed by it.
constexpr std::chrono::milliseconds kRefreshPause{10};

} // namespace

void report_embedding_progress(const EmbeddingRefreshJob& job, EmbeddingPhase phase,
                               std::uint64_t done, std::optional<std::string> message) {
  if (!job.progress || !*job.progress)
    return;
  (*job.progress)(EmbeddingProgress{.phase = phase,
                                    .provider_id = job.provider_id,
                                    .model_id = job.model_id,
                                    .done = done,
                                    .total = job.total,
                                    .message = std::move(message)});
}

RefreshOpened open_session_task(EmbeddingRefreshJob job) {
  report_embedding_progress(job, EmbeddingPhase::Starting, 0, std::nullopt);
  pipeline::RunOptions options;
  options.pause = kRefreshPause;
  options.provider = job.provider.get();
  options.embedding_policy = embedding::EmbeddingPolicy::Auto;
  // The callback runs on this thread during the call below, while `job` is still here.
  options.progress = [&job](std::uint64_t settled) {
    report_embedding_progress(job, EmbeddingPhase::Running, std::min(settled, job.total),
                              std::nullopt);
  };
  auto opened =
      pipeline::PipelineSession::open(job.root, job.min_nodes, job.incremental, job.config_path,
                                      std::move(options), job.config_options);
  if (!opened)
    return {std::move(job), std::unexpected(LiveError(std::move(opened.error())).message())};
  return {std::move(job), std::move(*opened)};
}

void report_refresh_failure(const std::string& text, const EmbeddingRefreshJob& job) {
  report_embedding_progress(job, EmbeddingPhase::Failed, 0, text);
  log::warn(kEmbeddingRefreshLogTarget, "embedding refresh failed", {{"error", log::Shown{text}}});
}

} // namespace kovrix::core::live
