#include "lsp/backend.h"

#include "core/embedding/registry.h"
#include "core/log.h"
#include "core/text.h"
#include "lsp/cache_seed.h"
#include "lsp/capabilities.h"
#include "lsp/notifications.h"
#include "lsp/parent_process.h"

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

core::live::LiveResult<std::unique_ptr<Backend>>
Backend::create(std::shared_ptr<Client> client, std::filesystem::path root, std::uint32_t min_nodes,
                const EmbeddingSettings& embedding, IpcTransport ipc_transport) {
  auto chosen = choose_provider(embedding);
  if (!chosen)
    return std::unexpected(std::move(chosen.error()));
  const bool background = chosen->policy != core::embedding::EmbeddingPolicy::Off;

  bool seeded = true;
  auto session = core::live::LiveSession::seed_from_cache(
      root, min_nodes, /*incremental=*/true, std::nullopt, chosen->provider, background);
  if (!session) {
    seeded = false;
    auto opened = core::live::LiveSession::open(root, min_nodes, /*incremental=*/true, std::nullopt,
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
  backend->session_ = std::make_shared<SessionCell>(std::move(*session));
  backend->ipc_transport_ = ipc_transport;
  // Still to come here, in this order: the query facade over the session; the file watcher
  // and the change scheduler (a failure to watch ends construction with WatcherInit); the side
  // channel for `ipc_transport` (a failure is only logged).
  backend->cache_seed_pending_->store(seeded);
  if (seeded) {
    CacheSeedTask task{.root = backend->root_,
                       .session = backend->session_,
                       .client = backend->client_,
                       .provider = chosen->provider,
                       .min_nodes = min_nodes,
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
  if (parent_monitor_.joinable()) {
    parent_monitor_.request_stop();
    parent_monitor_.join();
  }
  // The seed holds shared handles on all it touches, so it may run on after this object; the
  // caller then ends the process without waiting for it.
  if (cache_seed_running())
    cache_seed_.detach();
}

void Backend::register_handlers(Service& service) {
  service.on_request(
      "initialize", [this](std::optional<nlohmann::json> params) -> asio::awaitable<HandlerResult> {
        co_return initialize(params);
      });
  service.on_notification("initialized",
                          [this](std::optional<nlohmann::json>) -> asio::awaitable<void> {
                            initialized();
                            co_return;
                          });
  service.on_request("shutdown",
                     [](std::optional<nlohmann::json>) -> asio::awaitable<HandlerResult> {
                       // Nothing stops here; everything ends with the process after `exit`.
                       co_return nlohmann::json();
                     });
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

void Backend::initialized() {
  client_->notify("window/logMessage", {{"type", 3}, {"message", "kovrix-lsp initialised"}});
  if (cache_seed_pending_->load())
    publish_analysis_state(*client_, AnalysisRunning{now_epoch_ms()});
  else
    publish_analysis_state(*client_, AnalysisIdle{});
  std::shared_ptr<const core::report::Report> report;
  {
    // The freshness step before the read, under the session lock.
    std::lock_guard lock(session_->mutex);
    session_->session.refresh_if_stale();
    report = session_->session.report();
  }
  if (auto warning = threshold_warning(*report))
    client_->notify("window/showMessage", {{"type", 2}, {"message", std::move(*warning)}});
}

} // namespace kovrix::lsp
