// The method table of the side channel: one request's method name and params in, the answer
// as a JSON value or a JSON-RPC error object out. It reads and runs; connections, the token,
// the reply envelope and `report/subscribe` are the side-channel server's.
#pragma once

#include "core/live/api.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string_view>

namespace kovrix::lsp {

/// A result value, or an error object {"code":…,"message":…} (never with `data`).
using IpcAnswer = std::expected<nlohmann::json, nlohmann::json>;

/// Answers one side-channel request by the ten names `report/get`, `report/forFile`,
/// `report/forRange`, `cluster/byId`, `merge/plan`, `session/config`,
/// `duplicates/findSimilar`, `embedding/listModels`, `embedding/setModel` and
/// `kovrix.lsp.refreshReport`, compared byte for byte; any other name is -32601 "method not
/// found". Params that do not make the query are refused as the side channel's reading of
/// them says (`core/live/query/requests.h`: -32602 "missing <key>" in the method's order, "invalid
/// params: …" for find-similar, a model endpoint off this machine), before anything runs; a
/// failed live operation or a path that is not UTF-8 is -32603 with its text. Blocks the
/// calling thread on the session's lock (a refresh holds it for a whole analysis); call it from
/// a thread of its own, never from the serving thread.
[[nodiscard]] IpcAnswer dispatch(std::string_view method, const nlohmann::json& params,
                                 const core::live::LiveApi& api);

} // namespace kovrix::lsp
