// The server's log output: every event as one line on stderr, with its target, since stdout
// carries the protocol.
#pragma once

#include "core/base/log.h"

namespace kovrix::lsp {

/// The filter the server logs with: the log-filter variable when it holds a valid filter, else
/// INFO and everything more severe.
[[nodiscard]] core::log::Filter server_log_filter();

/// Installs the process's log output on stderr (coloured unless NO_COLOR is set and not empty).
/// A second call changes nothing. Cannot fail.
void init_server_logging();

} // namespace kovrix::lsp
