// The `kovrix-lsp` program: start-up (logging, the version request, options, priority), then
// the protocol served on stdin and stdout until `exit` or the end of input.
#pragma once

#include "lsp/options.h"

namespace kovrix::lsp {

/// Builds the server state and serves the protocol on `in_fd` and `out_fd`. Returns 0 when
/// serving ends and every thread the server started has been joined, 1 (logged) when the state
/// cannot be built: the program's exit status.
[[nodiscard]] int run_stdio(const StartupArgs& args, int in_fd, int out_fd);

/// Runs the whole program on the process arguments; returns the exit status (0 or 1).
int run(int argc, char** argv);

} // namespace kovrix::lsp
