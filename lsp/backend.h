// The server state every handler works on, built once before the first message is read: the
// live session of the workspace (seeded from the cached report, or analysed there and then)
// behind the query facade, the file watch with its change scheduler, the background
// re-analysis of a seeded session, and the handlers of the lifecycle, the document
// notifications, pull diagnostics and code lenses.
#pragma once

#include "core/live/api.h"
#include "core/live/broadcast.h"
#include "core/live/error.h"
#include "core/live/scheduler.h"
#include "core/live/shared_state.h"
#include "lsp/blocking.h"
#include "lsp/client.h"
#include "lsp/file_watch.h"
#include "lsp/ipc.h"
#include "lsp/observability.h"
#include "lsp/options.h"
#include "lsp/service.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovrix::lsp {

/// The duplication warning text when the report's threshold is breached, else none.
[[nodiscard]] std::optional<std::string> threshold_warning(const core::report::Report& report);

/// What `Backend::create` takes besides the client.
struct BackendOptions {
  std::filesystem::path root;
  std::uint32_t min_nodes = 30;
  EmbeddingSettings embedding;
  IpcTransport ipc_transport = IpcTransport::Unix;
  /// Worker threads for work handed off the serving thread; 0 is one per CPU.
  std::size_t worker_threads = 0;
};

/// Built and used on the serving thread; the accessors are what the handler modules work with.
/// The parent monitor, the file watch, the forwarder and the cache seed run on threads of their
/// own, owned here.
class Backend {
public:
  /// Chooses the embedding provider, seeds the session from the cached report or analyses the
  /// whole workspace on this thread (failing with that analysis's error), starts the file watch
  /// (failing with `WatcherInit`), and, when seeded, starts the background re-analysis.
  [[nodiscard]] static core::live::LiveResult<std::unique_ptr<Backend>>
  create(std::shared_ptr<Client> client, const BackendOptions& options);

  /// Removes the side channel's endpoint file and joins its threads, stops the file watch and
  /// the parent monitor, and waits for a cache seed still analysing (it cannot be interrupted).
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  /// Routes every method this server answers to its handler.
  void register_handlers(Service& service);

  /// Starts the parent monitor when `params` carry a `processId`; answers the capabilities.
  HandlerResult initialize(const std::optional<nlohmann::json>& params);
  /// The log message, the analysis state, then the duplication warning.
  asio::awaitable<void> initialized();

  /// Applies paths the editor reported to the live session at once (re-read from disk), keeps
  /// the replaced snapshot in the history and sends `kovrix/reportChanged` when clusters were
  /// added, removed or updated. Failures are logged, never returned.
  asio::awaitable<void> apply_changed_paths(std::vector<std::filesystem::path> paths);

  /// `textDocument/diagnostic`: a full report of the document's duplicated ranges.
  [[nodiscard]] nlohmann::json diagnostic(const std::optional<nlohmann::json>& params) const;
  /// `textDocument/codeLens`: one lens per copy in the document, or null.
  [[nodiscard]] nlohmann::json code_lens(const std::optional<nlohmann::json>& params) const;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] const std::shared_ptr<Client>& client() const { return client_; }
  [[nodiscard]] const core::live::LiveApi& live_api() const { return *live_api_; }
  /// The installed snapshot, read without the session lock.
  [[nodiscard]] std::shared_ptr<const core::report::Report> snapshot() const {
    return shared_report_->load();
  }
  [[nodiscard]] Observability& observability() const { return *observability_; }
  [[nodiscard]] BlockingPool& blocking() const { return *blocking_; }
  /// The scheduler's report-changed channel, for other producers and subscribers.
  [[nodiscard]] const core::live::BroadcastSender<core::live::ReportChangedParams>&
  report_changed() const {
    return file_watch_->scheduler->report_changed();
  }

  /// True while work that cannot be interrupted still runs (the cache seed, a job on the
  /// worker threads); the process must then end without running exit handlers under it.
  [[nodiscard]] bool background_running() const {
    return (cache_seed_.joinable() && !seed_done_->load()) || blocking_->busy();
  }

private:
  Backend() = default;

  std::filesystem::path root_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<BlockingPool> blocking_;
  std::optional<core::live::LiveApi> live_api_;
  core::live::SharedReport shared_report_;
  std::shared_ptr<Observability> observability_ = std::make_shared<Observability>();
  std::shared_ptr<std::atomic<bool>> cache_seed_pending_ =
      std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> seed_done_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<FileWatch> file_watch_;
  std::jthread parent_monitor_;
  std::jthread cache_seed_;
  /// Absent when the side channel could not start.
  std::optional<IpcServer> ipc_server_;
};

} // namespace kovrix::lsp
