// The one reading of each live query's params, for both routes a query comes by: the editor's
// `kovrix/...` requests and the side channel. The routes read a record by rules of their own
// (the editor's by key or by position with the decoder's texts, the side channel's by named key
// with "missing <key>"), and then check it the same way: a refused query is -32602 with its
// text on either route, before any live operation runs.
#pragma once

#include "core/live/query/find_similar.h"
#include "core/live/query/request_records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace kovrix::core::live {

/// The way a query reached the server.
enum class RequestRoute : std::uint8_t {
  /// A custom request of the editor: a record as an object by key or an array by position,
  /// refused with the decoder's text.
  Editor,
  /// The side channel: named keys of an object, read in the query's order; the first that is
  /// absent or of the wrong JSON type refuses the query with "missing <key>".
  SideChannel,
};

/// The JSON-RPC code of params that do not make a query.
inline constexpr int kInvalidParamsCode = -32602;

/// Why params do not make a query: the code and text a client is answered.
struct RequestError {
  int code = kInvalidParamsCode;
  std::string message;
};

template <typename T>
using RequestResult = std::expected<T, RequestError>;

/// The clusters of one file.
[[nodiscard]] RequestResult<PathParams> read_path_query(const nlohmann::json& params,
                                                        RequestRoute route);
/// The clusters of a byte range of one file; on the side channel both offsets must be whole
/// numbers written without sign, fraction or exponent.
[[nodiscard]] RequestResult<RangeParams> read_range_query(const nlohmann::json& params,
                                                          RequestRoute route);
/// One cluster, or the merge plan of one, by id or prefix.
[[nodiscard]] RequestResult<ClusterIdParams> read_cluster_id_query(const nlohmann::json& params,
                                                                   RequestRoute route);
/// Code similar to a range or a snippet. Both routes decode the same record; the side channel
/// puts "invalid params: " before the decoder's text.
[[nodiscard]] RequestResult<FindSimilarRequest>
read_find_similar_query(const nlohmann::json& params, RequestRoute route);
/// A switch of the embedding model. On the side channel an `endpoint` that is not a string
/// counts as not given; on either route a given endpoint must be an `http` URL of a loopback
/// host (127.0.0.0/8 in plain dotted decimal, [::1] or localhost), since a client of the server
/// must not be able to point its model requests at another machine.
[[nodiscard]] RequestResult<SetModelParams> read_set_model_query(const nlohmann::json& params,
                                                                 RequestRoute route);
/// The changes since a generation; the editor's only.
[[nodiscard]] RequestResult<ReportDeltaParams>
read_report_delta_query(const nlohmann::json& params);
/// A `kovrix://` document; the editor's only.
[[nodiscard]] RequestResult<VirtualDocumentParams>
read_virtual_document_query(const nlohmann::json& params);

} // namespace kovrix::core::live
