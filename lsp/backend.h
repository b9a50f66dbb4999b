// The server state every handler works on, built once before the first message is read: the
// live session of the workspace (seeded from the cached report, or analysed there and then)
// behind the query facade, the file watch with its change scheduler, the background
// re-analysis of a seeded session, and the handlers of the lifecycle, the document
// notifications, pull diagnostics and code lenses.
#pragma once

#include "core/live/error.h"
#include "lsp/awaitable.h"
#include "lsp/client.h"
#include "lsp/options.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovrix::core::live {
struct AnalysedSources;
class LiveApi;
template <typename T>
class BroadcastSender;
struct ReportChangedParams;
} // namespace kovrix::core::live

namespace kovrix::core::refactor {
class SourceTree;
} // namespace kovrix::core::refactor

namespace kovrix::core::report {
struct Report;
} // namespace kovrix::core::report

namespace kovrix::lsp {

class WorkerPool;
class Observability;
class OpenDocuments;
class ParentMonitor;
class Service;

/// The duplication warning text when the report's threshold is breached, else none.
[[nodiscard]] std::optional<std::string> threshold_warning(const core::report::Report& report);

/// What `Backend::create` takes besides the client.
struct BackendOptions {
  std::filesystem::path root;
  std::uint32_t min_nodes = 30;
  EmbeddingSettings embedding;
  IpcTransport ipc_transport = IpcTransport::Unix;
  /// Laid over every configuration the session loads.
  core::config::LoadOptions config_options = {};
  /// Worker threads for work handed off the serving thread; 0 is one per CPU.
  std::size_t worker_threads = 0;
  /// The watch on the editor's process, when one may have started before the backend (else
  /// the backend makes its own).
  std::shared_ptr<ParentMonitor> parent_monitor;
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

  /// Removes the side channel's endpoint file and joins its threads, stops the file watch,
  /// waits for a cache seed still analysing (it cannot be interrupted; an editor that dies
  /// meanwhile still ends the process), then stops the parent monitor.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  /// Registers the handler of every method this server answers.
  void register_handlers(Service& service);

  /// Starts the parent monitor when `params` carry a `processId`; answers the capabilities.
  HandlerResult initialize(const std::optional<nlohmann::json>& params);
  /// The log message, the analysis state, then the duplication warning.
  Awaitable<void> initialized();

  /// Applies paths the editor reported to the live session at once (re-read from disk), keeps
  /// the replaced snapshot in the history and sends `kovrix/reportChanged` when clusters were
  /// added, removed or updated. Failures are logged, never returned.
  Awaitable<void> apply_changed_paths(std::vector<std::filesystem::path> paths);

  /// `textDocument/diagnostic`: a full report of the document's duplicated ranges.
  [[nodiscard]] nlohmann::json diagnostic(const std::optional<nlohmann::json>& params) const;
  /// `textDocument/codeLens`: one lens per copy in the document, or null.
  [[nodiscard]] nlohmann::json code_lens(const std::optional<nlohmann::json>& params) const;

  [[nodiscard]] const std::filesystem::path& root() const;
  /// The analysed file that the document at `path` stands for: with its links resolved, named
  /// under the root as the analysis names it (a folder linked inside the workspace leads to the
  /// file it links to). None when it resolves outside the root: nothing there is read or
  /// edited. A path that does not resolve (a file gone) is kept when it lies under the root.
  [[nodiscard]] std::optional<std::filesystem::path>
  analysed_path(const std::filesystem::path& path) const;
  [[nodiscard]] const std::shared_ptr<Client>& client() const;
  [[nodiscard]] const core::live::LiveApi& live_api() const;
  /// The installed snapshot, read without the session lock.
  [[nodiscard]] std::shared_ptr<const core::report::Report> snapshot() const;
  /// The installed snapshot with the digests of the bytes it was analysed from, read without
  /// the session lock.
  [[nodiscard]] std::shared_ptr<const core::live::AnalysedSources> analysed_sources() const;
  /// The texts the editor holds for its open documents.
  [[nodiscard]] const OpenDocuments& open_documents() const;
  /// Whether the editor said at `initialize` that its workspace edits take versioned document
  /// changes.
  [[nodiscard]] bool document_changes() const;
  [[nodiscard]] Observability& observability() const;
  [[nodiscard]] WorkerPool& workers() const;
  /// The parse of the document the last code action listing was made on; serving thread only.
  [[nodiscard]] core::refactor::SourceTree& code_action_tree() const;
  /// The scheduler's report-changed channel, for other producers and subscribers.
  [[nodiscard]] const core::live::BroadcastSender<core::live::ReportChangedParams>&
  report_changed() const;

private:
  /// What the backend owns and runs, kept out of this header so that the handler modules do
  /// not compile the watch, the side channel and the worker pool with it.
  struct State;

  Backend();

  std::unique_ptr<State> state_;
};

} // namespace kovrix::lsp
