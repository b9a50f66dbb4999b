// The blocking half of a background embedding refresh: the full analysis with the new provider
// and its progress reports, and the failure step. Queuing the refresh and committing its report
// belong to the embedding model switch; this module only runs and reports.
#pragma once

#include "core/base/config.h"
#include "core/embedding/provider.h"
#include "core/live/embedding/progress.h"
#include "core/pipeline/session.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kovrix::core::live {

/// The work record of one refresh, moved from the queuing to the commit.
struct EmbeddingRefreshJob {
  std::filesystem::path root;
  std::string provider_id;
  std::string model_id;
  /// Read instead of `<root>/.kovrix.toml` when set.
  std::optional<std::filesystem::path> config_path;
  std::shared_ptr<const embedding::EmbeddingProvider> provider;
  /// What the progress reports count up to.
  std::uint64_t total = 0;
  /// None: nothing is reported at any step.
  EmbeddingProgressSink progress;
  std::uint32_t min_nodes = 30;
  bool incremental = true;
  /// The session's embedding epoch once this switch advanced it: a later switch supersedes it.
  std::uint64_t embedding_epoch = 0;
  /// The session's generation when the refresh was queued. Any report installed after that
  /// (a flush, an editor change, the cache seed) is newer than what this refresh may have read.
  std::uint64_t base_generation = 0;
  config::LoadOptions config_options = {};
};

/// Sends `phase` with the job's names and total to the job's sink, if it has one.
void report_embedding_progress(const EmbeddingRefreshJob& job, EmbeddingPhase phase,
                               std::uint64_t done, std::optional<std::string> message);

/// The outcome of `open_session_task`: the job back, with the opened analysis or the text of
/// its failure.
struct RefreshOpened {
  EmbeddingRefreshJob job;
  std::expected<pipeline::PipelineSession::Opened, std::string> opened;
};

/// Reports "starting", then analyses the job's root in full with its provider (embeddings on,
/// 10 ms between provider batches), reporting "running" after each batch with the settled
/// count capped at the total. Blocks the calling thread for the whole analysis; holds no lock.
/// A failure is not reported here: the caller hands its text to `report_refresh_failure`.
[[nodiscard]] RefreshOpened open_session_task(EmbeddingRefreshJob job);

/// Reports "failed" with `text` as the message and logs WARN "embedding refresh failed".
void report_refresh_failure(const std::string& text, const EmbeddingRefreshJob& job);

} // namespace kovrix::core::live
