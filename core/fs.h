// File-system calls with the semantics the tool's messages rely on: errors come back as the
// OS error code (never as exceptions), so callers can show "… (os error N)".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kovrix::core::fs {

/// Reads the whole file. A directory fails with EISDIR, a missing file with ENOENT.
[[nodiscard]] std::expected<std::string, std::error_code>
read_file(const std::filesystem::path& path);

/// Opens a regular file for reading and gives its descriptor (the caller closes it) and its size
/// at open time; -1 on any error and for anything but a regular file. The open never blocks on
/// a FIFO and never makes a terminal the controlling one.
[[nodiscard]] int open_regular_file(const std::filesystem::path& path, std::uint64_t& size);

} // namespace kovrix::core::fs
