// The tool's own directory `.kovrix` under an analysed root, where the caches, the logs and the
// reports go by default. It lies inside a tree that anyone who can commit may shape, so before
// anything is written there the program checks that no part of it leads elsewhere.
#pragma once

#include "core/base/error.h"
#include "core/base/unique_fd.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace kovrix::core::state_dir {

/// The directory's name under a root.
inline constexpr const char* kName = ".kovrix";

/// The caches' directory under `.kovrix`.
inline constexpr const char* kCacheName = "cache";

/// `<root>/.kovrix/cache`.
[[nodiscard]] std::filesystem::path cache_dir(const std::filesystem::path& root);

/// Nesting below `.kovrix` that is searched; the tool itself never goes this deep.
inline constexpr int kMaxDepth = 32;

/// The first symbolic link found at `<root>/.kovrix` itself or anywhere below it (directories
/// are entered without following links), or none. A missing or unreadable directory has no
/// link to find: whoever writes there meets its own error.
[[nodiscard]] std::optional<std::filesystem::path> find_symlink(const std::filesystem::path& root);

/// Why `open_below` stopped: the path it could not pass, and whether that is a symbolic link or
/// the OS's error.
struct Refusal {
  std::filesystem::path path;
  bool link = false;
  std::error_code os;

  /// The OS's text, or "<path> is a symbolic link; kovrix never reads or writes its own files
  /// through one".
  [[nodiscard]] std::string text() const;
  /// An Io error about `path` with `text()` as its source.
  [[nodiscard]] CoreError error() const;
};

/// Opens `dir`, which must lie below `root` (lexically, without ".."), walking down from `root`
/// one name at a time without ever following a symbolic link: every directory on the way must
/// be a real one, wherever a link would lead, so that a tree someone else shaped cannot send a
/// read or a write outside itself. `root` is opened as the OS resolves it and never created.
/// With `create`, missing directories are made (mode 0777 before the umask); otherwise a
/// missing one fails with its ENOENT; `dir` outside `root` fails with EINVAL. The descriptor is
/// the directory's, opened read-only and close-on-exec.
[[nodiscard]] std::expected<UniqueFd, Refusal>
open_below(const std::filesystem::path& root, const std::filesystem::path& dir, bool create);

} // namespace kovrix::core::state_dir
