/*
 * Turns one side-channel method name into a call on the live API, and the outcome into a JSON
 * value or an error object. A branch of `dispatch` that needs params first reads them into a typed
 * request, so refused params return before the API is called. A failed API call becomes an
 * internal error with its own message, while a refusal keeps the code the reader chose. Nothing
 * here keeps state between requests.
 */
#include "lsp/ipc_dispatch.h"

#include "core/live/query/requests.h"
#include "core/refactor/plan.h"
#include "core/report/json.h"
#include "core/report/values.h"
#include "lsp/commands.h"
#include "lsp/custom_results.h"

#include <string>
#include <utility>

namespace kovrix::lsp {

namespace {

using Json = nlohmann::json;

constexpr int kMethodNotFound = -32601;
constexpr int kInternalError = -32603;

// Handed to each `read_*` call, so that params are judged and refused by the side channel's rules.
constexpr auto kRoute = core::live::RequestRoute::SideChannel;

Json error_object(int code, std::string_view message) {
  return Json{{"code", code}, {"message", std::string(message)}};
}

Json internal_error(std::string_view message) {
  return error_object(kInternalError, message);
}

// A query its params do not make, refused with the code and text of the shared reading.
Json refusal(const core::live::RequestError& error) {
  return error_object(error.code, error.message);
}

// ---- Result values --------------------------------------------------------------------------

// The plan as the side channel answers it: a plan without an edit has no `workspace_edit`
// member at all, rather than a null one.
Json merge_plan_value(const core::refactor::MergePlan& plan) {
  Json out = core::refactor::merge_plan_to_json(plan);
  if (!plan.workspace_edit)
    out.erase("workspace_edit");
  return out;
}

// For values whose conversion can itself fail, as with a path that is not UTF-8: the failure is
// answered as -32603 with its text. Taking `value` by copy or move lets the finished JSON be moved
// out.
IpcAnswer converted(ValueResult value) {
  if (!value)
    return std::unexpected(internal_error(value.error().message()));
  return std::move(*value);
}

// ---- Methods ----------------------------------------------------------------------------------

IpcAnswer refresh_report(const core::live::LiveApi& api) {
  const auto delta = api.rebuild();
  if (!delta)
    return std::unexpected(internal_error(delta.error().message()));
  return refresh_result_to_value(*delta);
}

IpcAnswer set_embedding_model(const Json& params, const core::live::LiveApi& api) {
  const auto request = read_set_model_query(params, kRoute);
  if (!request)
    return std::unexpected(refusal(request.error()));
  // Reached only after the query was read, so an endpoint off this machine has been refused by now
  // and the session's model is untouched.
  auto provenance =
      api.set_embedding_model(request->provider_id, request->model_id, request->endpoint);
  if (!provenance)
    return std::unexpected(internal_error(provenance.error().message()));
  return core::report::provenance_to_value(*provenance);
}

} // namespace

// The first matching name returns from its branch, so the last line is reached only by an unknown
// name. `report/get`, `session/config`, `embedding/listModels` and `kovrix.lsp.refreshReport`
// never look at `params`, so whatever is sent with them is ignored.
IpcAnswer dispatch(std::string_view method, const Json& params, const core::live::LiveApi& api) {
  if (method == "report/get") {
    const auto report = api.report();
    return converted(core::report::report_to_value(*report));
  }
  if (method == "report/forFile") {
    const auto request = read_path_query(params, kRoute);
    if (!request)
      return std::unexpected(refusal(request.error()));
    return converted(file_clusters_to_value(api.report_for_file(request->path)));
  }
  if (method == "report/forRange") {
    const auto request = read_range_query(params, kRoute);
    if (!request)
      return std::unexpected(refusal(request.error()));
    return converted(core::report::clusters_to_value(
        api.report_for_range(request->path, request->start_byte, request->end_byte)));
  }
  if (method == "cluster/byId") {
    const auto request = read_cluster_id_query(params, kRoute);
    if (!request)
      return std::unexpected(refusal(request.error()));
    auto cluster = api.cluster_by_id(request->id);
    if (!cluster)
      return std::unexpected(internal_error(cluster.error().message()));
    return converted(core::report::cluster_to_value(*cluster));
  }
  if (method == "merge/plan") {
    // The same reader serves `cluster/byId`, so a change to its params or refusals changes both
    // methods.
    const auto request = read_cluster_id_query(params, kRoute);
    if (!request)
      return std::unexpected(refusal(request.error()));
    auto plan = api.merge_plan(request->id);
    if (!plan)
      return std::unexpected(internal_error(plan.error().message()));
    return merge_plan_value(*plan);
  }
  if (method == "session/config")
    return converted(session_config_to_value(api.session_config()));
  if (method == "duplicates/findSimilar") {
    const auto request = read_find_similar_query(params, kRoute);
    if (!request)
      return std::unexpected(refusal(request.error()));
    auto found = api.find_similar(*request);
    if (!found)
      return std::unexpected(internal_error(found.error().message()));
    return converted(find_similar_result_to_value(*found));
  }
  if (method == "embedding/listModels")
    return embedding_models_to_value(api.list_embedding_models());
  if (method == "embedding/setModel")
    return set_embedding_model(params, api);
  if (method == "kovrix.lsp.refreshReport")
    return refresh_report(api);
  // Both sides of `IpcAnswer` are JSON: without `std::unexpected` this error object would count as
  // a successful result.
  return std::unexpected(error_object(kMethodNotFound, "method not found"));
}

} // namespace kovrix::lsp
