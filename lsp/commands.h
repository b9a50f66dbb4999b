// The commands an editor runs through `workspace/executeCommand`: refresh the analysis, open
// the report or one cluster as a virtual document in the editor, fetch the report as HTML or
// JSON, list the embedding models for a picker, and switch the fingerprint cache on or off. The
// names are the ones `initialize` announces (`kAdvertisedCommands`); no other name runs.
#pragma once

#include "core/live/error.h"
#include "core/pipeline/session/delta.h"
#include "core/report/json.h"
#include "lsp/awaitable.h"
#include "lsp/client.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kovrix::lsp {

class Backend;
class Service;

/// The internal error (-32603) of a failed live-service call: its display text, and its code
/// and text as `data`.
[[nodiscard]] ResponseError command_error(const core::live::LiveError& error);
/// An invalid-params error (-32602) whose message is `text` and whose data is `text` too.
[[nodiscard]] ResponseError command_invalid_params(std::string_view text);
/// The internal error (-32603) of a report that could not be written as JSON; no data.
[[nodiscard]] ResponseError command_json_error(const core::report::ReportWriteError& error);

/// True when `text` is a URI by the generic syntax: a scheme, ':', then only unreserved,
/// reserved and well-formed percent-encoded characters.
[[nodiscard]] bool is_uri(std::string_view text);

/// Asks the editor to show the virtual document `uri` and waits for its answer:
/// {"command", "uri", "shown"}. Fails with invalid params for a text that is not a URI, and
/// with the request's own error when the editor refuses, answers nonsense or never answers.
[[nodiscard]] Awaitable<HandlerResult>
show_virtual_document(const Backend& backend, std::string_view command, std::string uri);

/// The answer of a refresh: {"clustersAdded", "clustersRemoved", "clustersUpdated", "command",
/// "generation"} (the side channel's refresh answers the same).
[[nodiscard]] nlohmann::json refresh_result_to_value(const core::pipeline::ReportDelta& delta);

/// Runs the command `name` with `arguments` (those a command does not read are ignored).
/// Anything that takes the session lock, analyses, renders or asks the model server runs on
/// the worker threads. An unknown name is "Method not found" (-32601).
[[nodiscard]] Awaitable<HandlerResult> execute_command(const Backend& backend, std::string name,
                                                       nlohmann::json arguments);

/// Registers the handler of `workspace/executeCommand`.
void register_commands(Service& service, Backend& backend);

} // namespace kovrix::lsp
