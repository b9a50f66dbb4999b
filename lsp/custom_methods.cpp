/*
 * Serves the editor's `kovrix/...` requests from the live analysis. Registration wraps a handler
 * coroutine in an adapter, which refuses a message without `params` and, for requests that take a
 * record, reads that JSON into a typed query before the handler runs. Handlers that need the live
 * facade call it inside `run_blocking` and are suspended until the worker's result comes back. A
 * failure of the live service then becomes a request error through `custom_error`, while a report
 * value that cannot be written becomes a successful null answer. No state is kept here between
 * requests.
 */
#include "lsp/custom_methods.h"

#include "core/base/log.h"
#include "core/live/api.h"
#include "core/live/query/requests.h"
#include "core/render/text.h"
#include "core/report/values.h"
#include "lsp/backend.h"
#include "lsp/client_report.h"
#include "lsp/custom_results.h"
#include "lsp/observability.h"
#include "lsp/service.h"
#include "lsp/virtual_documents.h"
#include "lsp/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace kovrix::lsp {

namespace {

using Json = nlohmann::json;
using Params = std::optional<Json>;
using core::live::ClusterIdParams;
using core::live::PathParams;
using core::live::RangeParams;
using core::live::ReportDeltaParams;
using core::live::RequestRoute;
using core::live::SetModelParams;
using core::live::VirtualDocumentParams;

/// The refusal of a request whose message has no `params` member.
constexpr std::string_view kMissingParams = "Missing params field";

constexpr std::string_view kCustomMethodsLogTarget = "kovrix_lsp::custom_methods";

// Leaves `data` absent; `virtual_document` fills it in afterwards for its own refusal.
ResponseError invalid_params(std::string message) {
  return ResponseError{rpc_error::kInvalidParams, std::move(message), std::nullopt};
}

// Replaces the elements in place, so order and count stay as given. The list is taken by value: a
// caller that moves its list in avoids a copy of it.
std::vector<core::report::ReportCluster>
trimmed(std::vector<core::report::ReportCluster> clusters) {
  for (auto& cluster : clusters)
    cluster = trim_cluster_for_client(std::move(cluster));
  return clusters;
}

// The JSON is made on the worker together with the cluster count. The count comes from the report
// and not from the JSON, so the log line still has it when the report could not be written and the
// answer is null.
asio::awaitable<HandlerResult> report_get(const Backend& backend) {
  backend.observability().count_request("kovrix/reportGet");
  const auto started = std::chrono::steady_clock::now();
  // The phase spans the wait for the session's lock, the freshness step, the copy and the
  // writing of the answer.
  const PhaseGuard phase = backend.observability().begin_phase(AnalysisPhase::ReportRendering);
  const core::live::LiveApi& api = backend.live_api();
  // What leaves the worker: the report handle is local to the closure, so the count has to travel
  // beside the value.
  struct Rendered {
    std::size_t clusters = 0;
    Json value;
  };
  Rendered rendered = co_await run_blocking(backend.workers(), [&api] {
    const auto report = api.report();
    return Rendered{report->clusters.size(),
                    value_or_null(core::report::report_to_value(report_copy_for_client(*report)))};
  });
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  // Milliseconds are truncated, so 12.9 ms is logged as 12. The clamp at zero guards the cast to
  // unsigned: a count of -1 would otherwise become 18446744073709551615.
  core::log::info(
      kCustomMethodsLogTarget, "kovrix/reportGet handler complete",
      {{"handler", "kovrix/reportGet"},
       {"clusters", rendered.clusters},
       {"elapsed_ms", static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0))}});
  co_return std::move(rendered.value);
}

// Without `since_generation` the delta starts one generation back: at generation 7 it is asked
// since 6, at 1 since 0. That default costs a second trip to the worker, as the generation must be
// read under the session's lock first.
asio::awaitable<HandlerResult> report_delta(const Backend& backend, ReportDeltaParams params) {
  const core::live::LiveApi& api = backend.live_api();
  std::uint64_t since = 0;
  if (params.since_generation) {
    since = *params.since_generation;
  } else {
    // The lock is let go before the delta takes it again: a change installed in between is
    // part of the answer.
    const core::live::SessionHandle& cell = api.session();
    since = co_await run_blocking(backend.workers(), [&cell] {
      std::lock_guard lock(cell->mutex);
      // Generation 0 stays 0: the counter is unsigned, so taking one away would wrap round to the
      // largest value.
      const std::uint64_t generation = cell->session.generation();
      return generation == 0 ? generation : generation - 1;
    });
  }
  // No delta and a delta that cannot be written give the same null; neither is an error to the
  // editor.
  co_return co_await run_blocking(backend.workers(), [&api, since] {
    const auto delta = api.report_delta(since);
    return delta ? value_or_null(delta_to_value(*delta)) : Json(nullptr);
  });
}

