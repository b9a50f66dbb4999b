// The `kovrix` program entry: turns the process arguments into one run and an exit status.
#pragma once

namespace kovrix::cli {

/// Runs the program; returns the process exit status (0, 1, 2 or 3).
int run(int argc, char** argv);

} // namespace kovrix::cli
