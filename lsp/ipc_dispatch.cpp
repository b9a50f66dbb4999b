#include "lsp/ipc_dispatch.h"

#include "core/refactor/plan.h"
#include "core/report/json.h"
#include "core/report/values.h"
#include "core/text.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kovrix::lsp {

namespace {

using Json = nlohmann::json;
using core::report::ReportWriteError;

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

// ---- Find-similar request decoding ----------------------------------------------------------
// The record rules the editor's custom requests use: an object by key (keys visited in byte
// order, unknown ones skipped, the first failure wins) or an array by position.

using Decoded = std::expected<void, std::string>;

std::string float_text(double value) {
  std::string out = core::text::display_f64(value);
  if (std::isfinite(value) && out.find('.') == std::string::npos)
    out += ".0";
  return out;
}

// How a value found is named in a decoding error.
std::string describe(const Json& value) {
  switch (value.type()) {
  case Json::value_t::null:
  case Json::value_t::discarded:
    return "unit value";
  case Json::value_t::boolean:
    return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
  case Json::value_t::number_integer: {
    const auto number = value.get<std::int64_t>();
    // A parsed signed zero was written "-0", which reads as the float -0.0.
    if (number == 0)
      return "floating point `-0.0`";
    return "integer `" + std::to_string(number) + "`";
  }
  case Json::value_t::number_unsigned:
    return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
  case Json::value_t::number_float:
    return "floating point `" + float_text(value.get<double>()) + "`";
  case Json::value_t::string:
    return "string " + core::text::debug_quote(value.get_ref<const std::string&>());
  case Json::value_t::array:
  case Json::value_t::binary:
    return "sequence";
  case Json::value_t::object:
    return "map";
  }
  return "unit value";
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

Decoded read_string(const Json& value, std::string_view expected, std::string& out) {
  if (!value.is_string())
    return std::unexpected(invalid_type(value, expected));
  out = value.get<std::string>();
  return {};
}

Decoded read_size(const Json& value, std::uint64_t& out) {
  if (value.is_number_unsigned() || is_positive_signed(value)) {
    out = value.get<std::uint64_t>();
    return {};
  }
  if (value.is_number_integer() && value.get<std::int64_t>() < 0)
    return std::unexpected("invalid value: integer `" + std::to_string(value.get<std::int64_t>()) +
                           "`, expected usize");
  return std::unexpected(invalid_type(value, "usize"));
}

// One field of a record: its key, whether it must be given, and how its value is read.
struct FieldReader {
  std::string_view key;
  bool required;
  std::function<Decoded(const Json&)> read;
};

std::string element_count(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Decodes the members of `object` (minus `skip`) into `fields`.
Decoded read_by_key(const Json& object, std::span<const FieldReader> fields,
                    std::string_view skip = {}) {
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : object.items()) {
    if (!skip.empty() && key == skip)
      continue;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key)
        continue;
      seen[i] = true;
      if (value.is_null() && !fields[i].required)
        break;
      if (auto read = fields[i].read(value); !read)
        return read;
      break;
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i])
      return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
  return {};
}

// Decodes `elements` positionally; `short_text` names what fewer elements were expected to
// be, `long_text` what more are refused with.
Decoded read_by_position(std::span<const Json> elements, std::span<const FieldReader> fields,
                         const std::string& short_text, const std::string& long_text) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i >= elements.size())
      return std::unexpected("invalid length " + std::to_string(elements.size()) + ", expected " +
                             short_text);
    if (elements[i].is_null() && !fields[i].required)
      continue;
    if (auto read = fields[i].read(elements[i]); !read)
      return read;
  }
  if (elements.size() > fields.size())
    return std::unexpected("invalid length " + std::to_string(elements.size()) + ", expected " +
                           long_text);
  return {};
}

