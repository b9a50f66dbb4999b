#include "lsp/backend.h"

#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/embedding/registry.h"
#include "core/live/api.h"
#include "core/live/channel/broadcast.h"
#include "core/live/cluster_lookup.h"
#include "core/live/query/plan_routing.h"
#include "core/live/scheduler.h"
#include "core/live/shared_state.h"
#include "core/refactor/extract.h"
#include "lsp/cache_seed.h"
#include "lsp/capabilities.h"
#include "lsp/code_action.h"
#include "lsp/code_lens.h"
#include "lsp/commands.h"
#include "lsp/custom_methods.h"
#include "lsp/diagnostics.h"
#include "lsp/file_watch.h"
#include "lsp/ipc.h"
#include "lsp/notifications.h"
#include "lsp/observability.h"
#include "lsp/open_documents.h"
#include "lsp/parent_process.h"
#include "lsp/protocol.h"
#include "lsp/service.h"
#include "lsp/uri.h"
#include "lsp/worker_pool.h"

#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace kovrix::lsp {

static constexpr std::string_view kBackendLogTarget = "kovrix_lsp::backend";

// Milliseconds since `since` on the steady clock, for the timing events of a save.
static std::uint64_t backend_ms_since(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

std::optional<std::string> threshold_warning(const core::report::Report& report) {
  const auto& metrics = report.metrics;
  if (!metrics.threshold.breached)
    return std::nullopt;
  return "Duplication " + core::text::fixed_f64(metrics.duplication_percent, 1) +
         "% has smashed your " + core::text::display_f64(metrics.threshold.percent) +
         "% threshold (.kovrix.toml). This is informational only \xE2\x80\x94 Kovrix does not "
         "gate, hide, or re-rank anything.";
}

namespace {

struct ChosenProvider {
  core::embedding::SharedProvider provider;
  core::embedding::EmbeddingPolicy policy;
};

core::live::LiveResult<ChosenProvider> choose_provider(const EmbeddingSettings& settings) {
  using core::embedding::EmbeddingPolicy;
  const ChosenProvider off{std::make_shared<const core::embedding::NoopProvider>(),
                           EmbeddingPolicy::Off};
  if (settings.policy == EmbeddingPolicy::Off)
    return off;
  auto built = core::embedding::default_provider_registry().build(settings.provider, settings.model,
                                                                  settings.endpoint);
  if (built)
    return ChosenProvider{std::move(*built), settings.policy};
  auto& error = built.error();
  switch (error.kind) {
  case core::embedding::RegistryError::Kind::Unsupported:
    return std::unexpected(core::live::LiveError(core::live::LiveError::UnsupportedProvider{
        std::move(error.requested), std::move(error.registered)}));
  case core::embedding::RegistryError::Kind::Provider:
    break;
  }
  // A provider that cannot be reached never stops the server: it runs without embeddings.
  const std::string text = error.provider_error ? error.provider_error->display() : "";
  const std::initializer_list<core::log::Field> fields{{"error", core::log::Shown{text}},
                                                       {"endpoint", settings.endpoint},
                                                       {"model", settings.model}};
  if (settings.policy == EmbeddingPolicy::Required)
    core::log::error(kBackendLogTarget, "lsp_embedding_required_provider_unreachable", fields);
  else
    core::log::warn(kBackendLogTarget, "lsp_embedding_auto_provider_unreachable", fields);
  return off;
}

} // namespace

struct Backend::State {
  std::filesystem::path root;
  std::shared_ptr<Client> client;
  std::unique_ptr<WorkerPool> workers;
  std::optional<core::live::LiveApi> live_api;
  core::live::SharedReport shared_report;
  core::live::SharedSources shared_sources;
  OpenDocuments open_documents;
  core::refactor::SourceTree code_action_tree;
  std::atomic<bool> document_changes = false;
  std::shared_ptr<Observability> observability = std::make_shared<Observability>();
  std::shared_ptr<SeedProgress> cache_seed_progress = std::make_shared<SeedProgress>();
  std::shared_ptr<DiagnosticRefresh> diagnostic_refresh;
  std::unique_ptr<FileWatch> file_watch;
  std::shared_ptr<ParentMonitor> parent_monitor;
  std::jthread cache_seed;
  /// Absent when the side channel could not start.
  std::optional<IpcServer> ipc_server;
};

Backend::Backend() : state_(std::make_unique<State>()) {}

core::live::LiveResult<std::unique_ptr<Backend>> Backend::create(std::shared_ptr<Client> client,
                                                                 const BackendOptions& options) {
  auto chosen = choose_provider(options.embedding);
  if (!chosen)
    return std::unexpected(std::move(chosen.error()));
  const bool background = chosen->policy != core::embedding::EmbeddingPolicy::Off;

  bool seeded = true;
  // When the workspace is analysed here, what changes before its watch exists is caught up
  // with by the watch's start; a second early, since file times keep to a coarse clock.
  std::optional<std::chrono::system_clock::time_point> analysis_started;
  auto session = core::live::LiveSession::seed_from_cache(
      options.root, options.min_nodes,
      /*incremental=*/true, std::nullopt, chosen->provider, background, options.config_options);
  if (!session) {
    seeded = false;
    analysis_started = std::chrono::system_clock::now() - std::chrono::seconds(1);
    auto opened = core::live::LiveSession::open(
        options.root, options.min_nodes,
        /*incremental=*/true, std::nullopt, chosen->provider, background, options.config_options);
    if (!opened)
      return std::unexpected(core::live::LiveError(std::move(opened.error())));
    session.emplace(std::move(*opened));
  }
  session->set_embedding_progress(embedding_progress_sink(client));

  std::unique_ptr<Backend> backend(new Backend());
  State& state = *backend->state_;
  state.root = session->workspace_root();
  state.client = std::move(client);
  state.shared_report = session->shared_report();
  state.shared_sources = session->shared_sources();
  state.parent_monitor =
      options.parent_monitor ? options.parent_monitor : std::make_shared<ParentMonitor>();
  state.workers = std::make_unique<WorkerPool>(options.worker_threads);
  auto handle = std::make_shared<core::live::LockedSession>(std::move(*session));
  state.live_api.emplace(handle, core::live::refactoring_planners());
  state.diagnostic_refresh = std::make_shared<DiagnosticRefresh>(state.client);
  {
    // Whatever installs a new snapshot (the cache seed, a flush, an editor's change, a refresh,
    // the freshness step of a read), the editor is asked to pull again: what it pulled before
    // may lie over other bytes.
    std::lock_guard lock(handle->mutex);
    handle->session.set_after_publish(
        [refresh = std::weak_ptr<DiagnosticRefresh>(state.diagnostic_refresh)] {
          if (const auto alive = refresh.lock())
            alive->installed();
        });
  }

  auto watch = start_file_watch(state.root, std::nullopt, handle, state.client, analysis_started);
  if (!watch)
    return std::unexpected(std::move(watch.error()));
  state.file_watch = std::move(*watch);
  // Without a side channel the editor is served all the same.
  auto ipc = IpcServer::start(state.root, options.ipc_transport, *state.live_api,
                              backend->report_changed());
  if (ipc) {
    state.ipc_server.emplace(std::move(*ipc));
    // A root removed and made again took the endpoint file along: it is bound in the new one.
    state.file_watch->watcher->on_root_back(state.ipc_server->rebinder());
  } else
    core::log::warn(kBackendLogTarget, "ipc_socket_start_failed",
                    {{"e", core::log::Shown{ipc.error().message()}}});

  state.cache_seed_progress->pending = seeded;
  if (seeded) {
    CacheSeedTask task{.root = state.root,
                       .live_api = *state.live_api,
                       .client = state.client,
                       .report_changed = backend->report_changed(),
                       .provider = chosen->provider,
                       .min_nodes = options.min_nodes,
                       .background_embeddings = background,
                       .progress = state.cache_seed_progress,
                       .config_options = options.config_options};
    state.cache_seed = std::jthread([task = std::move(task)] { run_cache_seed(task); });
  }
  return backend;
}

Backend::~Backend() {
  // The endpoint file goes first: no new client should find a server being taken down.
  state_->ipc_server.reset();
  // Then the watch, so no flush starts while the rest is taken down.
  state_->file_watch.reset();
  // A seed still analysing cannot be interrupted: it is waited for, so that nothing of the
  // server runs on once it is gone.
  if (state_->cache_seed.joinable())
    state_->cache_seed.join();
  if (state_->parent_monitor)
    state_->parent_monitor->stop();
}

const std::filesystem::path& Backend::root() const {
  return state_->root;
}

std::optional<std::filesystem::path>
Backend::analysed_path(const std::filesystem::path& path) const {
  const core::paths::PathKey root(state_->root);
  const auto resolved = core::paths::canonicalize(path);
  if (!resolved) {
    const core::paths::PathKey given(path);
    const bool climbs = std::ranges::find(given.parts(), "..") != given.parts().end();
    return given.starts_with(root) && !climbs ? std::optional(path) : std::nullopt;
  }
  // The root may itself be reached through a link, which the resolved path no longer shows.
  const auto real_root = core::paths::canonicalize(state_->root);
  const auto inside = core::paths::PathKey(*resolved).strip_prefix(
      real_root ? core::paths::PathKey(*real_root) : root);
  if (!inside)
    return std::nullopt;
  return inside->empty() ? state_->root : state_->root / inside->path();
}

const std::shared_ptr<Client>& Backend::client() const {
  return state_->client;
}

const core::live::LiveApi& Backend::live_api() const {
  return *state_->live_api;
}

std::shared_ptr<const core::report::Report> Backend::snapshot() const {
  return state_->shared_report->load();
}

std::shared_ptr<const core::live::AnalysedSources> Backend::analysed_sources() const {
  return state_->shared_sources->load();
}

const OpenDocuments& Backend::open_documents() const {
  return state_->open_documents;
}

bool Backend::document_changes() const {
  return state_->document_changes.load();
}

Observability& Backend::observability() const {
  return *state_->observability;
}

WorkerPool& Backend::workers() const {
  return *state_->workers;
}

core::refactor::SourceTree& Backend::code_action_tree() const {
  return state_->code_action_tree;
}

const core::live::BroadcastSender<core::live::ReportChangedParams>&
Backend::report_changed() const {
  return state_->file_watch->scheduler->report_changed();
}

void Backend::register_handlers(Service& service) {
  using Params = std::optional<nlohmann::json>;
  service.on_request("initialize", [this](Params params) -> asio::awaitable<HandlerResult> {
    co_return initialize(params);
  });
  service.on_notification("initialized",
                          [this](Params) -> asio::awaitable<void> { co_await initialized(); });
  service.on_request("shutdown", [](Params) -> asio::awaitable<HandlerResult> {
    // Nothing stops here; everything ends with the process after `exit`.
    co_return nlohmann::json();
  });

  // The disk is the only source of text for the analysis: a document notification names a file
  // to read again. The text the editor sends is only held, to be compared with the analysed
  // bytes before an edit is handed out (`hold`, before anything waits, so that a request that
  // follows sees it). An empty `counter` counts nothing.
  using Hold = void (OpenDocuments::*)(const std::optional<nlohmann::json>&);
  const auto document_changed = [this](std::string_view counter, Hold hold = nullptr) {
    return [this, counter, hold](Params params) -> asio::awaitable<void> {
      if (!counter.empty())
        state_->observability->count_request(counter);
      if (hold != nullptr)
        (state_->open_documents.*hold)(params);
      if (auto path = document_path(params)) {
        std::vector<std::filesystem::path> paths;
        paths.push_back(std::move(*path));
        co_await apply_changed_paths(std::move(paths));
      }
    };
  };
  service.on_notification("textDocument/didOpen",
                          document_changed("did_open", &OpenDocuments::open));
  service.on_notification("textDocument/didChange",
                          document_changed("did_change", &OpenDocuments::change));
  // The capability asks for no save notifications; an editor that sends them anyway has just
  // written the file, which is reason enough to look at it again.
  service.on_notification("textDocument/didSave", document_changed(""));
  service.on_notification(
      "workspace/didChangeWatchedFiles", [this](Params params) -> asio::awaitable<void> {
        state_->observability->count_request("did_change_watched_files");
        co_await apply_changed_paths(event_paths(decode_did_change_watched_files_params(params)));
      });
  service.on_notification("textDocument/didClose", [this](Params params) -> asio::awaitable<void> {
    state_->open_documents.close(params);
    co_return;
  });
  const auto ignored = [](Params) -> asio::awaitable<void> { co_return; };
  service.on_notification("workspace/didChangeConfiguration", ignored);

  service.on_request(
      "textDocument/diagnostic",
      [this](Params params) -> asio::awaitable<HandlerResult> { co_return diagnostic(params); });
  service.on_request(
      "textDocument/codeLens",
      [this](Params params) -> asio::awaitable<HandlerResult> { co_return code_lens(params); });
  register_custom_methods(service, *this);
  register_code_actions(service, *this);
  register_commands(service, *this);
}

HandlerResult Backend::initialize(const std::optional<nlohmann::json>& params) {
  const InitializeParams decoded = decode_initialize_params(params);
  state_->document_changes.store(decoded.document_changes);
  if (decoded.diagnostic_refresh)
    state_->diagnostic_refresh->enable();
  if (decoded.process_id)
    state_->parent_monitor->watch(*decoded.process_id);
  return initialize_result();
}

asio::awaitable<void> Backend::initialized() {
  state_->client->notify("window/logMessage", {{"type", 3}, {"message", "kovrix-lsp initialised"}});
  {
    std::lock_guard lock(state_->cache_seed_progress->mutex);
    if (state_->cache_seed_progress->pending)
      notify_analysis_state(*state_->client, AnalysisRunning{now_epoch_ms()});
    else
      notify_analysis_state(*state_->client, AnalysisIdle{});
  }
  // The read takes the session lock and runs the freshness step: wait for it off this thread.
  const core::live::LiveApi& api = *state_->live_api;
  const auto report = co_await run_blocking(*state_->workers, [&api] { return api.report(); });
  if (auto warning = threshold_warning(*report))
    state_->client->notify("window/showMessage", {{"type", 2}, {"message", std::move(*warning)}});
}

asio::awaitable<void> Backend::apply_changed_paths(std::vector<std::filesystem::path> paths) {
  if (paths.empty())
    co_return;
  const core::live::LiveApi& api = *state_->live_api;
  const auto started = std::chrono::steady_clock::now();
  core::log::debug(kBackendLogTarget, "editor change received", {{"paths", paths.size()}});
  // The wait for the lock and the analysis run on a worker thread, so the other messages in
  // progress go on meanwhile.
  const auto applied = co_await run_blocking(*state_->workers, [&api, &paths] {
    return api.apply_changes(paths, core::live::LiveApi::FreedMemory::LeftToCaller);
  });
  if (!applied) {
    core::log::error(kBackendLogTarget, "failed to apply changed paths",
                     {{"error", core::log::Shown{applied.error().message()}}});
    co_return;
  }
  core::log::debug(kBackendLogTarget, "editor change applied", {{"ms", backend_ms_since(started)}});
  notify_report_delta(*state_->client, *applied);
  core::log::debug(kBackendLogTarget, "editor change announced",
                   {{"ms", backend_ms_since(started)}, {"generation", applied->to_generation}});
  co_await run_blocking(*state_->workers, [&api] { api.settle_history(); });
  // The freed memory goes back to the system once the editor's requests on the announcement
  // are answered and no other save follows at once.
  if (applied->from_generation != applied->to_generation)
    state_->file_watch->scheduler->release_memory_later();
}

nlohmann::json Backend::diagnostic(const std::optional<nlohmann::json>& params) const {
  state_->observability->count_request("diagnostic");
  const auto given = document_path(params);
  const auto path = given ? analysed_path(*given) : std::nullopt;
  if (!path)
    return {{"kind", "full"}, {"items", nlohmann::json::array()}};
  const auto started = std::chrono::steady_clock::now();
  // The snapshot together with the digests of the bytes it was made from.
  const auto sources = analysed_sources();
  // The path's own bytes: the displayed form escapes control characters and replaces bytes
  // that are not UTF-8, and would then match no copy of a file so named.
  const auto clusters = core::live::clusters_for_file(*sources->report, path->native());
  nlohmann::json answer = {
      {"kind", "full"}, {"items", current_document_diagnostics(clusters, state_->root, *sources)}};
  core::log::debug(kBackendLogTarget, "diagnostics answered",
                   {{"ms", backend_ms_since(started)}, {"clusters", clusters.clusters.size()}});
  return answer;
}

nlohmann::json Backend::code_lens(const std::optional<nlohmann::json>& params) const {
  const auto given = document_path(params);
  const auto path = given ? analysed_path(*given) : std::nullopt;
  if (!path)
    return nullptr;
  const auto report = snapshot();
  return document_code_lenses(core::live::clusters_for_file(*report, path->native()));
}

} // namespace kovrix::lsp
