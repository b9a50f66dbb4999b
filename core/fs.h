// File-system calls with the semantics the tool's messages rely on: errors come back as the
// OS error code (never as exceptions), so callers can show "… (os error N)".
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kovrix::core::fs {

/// Reads the whole file. A directory fails with EISDIR, a missing file with ENOENT.
[[nodiscard]] std::expected<std::string, std::error_code>
read_file(const std::filesystem::path& path);

} // namespace kovrix::core::fs
