// The parameter records of the live queries and their decoding from a `params` value as the
// editor's requests send it. A record comes as an object by key (undeclared keys skipped) or as
// an array by position (every field needs its element, optional ones included); a value that
// does not fit yields the one error text a client sees after -32602, e.g. "missing field `path`"
// or "invalid length 0, expected struct PathParams with 1 element". The side channel reads its
// find-similar request with the same decoder; its other queries read named keys instead
// (`requests.h`).
#pragma once

#include "core/live/query/find_similar.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace kovrix::core::live {

/// A decoded record, or the text of the first failure found.
template <typename T>
using Decoded = std::expected<T, std::string>;

struct PathParams {
  std::string path; // relative to the workspace root or absolute; passed on as given
};

struct RangeParams {
  std::string path;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0; // exclusive; a start above it is not refused here
};

struct ClusterIdParams {
  std::string id; // a whole id or a prefix of one
};

struct ReportDeltaParams {
  std::optional<std::uint64_t> since_generation;
};

struct SetModelParams {
  std::string provider_id;
  std::string model_id;
  std::optional<std::string> endpoint;
};

struct VirtualDocumentParams {
  std::string uri; // any text; what it names is decided later
};

[[nodiscard]] Decoded<PathParams> decode_path_params(const nlohmann::json& params);
[[nodiscard]] Decoded<RangeParams> decode_range_params(const nlohmann::json& params);
[[nodiscard]] Decoded<ClusterIdParams> decode_cluster_id_params(const nlohmann::json& params);
[[nodiscard]] Decoded<ReportDeltaParams> decode_report_delta_params(const nlohmann::json& params);
[[nodiscard]] Decoded<SetModelParams> decode_set_model_params(const nlohmann::json& params);
[[nodiscard]] Decoded<VirtualDocumentParams>
decode_virtual_document_params(const nlohmann::json& params);

/// `{"input": …, "max_results": …}` or `[input, max_results]`. The input is tagged by `kind`
/// ("open_range": path, start_byte, end_byte; "snippet": snippet, language), as an object or as
/// an array whose first element is the tag. Nothing of what the input names is checked here.
[[nodiscard]] Decoded<FindSimilarRequest> read_find_similar_request(const nlohmann::json& params);

/// How an error text shows a value found where another was expected: "unit value",
/// "boolean `true`", "integer `-1`", "floating point `1.0`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe_json_value(const nlohmann::json& value);

} // namespace kovrix::core::live
