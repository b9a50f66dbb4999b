#include "lsp/ipc_dispatch.h"

#include "core/base/text.h"
#include "core/refactor/plan.h"
#include "core/report/json.h"
#include "core/report/values.h"
#include "lsp/commands.h"
#include "lsp/custom_params.h"
#include "lsp/custom_results.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::lsp {

namespace {

using Json = nlohmann::json;

constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

Json error_object(int code, std::string_view message) {
  return Json{{"code", code}, {"message", std::string(message)}};
}

} // namespace

Json missing_param_error(std::string_view key) {
  return error_object(kInvalidParams, "missing " + std::string(key));
}

Json internal_error(std::string_view message) {
  return error_object(kInternalError, message);
}

namespace {

// ---- Named parameters ---------------------------------------------------------------------

// Params that are not an object hold no keys, so every named parameter is missing.
const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object())
    return nullptr;
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::optional<std::string> text_param(const Json& params, std::string_view key) {
  const Json* value = member(params, key);
  if (value == nullptr || !value->is_string())
    return std::nullopt;
  return value->get<std::string>();
}

// A whole number above zero held as a signed one (only a value built in code, never a parsed
// one: the parser keeps every number written without a sign unsigned).
bool is_positive_signed(const Json& value) {
  return value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() > 0;
}

// Only a whole number written without sign, fraction or exponent fits: "-0" (which the parser
// keeps as a signed zero), "4.0", "1e3" and integers past the u64 range arrive as other kinds.
std::optional<std::uint64_t> unsigned_param(const Json& params, std::string_view key) {
  const Json* value = member(params, key);
  if (value == nullptr || !(value->is_number_unsigned() || is_positive_signed(*value)))
    return std::nullopt;
  return value->get<std::uint64_t>();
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

IpcAnswer converted(ValueResult value) {
  if (!value)
    return std::unexpected(internal_error(value.error().message()));
  return std::move(*value);
}

// ---- Embedding endpoint -----------------------------------------------------------------------

bool is_decimal_octet(std::string_view text) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
    return false;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + (c - '0');
  }
  return value <= 255;
}

// 127.x.y.z in plain dotted decimal; other spellings (octal, hex, fewer parts) that some URL
// parsers also accept are refused rather than interpreted.
bool is_ipv4_loopback(std::string_view host) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dot = host.find('.');
    parts.push_back(host.substr(0, dot));
    if (dot == std::string_view::npos)
      break;
    host.remove_prefix(dot + 1);
  }
  if (parts.size() != 4)
    return false;
  for (const auto part : parts)
    if (!is_decimal_octet(part))
      return false;
  return parts[0] == "127";
}

// True for `http://` URLs whose host is a loopback address: 127.0.0.0/8, [::1] or localhost,
// with an optional port and path. The side channel is reachable by any local program of the
// user, so it must not be able to point the server's model requests at another machine.
bool is_loopback_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() ||
      core::text::ascii_lower(url.substr(0, kScheme.size())) != kScheme)
    return false;
  std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  for (const char c : authority)
    if (c == '@' || c == '\\' || c == '%' || static_cast<unsigned char>(c) <= ' ' ||
        static_cast<unsigned char>(c) >= 0x7f)
      return false;
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos)
      return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  if (!port.empty()) {
    if (port.front() != ':' || port.size() < 2 || port.size() > 6)
      return false;
    std::uint32_t number = 0;
    for (const char c : port.substr(1)) {
      if (c < '0' || c > '9')
        return false;
      number = number * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (number > 65535)
      return false;
  }
  return core::text::ascii_lower(host) == "localhost" || host == "[::1]" || is_ipv4_loopback(host);
}

// ---- Methods ----------------------------------------------------------------------------------

IpcAnswer refresh_report(const core::live::LiveApi& api) {
  const auto delta = api.rebuild();
  if (!delta)
    return std::unexpected(internal_error(delta.error().message()));
  return refresh_result_to_value(*delta);
}

IpcAnswer set_embedding_model(const Json& params, const core::live::LiveApi& api) {
  const auto provider_id = text_param(params, "provider_id");
  if (!provider_id)
    return std::unexpected(missing_param_error("provider_id"));
  const auto model_id = text_param(params, "model_id");
  if (!model_id)
    return std::unexpected(missing_param_error("model_id"));
  // Given only as a string; any other value counts as not given.
  const auto endpoint = text_param(params, "endpoint");
  if (endpoint && !is_loopback_http(*endpoint))
    return std::unexpected(
        error_object(kInvalidParams, "endpoint must be a loopback http URL (127.0.0.0/8, [::1] or "
                                     "localhost), got " +
                                         core::text::debug_quote(*endpoint)));
  auto provenance = api.set_embedding_model(*provider_id, *model_id, endpoint);
  if (!provenance)
    return std::unexpected(internal_error(provenance.error().message()));
  return core::report::provenance_to_value(*provenance);
}

} // namespace

IpcAnswer dispatch(std::string_view method, const Json& params, const core::live::LiveApi& api) {
  if (method == "report/get") {
    const auto report = api.report();
    return converted(core::report::report_to_value(*report));
  }
  if (method == "report/forFile") {
    const auto path = text_param(params, "path");
    if (!path)
      return std::unexpected(missing_param_error("path"));
    return converted(file_clusters_to_value(api.report_for_file(*path)));
  }
  if (method == "report/forRange") {
    const auto path = text_param(params, "path");
    if (!path)
      return std::unexpected(missing_param_error("path"));
    const auto start = unsigned_param(params, "start_byte");
    if (!start)
      return std::unexpected(missing_param_error("start_byte"));
    const auto end = unsigned_param(params, "end_byte");
    if (!end)
      return std::unexpected(missing_param_error("end_byte"));
    return converted(core::report::clusters_to_value(api.report_for_range(*path, *start, *end)));
  }
  if (method == "cluster/byId") {
    const auto id = text_param(params, "id");
    if (!id)
      return std::unexpected(missing_param_error("id"));
    auto cluster = api.cluster_by_id(*id);
    if (!cluster)
      return std::unexpected(internal_error(cluster.error().message()));
    return converted(core::report::cluster_to_value(*cluster));
  }
  if (method == "merge/plan") {
    const auto id = text_param(params, "id");
    if (!id)
      return std::unexpected(missing_param_error("id"));
    auto plan = api.merge_plan(*id);
    if (!plan)
      return std::unexpected(internal_error(plan.error().message()));
    return merge_plan_value(*plan);
  }
  if (method == "session/config")
    return converted(session_config_to_value(api.session_config()));
  if (method == "duplicates/findSimilar") {
    auto request = read_find_similar_request(params);
    if (!request)
      return std::unexpected(error_object(kInvalidParams, "invalid params: " + request.error()));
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
  return std::unexpected(error_object(kMethodNotFound, "method not found"));
}

} // namespace kovrix::lsp
