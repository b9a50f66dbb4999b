// The server's own `kovrix/...` requests, through which an editor extension reads the live
// analysis: the report (trimmed for the client), deltas since a generation, the clusters of a
// file or range, one cluster complete, code similar to a range or snippet, the embedding models
// and the choice of one, the session's settings, the schema document, the activity read-out
// and the `kovrix://` documents. Every read goes through the live query facade on a worker
// thread, so the serving thread is never held by the session's lock.
#pragma once

#include "core/live/error.h"
#include "lsp/awaitable.h"
#include "lsp/client.h"

#include <string>

namespace kovrix::lsp {

class Backend;
class Service;

/// A failure of the live service as a request's error: -32603, the error's display text as the
/// message, and {"code": …, "message": …} as data.
[[nodiscard]] ResponseError custom_error(const core::live::LiveError& error);

/// The current report's schema document, read after the freshness step. Never fails.
[[nodiscard]] Awaitable<std::string> schema_doc_text(const Backend& backend);

/// Registers the handlers of the twelve requests. Each needs a `params` member ("Missing params
/// field" otherwise); those without a record accept any value there and ignore it.
void register_custom_methods(Service& service, Backend& backend);

} // namespace kovrix::lsp
