#include "lsp/backend.h"

#include "core/embedding/registry.h"
#include "core/live/cluster_lookup.h"
#include "core/live/plan_routing.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/text.h"
#include "lsp/cache_seed.h"
#include "lsp/capabilities.h"
#include "lsp/code_action.h"
#include "lsp/code_lens.h"
#include "lsp/commands.h"
#include "lsp/custom_methods.h"
#include "lsp/diagnostics.h"
#include "lsp/notifications.h"
#include "lsp/parent_process.h"
#include "lsp/uri.h"

#include <pthread.h>

namespace kovrix::lsp {

static constexpr std::string_view kTarget = "kovrix_lsp::backend";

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
    core::log::error(kTarget, "lsp_embedding_required_provider_unreachable", fields);
  else
    core::log::warn(kTarget, "lsp_embedding_auto_provider_unreachable", fields);
  return off;
}

} // namespace

core::live::LiveResult<std::unique_ptr<Backend>> Backend::create(std::shared_ptr<Client> client,
                                                                 const BackendOptions& options) {
  auto chosen = choose_provider(options.embedding);
  if (!chosen)
    return std::unexpected(std::move(chosen.error()));
  const bool background = chosen->policy != core::embedding::EmbeddingPolicy::Off;

  bool seeded = true;
  auto session = core::live::LiveSession::seed_from_cache(options.root, options.min_nodes,
                                                          /*incremental=*/true, std::nullopt,
                                                          chosen->provider, background);
  if (!session) {
    seeded = false;
    auto opened = core::live::LiveSession::open(options.root, options.min_nodes,
                                                /*incremental=*/true, std::nullopt,
                                                chosen->provider, background);
    if (!opened)
      return std::unexpected(core::live::LiveError(std::move(opened.error())));
    session.emplace(std::move(*opened));
  }
  session->set_embedding_progress(embedding_progress_sink(client));

  std::unique_ptr<Backend> backend(new Backend());
  backend->root_ = session->workspace_root();
  backend->client_ = std::move(client);
  backend->shared_report_ = session->shared_report();
  backend->blocking_ = std::make_unique<BlockingPool>(options.worker_threads);
  auto handle = std::make_shared<core::live::LockedSession>(std::move(*session));
  backend->live_api_.emplace(handle, core::live::refactoring_planners());

  auto watch = start_file_watch(backend->root_, std::nullopt, handle, backend->client_);
  if (!watch)
    return std::unexpected(std::move(watch.error()));
  backend->file_watch_ = std::move(*watch);
  // Without a side channel the editor is served all the same.
  auto ipc = IpcServer::start(backend->root_, options.ipc_transport, *backend->live_api_,
                              backend->report_changed());
  if (ipc)
    backend->ipc_server_.emplace(std::move(*ipc));
  else
    core::log::warn(kTarget, "ipc_socket_start_failed",
                    {{"e", core::log::Shown{ipc.error().message()}}});

  backend->cache_seed_pending_->store(seeded);
  if (seeded) {
    CacheSeedTask task{.root = backend->root_,
                       .live_api = *backend->live_api_,
                       .client = backend->client_,
                       .report_changed = backend->report_changed(),
                       .provider = chosen->provider,
                       .min_nodes = options.min_nodes,
                       .background_embeddings = background,
                       .pending = backend->cache_seed_pending_};
    backend->cache_seed_ = std::jthread([task = std::move(task), done = backend->seed_done_] {
      run_cache_seed(task);
      done->store(true);
    });
  }
  return backend;
}

