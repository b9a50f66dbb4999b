// The background re-analysis of a session seeded from the cached report: a fresh full analysis
// off the serving thread, installed in the live session, written back as the cached report and
// announced to the editor, framed by analysis-state notifications.
#pragma once

#include "core/base/config.h"
#include "core/embedding/provider.h"
#include "core/live/api.h"
#include "core/live/channel/broadcast.h"
#include "core/live/error.h"
#include "core/live/scheduler.h"
#include "core/report/records.h"
#include "lsp/client.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

namespace kovrix::lsp {

/// Whether the seed is still under way, and the lock that orders its last analysis state with
/// the one the server sends on `initialized`: an editor told "running" after the seed's final
/// state would show an analysis that never ends.
struct SeedProgress {
  std::mutex mutex;
  bool pending = false;
};

/// What the task owns: copies and shared handles only, so it may outlive the backend.
struct CacheSeedTask {
  std::filesystem::path root;
  core::live::LiveApi live_api;
  std::shared_ptr<const Client> client;
  /// The scheduler's report-changed channel: the forwarder turns the seed's change into the
  /// editor's notification, and side-channel subscribers hear it too.
  core::live::BroadcastSender<core::live::ReportChangedParams> report_changed;
  core::embedding::SharedProvider provider;
  std::uint32_t min_nodes = 30;
  bool background_embeddings = false;
  /// Cleared with the task's last analysis state, whatever its outcome.
  std::shared_ptr<SeedProgress> progress;
  core::config::LoadOptions config_options = {};
};

/// Runs the task to its end on the calling thread. Failures are logged at ERROR and published
/// as the errored analysis state; nothing is thrown.
void run_cache_seed(const CacheSeedTask& task);

/// Milliseconds since the Unix epoch now; 0 before it.
[[nodiscard]] std::uint64_t now_epoch_ms();

} // namespace kovrix::lsp
