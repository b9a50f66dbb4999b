// The `kovrix` program: start-up guards, then the run from the command line to the report files,
// the stderr texts and the exit status.
#pragma once

#include "cli/command_line.h"
#include "cli/error.h"

namespace kovrix::cli {

/// Refuses a run that would write into `<root>/.kovrix` (default reports and logs, the caches)
/// when that directory, or anything below it, is a symbolic link: a cloned tree could otherwise
/// send those writes anywhere the user may write.
[[nodiscard]] Result<void> check_state_dir(const Cli& cli, EmbeddingPolicy policy);

/// Runs the whole program on the process arguments, as the program's `main` does it: ends the
/// process with the exit status (0, 1, 2 or 3) once every output is written, flushed and closed,
/// leaving the run's report and analysis to the end of the process rather than taking them
/// apart block by block.
[[noreturn]] void run_and_exit(int argc, char** argv);

} // namespace kovrix::cli