Backend::~Backend() {
  // The endpoint file goes first: no new client should find a server being taken down.
  ipc_server_.reset();
  // Then the watch, so no flush starts while the rest is taken down.
  file_watch_.reset();
  if (parent_monitor_.joinable()) {
    parent_monitor_.request_stop();
    parent_monitor_.join();
  }
  // A seed still analysing cannot be interrupted: it is waited for, so that nothing of the
  // server runs on once it is gone.
  if (cache_seed_.joinable())
    cache_seed_.join();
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

  // The disk is the only source of text: a document notification only names a file to read
  // again; the text the editor sends is dropped unread. An empty `counter` counts nothing.
  const auto document_changed = [this](std::string_view counter) {
    return [this, counter](Params params) -> asio::awaitable<void> {
      if (!counter.empty())
        observability_->count_request(counter);
      if (auto path = document_path(params)) {
        std::vector<std::filesystem::path> paths;
        paths.push_back(std::move(*path));
        co_await apply_changed_paths(std::move(paths));
      }
    };
  };
  service.on_notification("textDocument/didOpen", document_changed("did_open"));
  service.on_notification("textDocument/didChange", document_changed("did_change"));
  // The capability asks for no save notifications; an editor that sends them anyway has just
  // written the file, which is reason enough to look at it again.
  service.on_notification("textDocument/didSave", document_changed(""));
  service.on_notification("workspace/didChangeWatchedFiles",
                          [this](Params params) -> asio::awaitable<void> {
                            observability_->count_request("did_change_watched_files");
                            std::vector<std::filesystem::path> paths;
                            if (params && params->is_object())
                              if (const auto it = params->find("changes"); it != params->end())
                                paths = event_paths(*it);
                            co_await apply_changed_paths(std::move(paths));
                          });
  const auto ignored = [](Params) -> asio::awaitable<void> { co_return; };
  service.on_notification("textDocument/didClose", ignored);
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
  std::optional<std::uint32_t> process_id;
  if (params && params->is_object())
    if (const auto it = params->find("processId");
        it != params->end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= UINT32_MAX)
      process_id = it->get<std::uint32_t>();
  if (process_id && !parent_monitor_.joinable()) {
    const std::uint32_t pid = *process_id;
    try {
      parent_monitor_ = std::jthread([pid](std::stop_token stop) {
        // The kernel keeps 15 bytes of a thread name.
        ::pthread_setname_np(
            ::pthread_self(),
            std::string("kovrix-lsp-parent-process-monitor").substr(0, 15).c_str());
        watch_parent_process(pid, stop);
      });
    } catch (const std::system_error& e) {
      core::log::warn("kovrix_lsp::parent_process", "failed to start lsp parent process monitor",
                      {{"error", core::log::Shown{e.what()}}, {"parent_process_id", pid}});
    }
  }
  return initialize_result();
}

asio::awaitable<void> Backend::initialized() {
  client_->notify("window/logMessage", {{"type", 3}, {"message", "kovrix-lsp initialised"}});
  if (cache_seed_pending_->load())
    notify_analysis_state(*client_, AnalysisRunning{now_epoch_ms()});
  else
    notify_analysis_state(*client_, AnalysisIdle{});
  // The read takes the session lock and runs the freshness step: wait for it off this thread.
  const core::live::LiveApi& api = *live_api_;
  const auto report = co_await run_blocking(*blocking_, [&api] { return api.report(); });
  if (auto warning = threshold_warning(*report))
    client_->notify("window/showMessage", {{"type", 2}, {"message", std::move(*warning)}});
}

asio::awaitable<void> Backend::apply_changed_paths(std::vector<std::filesystem::path> paths) {
  if (paths.empty())
    co_return;
  const core::live::LiveApi& api = *live_api_;
  // The wait for the lock and the analysis run on a worker thread, so the other messages in
  // progress go on meanwhile.
  const auto applied =
      co_await run_blocking(*blocking_, [&api, &paths] { return api.apply_changes(paths); });
  if (!applied) {
    core::log::error(kTarget, "failed to apply changed paths",
                     {{"error", core::log::Shown{applied.error().message()}}});
    co_return;
  }
  notify_report_delta(*client_, *applied);
}

nlohmann::json Backend::diagnostic(const std::optional<nlohmann::json>& params) const {
  observability_->count_request("diagnostic");
  const auto path = document_path(params);
  if (!path)
    return {{"kind", "full"}, {"items", nlohmann::json::array()}};
  const auto report = snapshot();
  // The path's own bytes: the displayed form escapes control characters and replaces bytes
  // that are not UTF-8, and would then match no copy of a file so named.
  const auto clusters = core::live::clusters_for_file(*report, path->native());
  return {{"kind", "full"}, {"items", document_diagnostics(clusters, root_)}};
}

nlohmann::json Backend::code_lens(const std::optional<nlohmann::json>& params) const {
  const auto path = document_path(params);
  if (!path)
    return nullptr;
  const auto report = snapshot();
  return document_code_lenses(core::live::clusters_for_file(*report, path->native()));
}

} // namespace kovrix::lsp
