// Runs the built `kovrix` binary for end-to-end tests and collects its exit status and output.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovrix::testing {

struct ProcessRun {
  int status = -1; // the exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

/// Runs the binary in `cwd` with `args`. The child starts without the colour and log-filter
/// variables; `env` entries then set (or, with no value, unset) variables on top. With
/// `stdout_target` (a device such as /dev/full) stdout goes there and `out` stays empty.
ProcessRun run_kovrix(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      const std::optional<std::filesystem::path>& stdout_target = std::nullopt);

/// `run_kovrix` for the built `kovrix-lsp`.
ProcessRun run_kovrix_lsp(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::optional<std::filesystem::path>& stdout_target = std::nullopt);

/// Replaces the current (forked) process with `binary` and `args`; exits 127 when that fails.
[[noreturn]] void exec_binary(std::string binary, const std::vector<std::string>& args);

/// `exec_binary` of the built `kovrix`.
[[noreturn]] void exec_kovrix(const std::vector<std::string>& args);

} // namespace kovrix::testing
