// The server state every handler works on, built once before the first message is read: the
// live session of the workspace (seeded from the cached report, or analysed there and then),
// the background re-analysis of a seeded session, and the lifecycle handlers.
#pragma once

#include "core/live/error.h"
#include "core/live/session.h"
#include "lsp/client.h"
#include "lsp/options.h"
#include "lsp/service.h"

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kovrix::lsp {

/// The live session and the lock that every analysis and read of it takes (order: this lock,
/// then the snapshot lock inside the session). The query facade will own the session behind
/// its first-come-first-served async lock; until then this plain mutex serialises the cache
/// seed and the handlers, which do not interleave at it.
struct SessionCell {
  explicit SessionCell(core::live::LiveSession s) : session(std::move(s)) {}
  std::mutex mutex;
  core::live::LiveSession session; // Guarded by mutex.
};

/// The duplication warning text when the report's threshold is breached, else none.
[[nodiscard]] std::optional<std::string> threshold_warning(const core::report::Report& report);

/// Built and used on the serving thread; the parent monitor and the cache seed run on threads
/// of their own, owned here.
class Backend {
public:
  /// Chooses the embedding provider, seeds the session from the cached report or analyses the
  /// whole workspace on this thread (failing with that analysis's error), and, when seeded,
  /// starts the background re-analysis.
  [[nodiscard]] static core::live::LiveResult<std::unique_ptr<Backend>>
  create(std::shared_ptr<Client> client, std::filesystem::path root, std::uint32_t min_nodes,
         const EmbeddingSettings& embedding, IpcTransport ipc_transport);

  /// Stops the parent monitor. A cache seed still analysing is left to finish on its own (see
  /// `cache_seed_running`): a full analysis cannot be interrupted and exit must not wait for it.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  /// Routes `initialize`, `initialized` and `shutdown` to this backend.
  void register_handlers(Service& service);

  /// Starts the parent monitor when `params` carry a `processId`; answers the capabilities.
  HandlerResult initialize(const std::optional<nlohmann::json>& params);
  /// The log message, the analysis state, then the duplication warning.
  void initialized();

  [[nodiscard]] bool cache_seed_pending() const { return cache_seed_pending_->load(); }
  [[nodiscard]] const std::shared_ptr<SessionCell>& session() const { return session_; }
  /// True while the cache seed's thread has not finished; the process must then end without
  /// running exit handlers under it.
  [[nodiscard]] bool cache_seed_running() const {
    return cache_seed_.joinable() && !seed_done_->load();
  }

private:
  Backend() = default;

  std::filesystem::path root_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<SessionCell> session_;
  core::live::SharedReport shared_report_;
  std::shared_ptr<std::atomic<bool>> cache_seed_pending_ =
      std::make_shared<std::atomic<bool>>(false);
  // Still to come here: the query facade over `session_`, the file watcher and the change
  // scheduler with their two broadcast senders, the side channel's server (bound for
  // `ipc_transport`), and the request observability record.
  IpcTransport ipc_transport_ = IpcTransport::Unix;
  std::shared_ptr<std::atomic<bool>> seed_done_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread parent_monitor_;
  std::jthread cache_seed_;
};

} // namespace kovrix::lsp
