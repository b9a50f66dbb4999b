// The program's logging set-up: where log events go (a new file beside the reports, or stderr)
// and which of them pass the filter.
#pragma once

#include "cli/error.h"
#include "core/base/log.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kovrix::cli {

/// The parent directory of the report base joined with "logs". Creates nothing.
[[nodiscard]] std::filesystem::path log_directory(const std::filesystem::path& base);

/// The filter the logger uses: the log-filter variable when it is set, valid UTF-8 and a valid
/// expression, else `level` and everything more severe.
[[nodiscard]] core::log::Filter effective_log_filter(core::log::Level level);

/// How many numbered names `create_log_file` tries after the plain one.
inline constexpr int kLogNameAttempts = 1000;

/// Creates a new log file in `log_dir` (which must exist): `kovrix-<seconds>.log`, or when that
/// name is taken `kovrix-<seconds>-<n>.log` for the first free n from 1. Never truncates an
/// existing file and never follows a symbolic link at the final name. Returns the descriptor
/// with `file` set to the name created, or -1 with errno set and `file` the last name tried.
[[nodiscard]] int create_log_file(const std::filesystem::path& log_dir, std::int64_t seconds,
                                  std::filesystem::path& file);

/// Installs the process-wide logger, once: into a new file `<log_dir>/kovrix-<unix seconds>.log`
/// (see `create_log_file`; the directory is created when missing) or onto stderr. Returns the
/// log file path, or none for stderr. Records of the plain logging library are forwarded into
/// the same logger.
[[nodiscard]] Result<std::optional<std::filesystem::path>>
init_logging(const std::filesystem::path& log_dir, bool log_to_console, core::log::Level level);

} // namespace kovrix::cli