std::expected<std::variant<core::live::OpenRangeInput, core::live::SnippetInput>, std::string>
read_find_similar_input(const Json& value) {
  if (!value.is_object() && !value.is_array())
    return std::unexpected(invalid_type(value, "internally tagged enum FindSimilarInput"));
  const Json* tag = nullptr;
  if (value.is_object()) {
    if (const auto it = value.find("kind"); it != value.end())
      tag = &*it;
  } else if (!value.empty()) {
    tag = &value[0];
  }
  if (tag == nullptr)
    return std::unexpected(std::string("missing field `kind`"));
  if (!tag->is_string())
    return std::unexpected(invalid_type(*tag, "variant identifier"));
  const auto& name = tag->get_ref<const std::string&>();

  std::vector<Json> rest;
  if (value.is_array())
    rest.assign(value.begin() + 1, value.end());
  const auto decode = [&](std::span<const FieldReader> fields,
                          std::string_view variant) -> Decoded {
    if (value.is_object())
      return read_by_key(value, fields, "kind");
    return read_by_position(rest, fields,
                            "struct variant FindSimilarInput::" + std::string(variant) + " with " +
                                element_count(fields.size()),
                            std::to_string(fields.size()) + " elements in sequence");
  };

  if (name == "open_range") {
    core::live::OpenRangeInput input;
    const FieldReader fields[] = {
        {"path", true, [&](const Json& v) { return read_string(v, "path string", input.path); }},
        {"start_byte", true, [&](const Json& v) { return read_size(v, input.start_byte); }},
        {"end_byte", true, [&](const Json& v) { return read_size(v, input.end_byte); }},
    };
    if (auto read = decode(fields, "OpenRange"); !read)
      return std::unexpected(std::move(read.error()));
    return input;
  }
  if (name == "snippet") {
    core::live::SnippetInput input;
    const FieldReader fields[] = {
        {"snippet", true, [&](const Json& v) { return read_string(v, "a string", input.snippet); }},
        {"language", true,
         [&](const Json& v) { return read_string(v, "a string", input.language); }},
    };
    if (auto read = decode(fields, "Snippet"); !read)
      return std::unexpected(std::move(read.error()));
    return input;
  }
  return std::unexpected("unknown variant `" + name + "`, expected `open_range` or `snippet`");
}

std::expected<core::live::FindSimilarRequest, std::string>
read_find_similar_request(const Json& params) {
  core::live::FindSimilarRequest request;
  const FieldReader fields[] = {
      {"input", true,
       [&](const Json& v) -> Decoded {
         auto input = read_find_similar_input(v);
         if (!input)
           return std::unexpected(std::move(input.error()));
         request.input = std::move(*input);
         return {};
       }},
      {"max_results", false,
       [&](const Json& v) -> Decoded {
         std::uint64_t limit = 0;
         if (auto read = read_size(v, limit); !read)
           return read;
         request.max_results = limit;
         return {};
       }},
  };
  Decoded read;
  if (params.is_object()) {
    read = read_by_key(params, fields);
  } else if (params.is_array()) {
    const std::vector<Json> elements(params.begin(), params.end());
    read = read_by_position(elements, fields, "struct FindSimilarRequest with 2 elements",
                            "fewer elements in array");
  } else {
    read = std::unexpected(invalid_type(params, "struct FindSimilarRequest"));
  }
  if (!read)
    return std::unexpected(std::move(read.error()));
  return request;
}

// ---- Result values --------------------------------------------------------------------------

using ValueResult = std::expected<Json, ReportWriteError>;

Json number_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

ValueResult path_value(const std::filesystem::path& path) {
  if (!core::text::is_valid_utf8(path.native()))
    return std::unexpected(ReportWriteError{path});
  return Json(path.native());
}

ValueResult metrics_value(const core::report::RepoMetrics& metrics) {
  Json per_file = Json::array();
  for (const auto& file : metrics.per_file) {
    auto path = path_value(file.path);
    if (!path)
      return std::unexpected(path.error());
    per_file.push_back(Json{{"analysed_loc", file.analysed_loc},
                            {"duplicated_loc", file.duplicated_loc},
                            {"duplication_percent", number_or_null(file.duplication_percent)},
                            {"path", std::move(*path)}});
  }
  Json threshold = Json::object();
  threshold["breached"] = metrics.threshold.breached;
  threshold["percent"] = number_or_null(metrics.threshold.percent);
  threshold["source"] = core::report::threshold_source_text(metrics.threshold.source);
  Json out = Json::object();
  out["analysed_loc"] = metrics.analysed_loc;
  out["clusters_total"] = metrics.clusters_total;
  out["duplicated_files"] = metrics.duplicated_files;
  out["duplicated_loc"] = metrics.duplicated_loc;
  out["duplication_percent"] = number_or_null(metrics.duplication_percent);
  out["per_file"] = std::move(per_file);
  out["threshold"] = std::move(threshold);
  return out;
}

// The whole report, nothing cut: every occurrence of every cluster and the schema text.
ValueResult report_value(const core::report::Report& report) {
  auto metrics = metrics_value(report.metrics);
  if (!metrics)
    return std::unexpected(metrics.error());
  Json out = Json::object();
  core::report::put_action_hints(out, report.action_hints);
  if (auto hints = core::report::put_boilerplate_hints(out, report.boilerplate_hints); !hints)
    return std::unexpected(hints.error());
  out["cache_stats"] =
      Json{{"hits", report.cache_stats.hits}, {"misses", report.cache_stats.misses}};
  if (auto clusters = core::report::put_clusters(out, report.clusters); !clusters)
    return std::unexpected(clusters.error());
  out["clusters_hidden"] = report.clusters_hidden;
  core::report::put_embedding_provenance(out, report.embedding_provenance);
  out["files_analysed"] = report.files_analysed;
  out["metrics"] = std::move(*metrics);
  out["min_nodes"] = report.min_nodes;
  out["schema_doc"] = report.schema_doc;
  out["tool_version"] = report.tool_version;
  return out;
}

