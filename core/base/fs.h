// File-system calls with the semantics the tool's messages rely on: errors come back as the
// OS error code (never as exceptions), so callers can show "… (os error N)".
//
// Every file the tool reads goes through `read_regular_file`: the scanned tree may hold FIFOs,
// links to devices and sparse giants where a file is expected, and none of them may hang a run
// or exhaust its memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kovrix::core::fs {

/// The calling thread's last system error (`errno`) as an error code.
std::error_code last_error();

/// Writes all of `bytes` to `fd`, repeating partial and interrupted writes: 0 when all went,
/// the error number of a failed write, or -1 for a write that made no progress (which would
/// otherwise be retried for ever).
[[nodiscard]] int write_fully(int fd, std::string_view bytes);

/// No size cap.
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

struct ReadOptions {
  /// Files larger than this many bytes are refused without being read whole.
  std::uint64_t max_bytes = kNoLimit;
  /// False: a symbolic link at the path's last component is refused, not followed.
  bool follow_links = true;
};

/// Why a read was refused. A directory is an OS error (EISDIR) like a missing file (ENOENT).
struct ReadFailure {
  enum class Kind : std::uint8_t { Os, NotRegular, TooLarge };
  Kind kind = Kind::Os;
  std::error_code os;
  /// The cap that was exceeded (TooLarge).
  std::uint64_t limit = 0;

  /// "No such file or directory (os error 2)", "not a regular file", "larger than N bytes".
  [[nodiscard]] std::string text() const;
};

/// Reads a whole regular file. A FIFO, socket or device is refused without being opened (a
/// writer waiting on a FIFO keeps waiting); the open never blocks on a FIFO swapped in since
/// and never makes a terminal the controlling one; anything but a regular file is refused after
/// an fstat of the open descriptor, and at most `max_bytes + 1` bytes are ever read (the size
/// the file system announces is not trusted beyond the cap).
[[nodiscard]] std::expected<std::string, ReadFailure>
read_regular_file(const std::filesystem::path& path, ReadOptions options = {});

/// Reads the whole file with no cap, following links. A directory fails with EISDIR, a missing
/// file with ENOENT, any other non-regular file with "not a regular file".
[[nodiscard]] std::expected<std::string, std::error_code>
read_file(const std::filesystem::path& path);

/// Opens a regular file for reading and gives its descriptor (the caller closes it) and its size
/// at open time; -1 on any error and for anything but a regular file. A FIFO, socket or device
/// is refused without being opened, as in `read_regular_file`.
[[nodiscard]] int open_regular_file(const std::filesystem::path& path, std::uint64_t& size);

/// Where `write_file_atomically` failed.
struct WriteFailure {
  enum class Stage : std::uint8_t { Create, Write, Rename };
  Stage stage = Stage::Create;
  std::error_code error;
};

/// Writes `bytes` to a new file beside `target`, flushes it to the disk and renames it over
/// `target`, so a reader never sees a torn file and a failure leaves the previous one intact. A
/// write that makes no progress fails (with EIO) rather than being retried. The temporary file
/// (`<target>.tmp-<pid>-<n>`, the first free n) is created exclusively: nothing already at that
/// name, a planted symbolic link included, is ever opened or written through. It is unlinked
/// on failure.
[[nodiscard]] std::optional<WriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                                std::string_view bytes);

/// Removes, from the directory open as `dir`, the temporary files of `write_file_atomically`
/// (`<name>.tmp-<pid>-<n>`) whose process no longer exists: a run killed between creating one and
/// renaming it leaves it behind for good otherwise. Those of this process and of any process
/// that still exists (or whose existence cannot be ruled out) are kept, as is anything that is
/// a directory or not named that way. Failures are ignored. Returns how many were removed.
std::size_t remove_stale_temporaries(int dir);

/// `path` with its directory resolved (symbolic links, "." and "..", as realpath(3) does) and its
/// last name kept as written: a symbolic link is named by where it sits, not where it points,
/// and a removed file still has a place. None when the path has no name or no non-empty
/// directory part, or when the directory does not resolve.
[[nodiscard]] std::optional<std::filesystem::path>
resolve_parent_keep_name(const std::filesystem::path& path);

} // namespace kovrix::core::fs
