/*
 * Looks for symbolic links in the tool's own directory and opens directories below a root without
 * passing through one. `find_symlink` checks the top directory and hands its descriptor to the
 * recursive `search`, which reports the first link it meets; `open_below` walks down name by name
 * and returns either the last descriptor or a `Refusal`. Both open each further directory relative
 * to the descriptor of its parent, so renaming a directory already passed does not redirect the
 * walk; the paths built alongside are for the result.
 */
#include "core/base/state_dir.h"

#include "core/base/fs.h"
#include "core/base/paths.h"
#include "core/base/text.h"

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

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
  // On success the stream owns `fd` and `closedir` closes it; on failure it is still this
  // function's to close.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  // A null entry means the end or a read error, and both end the scan of this directory.
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..")
      continue;
    unsigned char type = entry->d_type;
    // Some file systems do not fill in the type, so the entry itself is asked, without following
    // it.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      // DT_REG stands here for anything that is neither link nor directory; it only has to fail
      // both tests below.
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_LNK)
      return path / name;
    // The depth limit comes after the link test, so links in the deepest directory listed are
    // still reported. It also bounds the descriptors held open, one per level of recursion.
    if (type != DT_DIR || depth >= kMaxDepth)
      continue;
    // O_NOFOLLOW: an entry swapped for a link since readdir is not entered.
    const int child =
        ::openat(::dirfd(dir.get()), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

// False also when the entry cannot be examined, so the caller then reports the error of its own
// open.
bool is_link_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

std::filesystem::path cache_dir(const std::filesystem::path& root) {
  return root / kName / kCacheName;
}

std::string Refusal::text() const {
  if (link)
    return paths::display(path) +
           " is a symbolic link; kovrix never reads or writes its own files through one";
  return text::io_error_text(os);
}

CoreError Refusal::error() const {
  return CoreError::io(path, text());
}

std::expected<UniqueFd, Refusal> open_below(const std::filesystem::path& root,
                                            const std::filesystem::path& dir, bool create) {
  // Compared by component, so `/r/./x` lies below `/r` but `/rx` does not. When `dir` equals
  // `root` the rest is empty, the walk does nothing and the root's own descriptor is returned.
  const auto rest = paths::PathKey(dir).strip_prefix(paths::PathKey(root));
  const auto os_refusal = [](std::filesystem::path at, std::error_code ec) {
    return std::unexpected(Refusal{.path = std::move(at), .link = false, .os = ec});
  };
  const auto invalid = [&] {
    return os_refusal(dir, std::make_error_code(std::errc::invalid_argument));
  };
  if (!rest)
    return invalid();
  // Names only: a ".." would climb back out of what was checked so far.
  for (const auto& name : rest->parts())
    if (name == ".." || name == "." || name == "/")
      return invalid();
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid())
    return os_refusal(root, fs::last_error());
  std::filesystem::path at = root;
  for (const auto& name : rest->parts()) {
    at /= name;
    // mkdirat never follows a link in the last place: a link there is simply EEXIST.
    if (create && ::mkdirat(fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return os_refusal(at, fs::last_error());
    // This open settles what an EEXIST above left undecided: a real directory passes, a file or a
    // link fails.
    UniqueFd next(
        ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // Saved at once, because `is_link_at` makes a system call that may overwrite `errno`.
      const int error = errno;
      // With O_DIRECTORY and O_NOFOLLOW together a link may be refused as ENOTDIR, the same error
      // a plain file gives, so the entry is examined to tell them apart.
      if (error == ELOOP || (error == ENOTDIR && is_link_at(fd.get(), name.c_str())))
        return std::unexpected(Refusal{.path = at, .link = true, .os = {}});
      return os_refusal(at, std::error_code(error, std::system_category()));
    }
    fd = std::move(next);
  }
  return fd;
}

std::optional<std::filesystem::path> find_symlink(const std::filesystem::path& root) {
  const std::filesystem::path top = root / kName;
  // `lstat` describes the entry itself; `stat` would describe a link's target and hide the link.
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
