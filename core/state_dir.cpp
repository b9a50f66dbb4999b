/*
 * Finds the first symbolic link by a depth-first walk that stops at its first hit. `find_symlink`
 * settles the top entry with lstat and opens it; `search` then opens children relative to the
 * directory descriptor it holds, so there the joined paths serve only as results. Entries that
 * cannot be examined are passed over.
 */
#include "core/state_dir.h"

#include <cerrno>
#include <memory>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::core::state_dir {

namespace {

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Searches the directory open as `fd` (taken over); `path` is its name for the result.
std::optional<std::filesystem::path> search(int fd, const std::filesystem::path& path, int depth) {
  // On success the stream owns `fd` and closes it; a failed fdopendir leaves that to the caller.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    unsigned char type = entry->d_type;
    // Some file systems report no type, so it is looked up without following links.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK)
      return path / name;
    // The top is listed at depth 1; at depth 32 links are still reported, but subdirectories are
    // not entered. This also bounds the descriptors held open, one per level.
    if (type != DT_DIR || depth >= kMaxDepth)
      continue;
    // O_NOFOLLOW: an entry swapped for a link since readdir is not entered.
    const int child = ::openat(::dirfd(dir.get()), name.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (errno == ELOOP)
        return path / name;
      continue;
    }
    if (auto found = search(child, path / name, depth + 1))
      return found;
  }
  return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> find_symlink(const std::filesystem::path& root) {
  const std::filesystem::path top = root / kName;
  struct stat st {};
  if (::lstat(top.c_str(), &st) != 0)
    return std::nullopt;
  if (S_ISLNK(st.st_mode))
    return top;
  if (!S_ISDIR(st.st_mode))
    return std::nullopt;
  const int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return errno == ELOOP ? std::optional(top) : std::nullopt;
  return search(fd, top, 1);
}

} // namespace kovrix::core::state_dir