// Answers an object with the path, the clusters and the total. Null stands for an answer that
// could not be written, such as one with a path that is not UTF-8.
asio::awaitable<HandlerResult> report_for_file(const Backend& backend, PathParams params) {
  const core::live::LiveApi& api = backend.live_api();
  // The closure borrows `params` from this coroutine's frame, so the frame has to stay alive until
  // the worker is done with it. The same holds for the other handlers that capture by reference.
  co_return co_await run_blocking(backend.workers(), [&api, &params] {
    auto found = api.report_for_file(params.path);
    // The total stays the one counted over the untrimmed clusters.
    found.clusters = trimmed(std::move(found.clusters));
    return value_or_null(file_clusters_to_value(found));
  });
}

// Answers the clusters alone, without the path and total that `report_for_file` puts around them.
asio::awaitable<HandlerResult> report_for_range(const Backend& backend, RangeParams params) {
  const core::live::LiveApi& api = backend.live_api();
  co_return co_await run_blocking(backend.workers(), [&api, &params] {
    const auto found =
        trimmed(api.report_for_range(params.path, params.start_byte, params.end_byte));
    return value_or_null(core::report::clusters_to_value(found));
  });
}

// The cluster is not trimmed here, so this request gives what the trimmed lists leave out. A
// failed lookup is an error, but a cluster that was found and cannot be written is null.
asio::awaitable<HandlerResult> cluster_by_id(const Backend& backend, ClusterIdParams params) {
  const core::live::LiveApi& api = backend.live_api();
  auto cluster = co_await run_blocking(backend.workers(),
                                       [&api, &params] { return api.cluster_by_id(params.id); });
  if (!cluster)
    co_return std::unexpected(custom_error(cluster.error()));
  co_return value_or_null(core::report::cluster_to_value(*cluster));
}

// The clusters go out as the facade returned them, with no trimming in this handler.
asio::awaitable<HandlerResult> duplicates_find_similar(const Backend& backend,
                                                       core::live::FindSimilarRequest request) {
  const core::live::LiveApi& api = backend.live_api();
  auto result = co_await run_blocking(backend.workers(),
                                      [&api, &request] { return api.find_similar(request); });
  if (!result)
    co_return std::unexpected(custom_error(result.error()));
  co_return value_or_null(find_similar_result_to_value(*result));
}

// The listing has no failure result: whether a model can be reached is told by its `reachable`
// flag, not by an error of the request.
asio::awaitable<HandlerResult> embedding_list_models(const Backend& backend) {
  const core::live::LiveApi& api = backend.live_api();
  const auto models =
      co_await run_blocking(backend.workers(), [&api] { return api.list_embedding_models(); });
  co_return embedding_models_to_value(models);
}

// A null answer means that the switch was accepted, not that the report was already made with the
// new model.
asio::awaitable<HandlerResult> embedding_set_model(const Backend& backend, SetModelParams params) {
  const core::live::LiveApi& api = backend.live_api();
  // A success only queues the refresh with the new model; its progress reaches the editor as
  // notifications, never in this answer.
  auto switched = co_await run_blocking(backend.workers(), [&api, &params] {
    return api.set_embedding_model(params.provider_id, params.model_id, params.endpoint);
  });
  if (!switched)
    co_return std::unexpected(custom_error(switched.error()));
  co_return Json(nullptr);
}

// One path that is not UTF-8 turns the whole answer into null, not just its own key.
asio::awaitable<HandlerResult> session_config(const Backend& backend) {
  const core::live::LiveApi& api = backend.live_api();
  const auto config =
      co_await run_blocking(backend.workers(), [&api] { return api.session_config(); });
  co_return value_or_null(session_config_to_value(config));
}

// Shares `schema_doc_text` with the schema page of `virtual_document`, so both read the text the
// same way.
asio::awaitable<HandlerResult> report_schema_doc(const Backend& backend) {
  co_return Json(co_await schema_doc_text(backend));
}

// Makes no trip to a worker: the read-out comes from the observability object and not from the
// live facade.
asio::awaitable<HandlerResult> cpu_report(const Backend& backend) {
  // Counted first, so the read-out already includes this request.
  backend.observability().count_request("kovrix/cpuReport");
  co_return cpu_report_to_value(backend.observability().snapshot());
}

