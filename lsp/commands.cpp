#include "lsp/commands.h"

#include "core/live/api.h"
#include "core/live/embedding/models.h"
#include "core/live/scheduler.h"
#include "core/live/session_config.h"
#include "core/render/html.h"
#include "core/report/values.h"
#include "lsp/backend.h"
#include "lsp/capabilities.h"
#include "lsp/client_report.h"
#include "lsp/custom_results.h"
#include "lsp/diagnostics.h"
#include "lsp/notifications.h"
#include "lsp/protocol.h"
#include "lsp/service.h"
#include "lsp/worker_pool.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace kovrix::lsp {

namespace {

// A name must also stand in kAdvertisedCommands, or execute_command refuses it before comparing it
// with these constants.
constexpr std::string_view kRefreshReport = "kovrix.lsp.refreshReport";
constexpr std::string_view kOpenCluster = "kovrix.lsp.openCluster";
constexpr std::string_view kOpenReport = "kovrix.lsp.openReport";
constexpr std::string_view kRenderHtmlReport = "kovrix.lsp.renderHtmlReport";
constexpr std::string_view kReportJson = "kovrix.lsp.reportJson";
constexpr std::string_view kPickEmbeddingModel = "kovrix.lsp.pickEmbeddingModel";
constexpr std::string_view kToggleIncremental = "kovrix.lsp.toggleIncremental";

constexpr std::string_view kClusterIdRequired = "kovrix.lsp.openCluster requires a cluster id";
constexpr std::string_view kInvalidUri = "command produced an invalid kovrix URI";

} // namespace

ResponseError command_error(const core::live::LiveError& error) {
  return {rpc_error::kInternalError, error.message(),
          core::live::error_data_to_value(error.error_data())};
}

// The text goes out twice, as the message and as the error's data.
ResponseError command_invalid_params(std::string_view text) {
  return {rpc_error::kInvalidParams, std::string(text), nlohmann::json(text)};
}

ResponseError command_json_error(const core::report::ReportWriteError& error) {
  return {rpc_error::kInternalError, error.message(), std::nullopt};
}

static bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_uri(std::string_view text) {
  const auto colon = text.find(':');
  // Empty text has no colon and returns here, because text[0] is read only once a character is
  // known to precede the colon.
  if (colon == 0 || colon == std::string_view::npos || !is_alpha(text[0]))
    return false;
  for (const char c : text.substr(0, colon))
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return false;
  // What an editor may be handed: no space, control, non-ASCII or stray '%' that it would have
  // to guess about, and at most one fragment. Brackets belong to IP hosts, which ours never are.
  constexpr std::string_view kAllowed = "-._~:/?#@!$&'()*+,;=";
  bool fragment = false;
  for (std::size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" at the very end passes, while for a final "%4"
      // i + 2 equals the size and the URI is refused.
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2]))
        return false;
      // Steps over the two digits; the loop's own increment then moves past the last one.
      i += 2;
    } else if (c == '#') {
      if (fragment)
        return false;
      fragment = true;
    } else if (!is_alpha(c) && !(c >= '0' && c <= '9') &&
               kAllowed.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// `command` is a view read after the editor has answered, so its text must live that long.
// execute_command passes its own `name`, which stays in the frame awaiting this call.
asio::awaitable<HandlerResult> show_virtual_document(const Backend& backend,
                                                     std::string_view command, std::string uri) {
  if (!is_uri(uri))
    co_return std::unexpected(command_invalid_params(kInvalidUri));
  const ShowDocumentParams params{
      .uri = uri, .external = false, .take_focus = true, .selection = std::nullopt};
  const ClientAnswer answer =
      co_await backend.client()->request("window/showDocument", request_show_document(params));
  if (!answer)
    co_return std::unexpected(answer.error());
  // An answer that is no object gets end() here, and the is_object test below refuses it before
  // `success` is dereferenced.
  const auto success = answer->is_object() ? answer->find("success") : answer->end();
  if (!answer->is_object() || success == answer->end() || !success->is_boolean())
    co_return std::unexpected(ResponseError{
        rpc_error::kInternalError, "the answer to window/showDocument is not a ShowDocumentResult",
        std::nullopt});
  // An editor that answers success false still gives a result, with `shown` false; only a failed
  // request or a malformed answer is an error.
  co_return nlohmann::json{
      {"command", command}, {"shown", success->get<bool>()}, {"uri", std::move(uri)}};
}

// Sends counts, not the clusters: two added, none removed and one updated give 2, 0 and 1.
// `generation` is the one the delta leads to.
nlohmann::json refresh_result_to_value(const core::pipeline::ReportDelta& delta) {
  return {{"clustersAdded", delta.clusters_added.size()},
          {"clustersRemoved", delta.clusters_removed.size()},
          {"clustersUpdated", delta.clusters_updated.size()},
          {"command", kRefreshReport},
          {"generation", delta.to_generation}};
}

static asio::awaitable<HandlerResult> refresh_report(const Backend& backend) {
  const core::live::LiveApi& api = backend.live_api();
  // A full analysis under the session lock: on a worker thread, so other messages go on.
  const auto delta = co_await run_blocking(backend.workers(), [&api] { return api.rebuild(); });
  if (!delta)
    co_return std::unexpected(command_error(delta.error()));
  // Comes after the error check, so a failed rebuild sends no delta, and before the return, so the
  // notification is issued ahead of the command's result.
  notify_report_delta(*backend.client(), *delta);
  co_return refresh_result_to_value(*delta);
}

static asio::awaitable<HandlerResult> render_html_report(const Backend& backend) {
  const core::live::LiveApi& api = backend.live_api();
  const std::filesystem::path& root = backend.root();
  // The read may re-analyse, and the cards read source files.
  std::string page = co_await run_blocking(backend.workers(), [&api, &root] {
    // Fetching and rendering share one job, and the local `report` is held until the page is
    // complete.
    const auto report = api.report();
    return core::render::render_html(*report, root, /*split_by_language=*/false);
  });
  // The result is the page itself as a JSON string, not an object with a `command` member.
  co_return nlohmann::json(std::move(page));
}

static asio::awaitable<HandlerResult> report_json(const Backend& backend) {
  const core::live::LiveApi& api = backend.live_api();
  const auto report = co_await run_blocking(backend.workers(), [&api] { return api.report(); });
  const core::report::Report copy = report_copy_for_client(*report);
  std::string text;
  text.reserve(128);
  if (auto written = core::report::report_to_json(text, copy); !written)
    co_return std::unexpected(command_json_error(written.error()));
  // The report travels as JSON text inside a JSON string, so the client has to parse that string
  // once more.
  co_return nlohmann::json(std::move(text));
}

static asio::awaitable<HandlerResult> pick_embedding_model(const Backend& backend) {
  const core::live::LiveApi& api = backend.live_api();
  // No session lock, but an HTTP exchange with the model server.
  const auto models =
      co_await run_blocking(backend.workers(), [&api] { return api.list_embedding_models(); });
  co_return nlohmann::json{{"command", kPickEmbeddingModel},
                           {"models", embedding_models_to_value(models)}};
}

static asio::awaitable<HandlerResult> toggle_incremental(const Backend& backend) {
  const core::live::SessionHandle& cell = backend.live_api().session();
  const bool incremental = co_await run_blocking(backend.workers(), [&cell] {
    // Locked on the worker, so waiting for a busy session does not hold up the coroutine's thread.
    // The flip and the read-back share the lock: of two toggles starting from false, the first
    // answers true and the second false.
    std::lock_guard lock(cell->mutex);
    core::live::LiveSession& session = cell->session;
    session.set_incremental(!session.incremental());
    // The session may have no pipeline; then only its own flag changes.
    if (core::pipeline::PipelineSession* pipeline = session.pipeline())
      pipeline->set_incremental(session.incremental());
    return core::live::config_snapshot(session).incremental;
  });
  co_return nlohmann::json{{"command", kToggleIncremental}, {"incremental", incremental}};
}

static ResponseError method_not_found() {
  return {rpc_error::kMethodNotFound, "Method not found", std::nullopt};
}

// `name` and `arguments` are taken by value so that they live in the coroutine frame across every
// suspension; `id` below points into `arguments`.
asio::awaitable<HandlerResult> execute_command(const Backend& backend, std::string name,
                                               nlohmann::json arguments) {
  // Exact names only: case matters, and the client-side commands of code lenses are not ours.
  if (std::find(kAdvertisedCommands.begin(), kAdvertisedCommands.end(), name) ==
      kAdvertisedCommands.end())
    co_return std::unexpected(method_not_found());
  if (name == kRefreshReport)
    co_return co_await refresh_report(backend);
  if (name == kOpenCluster) {
    const nlohmann::json* id =
        arguments.is_array() && !arguments.empty() ? &arguments.front() : nullptr;
    // The type is tested before get_ref, which throws on a mismatch. A slash is refused so that
    // the id stays a single path segment; other unfit characters, such as a space, are caught
    // later by is_uri. Further arguments are ignored.
    if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        id->get_ref<const std::string&>().find('/') != std::string::npos)
      co_return std::unexpected(command_invalid_params(kClusterIdRequired));
    co_return co_await show_virtual_document(backend, name,
                                             "kovrix://cluster/" + id->get<std::string>());
  }
  if (name == kOpenReport)
    co_return co_await show_virtual_document(backend, name, "kovrix://report");
  if (name == kRenderHtmlReport)
    co_return co_await render_html_report(backend);
  if (name == kReportJson)
    co_return co_await report_json(backend);
  if (name == kPickEmbeddingModel)
    co_return co_await pick_embedding_model(backend);
  if (name == kToggleIncremental)
    co_return co_await toggle_incremental(backend);
  // Reached by an advertised name that has no branch above; without it the coroutine would end
  // without a value, which is undefined behaviour.
  co_return std::unexpected(method_not_found());
}

void register_commands(Service& service, Backend& backend) {
  // A coroutine lambda reads its captures from the closure object, so the registered handler must
  // outlast the calls it has started, as must `backend`.
  service.on_request(
      "workspace/executeCommand",
      [&backend](std::optional<nlohmann::json> params) -> asio::awaitable<HandlerResult> {
        auto decoded = decode_execute_command_params(std::move(params));
        if (!decoded)
          co_return std::unexpected(ResponseError{rpc_error::kInvalidParams,
                                                  "invalid ExecuteCommandParams", std::nullopt});
        co_return co_await execute_command(backend, std::move(decoded->command),
                                           std::move(decoded->arguments));
      });
}

} // namespace kovrix::lsp