ValueResult file_clusters_value(const core::live::FileClusters& found) {
  Json out = Json::object();
  if (auto clusters = core::report::put_clusters(out, found.clusters); !clusters)
    return std::unexpected(clusters.error());
  out["path"] = found.path;
  out["total_occurrences"] = found.total_occurrences;
  return out;
}

ValueResult find_similar_value(const core::live::FindSimilarResult& found) {
  Json out = Json::object();
  out["below_min_nodes"] = found.below_min_nodes;
  if (auto clusters = core::report::put_clusters(out, found.clusters); !clusters)
    return std::unexpected(clusters.error());
  out["total_occurrences"] = found.total_occurrences;
  return out;
}

ValueResult session_config_value(const core::live::SessionConfig& config) {
  auto root = path_value(config.workspace_root);
  if (!root)
    return std::unexpected(root.error());
  auto cache_root = path_value(config.cache_root);
  if (!cache_root)
    return std::unexpected(cache_root.error());
  Json exclusion = nullptr;
  if (config.exclusion_config_path) {
    auto path = path_value(*config.exclusion_config_path);
    if (!path)
      return std::unexpected(path.error());
    exclusion = std::move(*path);
  }
  Json out = Json::object();
  out["cache_root"] = std::move(*cache_root);
  core::report::put_embedding_provenance(out, config.embedding_provenance);
  out["exclusion_config_path"] = std::move(exclusion);
  out["incremental"] = config.incremental;
  core::report::put_string_list(out, "languages", config.languages);
  out["min_nodes"] = config.min_nodes;
  out["workspace_root"] = std::move(*root);
  return out;
}

Json embedding_models_value(const std::vector<core::live::EmbeddingModelInfo>& models) {
  Json out = Json::array();
  for (const auto& model : models) {
    Json object = Json::object();
    object["dimensions"] = model.dimensions ? Json(*model.dimensions) : Json(nullptr);
    object["model_id"] = model.model_id;
    core::report::put_optional_string(object, "model_version", model.model_version);
    object["provider_id"] = model.provider_id;
    object["reachable"] = model.reachable;
    object["recommended"] = model.recommended;
    out.push_back(std::move(object));
  }
  return out;
}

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
  std::uint64_t noted_generation = 0;
  std::shared_ptr<const core::report::Report> noted;
  core::live::LiveResult<core::pipeline::ReportDelta> delta =
      std::unexpected(core::live::LiveError(core::live::LiveError::AnalysisNotReady{}));
  {
    std::lock_guard lock(api.session()->mutex);
    auto& session = api.session()->session;
    noted_generation = session.generation();
    noted = session.report();
    delta = session.rebuild();
  }
  if (!delta)
    return std::unexpected(internal_error(delta.error().message()));
  // Only now, with the session's lock let go, is the history's taken.
  api.record_snapshot(noted_generation, std::move(noted));
  Json out = Json::object();
  out["clustersAdded"] = delta->clusters_added.size();
  out["clustersRemoved"] = delta->clusters_removed.size();
  out["clustersUpdated"] = delta->clusters_updated.size();
  out["command"] = "kovrix.lsp.refreshReport";
  out["generation"] = delta->to_generation;
  return out;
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
    return converted(report_value(*report));
  }
  if (method == "report/forFile") {
    const auto path = text_param(params, "path");
    if (!path)
      return std::unexpected(missing_param_error("path"));
    return converted(file_clusters_value(api.report_for_file(*path)));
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
    return converted(session_config_value(api.session_config()));
  if (method == "duplicates/findSimilar") {
    auto request = read_find_similar_request(params);
    if (!request)
      return std::unexpected(error_object(kInvalidParams, "invalid params: " + request.error()));
    auto found = api.find_similar(*request);
    if (!found)
      return std::unexpected(internal_error(found.error().message()));
    return converted(find_similar_value(*found));
  }
  if (method == "embedding/listModels")
    return embedding_models_value(api.list_embedding_models());
  if (method == "embedding/setModel")
    return set_embedding_model(params, api);
  if (method == "kovrix.lsp.refreshReport")
    return refresh_report(api);
  return std::unexpected(error_object(kMethodNotFound, "method not found"));
}

} // namespace kovrix::lsp