// Answers one string whatever the kind of page. The URI is parsed first, so an unsupported one is
// refused before the facade is asked.
asio::awaitable<HandlerResult> virtual_document(const Backend& backend,
                                                VirtualDocumentParams params) {
  const auto uri = parse_virtual_uri(params.uri);
  if (!uri) {
    std::string message = unsupported_uri_message(params.uri);
    // Passed by copy, as the text is needed again for `data`; only that last use may move it.
    ResponseError error = invalid_params(message);
    error.data = Json(std::move(message));
    co_return std::unexpected(std::move(error));
  }
  const core::live::LiveApi& api = backend.live_api();
  // Schema and report answer from inside the switch. Only a cluster leaves it, because its lookup
  // can fail and needs the error path below.
  switch (uri->kind) {
  case VirtualUri::Kind::Schema:
    co_return Json(co_await schema_doc_text(backend));
  case VirtualUri::Kind::Report:
    // The whole report, untrimmed.
    co_return Json(co_await run_blocking(
        backend.workers(), [&api] { return core::render::render_text(*api.report()); }));
  case VirtualUri::Kind::Cluster:
    break;
  }
  // The page reads the occurrence files: composed on the worker too, after the lock is let go.
  const std::filesystem::path& root = backend.root();
  // The return type is spelled out because the closure returns an error in one place and a string
  // in the other, which cannot be deduced as one type.
  auto page = co_await run_blocking(backend.workers(),
                                    [&api, &root, &uri]() -> core::live::LiveResult<std::string> {
                                      auto cluster = api.cluster_by_id(uri->cluster_id);
                                      if (!cluster)
                                        return std::unexpected(std::move(cluster.error()));
                                      return render_cluster_page(*cluster, root);
                                    });
  if (!page)
    co_return std::unexpected(custom_error(page.error()));
  co_return Json(std::move(*page));
}

/// A request without a parameter record: any `params` value, ignored, but one must be there.
template <typename Handle>
RequestHandler without_record(const Backend& backend, Handle handle) {
  // The coroutine reads `backend` and `handle` through the closure object, so the stored handler
  // must stay alive while one of its requests is running.
  return [&backend, handle](Params params) -> asio::awaitable<HandlerResult> {
    if (!params)
      co_return std::unexpected(invalid_params(std::string(kMissingParams)));
    co_return co_await handle(backend);
  };
}

/// A request whose `params` make a query first (`read`, the query's reading shared with the side
/// channel); the handler runs only on a query.
template <typename Read, typename Handle>
RequestHandler with_record(const Backend& backend, Read read, Handle handle) {
  return [&backend, read, handle](Params params) -> asio::awaitable<HandlerResult> {
    if (!params)
      co_return std::unexpected(invalid_params(std::string(kMissingParams)));
    auto query = read(*params);
    if (!query) {
      // The code is the reader's own choice and is passed on as it is, not fixed to invalid
      // params.
      auto& refused = query.error();
      co_return std::unexpected(
          ResponseError{refused.code, std::move(refused.message), std::nullopt});
    }
    // The query is moved into the handler's by-value parameter, so the handler owns it across its
    // own suspensions.
    co_return co_await handle(backend, std::move(*query));
  };
}

/// The editor's reading of a query the side channel also answers.
template <typename T>
auto from_editor(core::live::RequestResult<T> (*read)(const Json&, RequestRoute)) {
  // Fixes the route, so that a reader with two arguments fits `with_record`, which passes only the
  // `params` value.
  return [read](const Json& params) { return read(params, RequestRoute::Editor); };
}

} // namespace

// The text is copied out, not moved, because `data` is written whole afterwards and must still
// hold it.
ResponseError custom_error(const core::live::LiveError& error) {
  auto data = error.error_data();
  std::string message = data.message;
  return ResponseError{rpc_error::kInternalError, std::move(message),
                       core::live::error_data_to_value(data)};
}

// The closure returns a copy of the text: the report handle is a temporary inside it, so no
// reference to the text may leave the worker.
asio::awaitable<std::string> schema_doc_text(const Backend& backend) {
  const core::live::LiveApi& api = backend.live_api();
  co_return co_await run_blocking(backend.workers(), [&api] { return api.report()->schema_doc; });
}

// The stored handlers keep a reference to `backend`, which must outlive them. `kovrix/reportGet`
// and `kovrix/cpuReport` are spelled again in their handlers for counting, so a rename has to
// change both places.
void register_custom_methods(Service& service, Backend& backend) {
  service.on_request("kovrix/reportGet", without_record(backend, report_get));
  service.on_request("kovrix/reportDelta",
                     with_record(backend, core::live::read_report_delta_query, report_delta));
  service.on_request(
      "kovrix/reportForFile",
      with_record(backend, from_editor(core::live::read_path_query), report_for_file));
  service.on_request(
      "kovrix/reportForRange",
      with_record(backend, from_editor(core::live::read_range_query), report_for_range));
  service.on_request(
      "kovrix/clusterById",
      with_record(backend, from_editor(core::live::read_cluster_id_query), cluster_by_id));
  service.on_request("kovrix/duplicatesFindSimilar",
                     with_record(backend, from_editor(core::live::read_find_similar_query),
                                 duplicates_find_similar));
  service.on_request("kovrix/embeddingListModels", without_record(backend, embedding_list_models));
  service.on_request(
      "kovrix/embeddingSetModel",
      with_record(backend, from_editor(core::live::read_set_model_query), embedding_set_model));
  service.on_request("kovrix/sessionConfig", without_record(backend, session_config));
  service.on_request("kovrix/reportSchemaDoc", without_record(backend, report_schema_doc));
  service.on_request("kovrix/cpuReport", without_record(backend, cpu_report));
  service.on_request(
      "kovrix/virtualDocument",
      with_record(backend, core::live::read_virtual_document_query, virtual_document));
}

} // namespace kovrix::lsp
