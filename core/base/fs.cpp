#include "core/base/fs.h"

#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/base/unique_fd.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::core::fs {

namespace {

// Refusals that are not OS errors, for the callers that report a plain error code.
class ReadCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "kovrix.read"; }
  std::string message(int) const override { return "not a regular file"; }
};

const ReadCategory& read_category() {
  static const ReadCategory category;
  return category;
}

// Opens `path` for reading and fstat's the descriptor into `st`; -1 with errno set when either
// fails. O_NONBLOCK keeps a FIFO planted at the path from hanging the open (callers refuse
// anything but a regular file from `st`); a regular file ignores the flag.
//
// What a stat already shows to be a FIFO, a socket or a device is not opened at all: `st`
// says so and the answer is -1 with errno 0. Even a non-blocking open of a FIFO for reading
// releases a writer waiting on it, which then fails on our close, and opening a device can act
// on it. Whatever is swapped in after the stat is still caught by the fstat.
int open_and_stat(const std::filesystem::path& path, bool follow_links, struct stat& st) {
  const int looked = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (looked == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
    errno = 0;
    return -1;
  }
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!follow_links)
    flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0)
    return -1;
  if (::fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// The process id of a temporary file's name `<name>.tmp-<pid>-<n>`, or none.
std::optional<pid_t> temporary_owner(std::string_view name) {
  const auto at = name.rfind(".tmp-");
  if (at == std::string_view::npos || at == 0)
    return std::nullopt;
  const std::string_view rest = name.substr(at + 5);
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size())
    return std::nullopt;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view pid_text = rest.substr(0, dash);
  if (!digits(pid_text) || !digits(rest.substr(dash + 1)) || pid_text.size() > 9)
    return std::nullopt;
  pid_t pid = 0;
  for (const char c : pid_text)
    pid = pid * 10 + (c - '0');
  // 0 would name this process group to kill(2); no process has it.
  if (pid <= 0)
    return std::nullopt;
  return pid;
}

} // namespace

int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return errno;
    if (n == 0)
      return -1;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::error_code last_error() {
  return {errno, std::system_category()};
}

std::size_t remove_stale_temporaries(int dir) {
  const int listed = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listed < 0)
    return 0;
  DIR* stream = ::fdopendir(listed);
  if (stream == nullptr) {
    ::close(listed);
    return 0;
  }
  // A duplicate shares its offset with `dir`: rewound, the listing starts at the beginning
  // whatever was read through `dir` before.
  ::rewinddir(stream);
  const pid_t self = ::getpid();
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(stream)) {
    if (entry->d_type == DT_DIR)
      continue;
    const auto owner = temporary_owner(entry->d_name);
    // kill(pid, 0) only asks whether the process exists; EPERM means it does, under another
    // user.
    if (owner && *owner != self && ::kill(*owner, 0) != 0 && errno == ESRCH)
      stale.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  std::size_t removed = 0;
  for (const auto& name : stale)
    if (::unlinkat(dir, name.c_str(), 0) == 0)
      ++removed;
  return removed;
}

std::string ReadFailure::text() const {
  switch (kind) {
  case Kind::Os:
    return text::io_error_text(os);
  case Kind::NotRegular:
    return "not a regular file";
  case Kind::TooLarge:
    return "larger than " + std::to_string(limit) + " bytes";
  }
  return {};
}

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          ReadOptions options) {
  struct stat st {};
  const UniqueFd file(open_and_stat(path, options.follow_links, st));
  if (!file.valid()) {
    // O_NOFOLLOW on a link fails with ELOOP: the link is simply not a regular file. No errno
    // at all: refused as no regular file before any open.
    if ((!options.follow_links && errno == ELOOP) || errno == 0)
      return std::unexpected(ReadFailure{ReadFailure::Kind::NotRegular, {}, 0});
    return std::unexpected(ReadFailure{ReadFailure::Kind::Os, last_error(), 0});
  }
  if (S_ISDIR(st.st_mode))
    return std::unexpected(
        ReadFailure{ReadFailure::Kind::Os, std::error_code(EISDIR, std::system_category()), 0});
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ReadFailure{ReadFailure::Kind::NotRegular, {}, 0});
  const std::uint64_t cap = options.max_bytes;
  const auto announced = static_cast<std::uint64_t>(st.st_size);
  if (announced > cap)
    return std::unexpected(ReadFailure{ReadFailure::Kind::TooLarge, {}, cap});
  // The descriptor stays non-blocking, which a regular file ignores.
  std::string out;
  out.reserve(static_cast<std::size_t>(announced));
  char buf[1 << 16];
  for (;;) {
    // One byte past the cap is enough to know the file grew beyond it.
    const std::uint64_t room = cap - std::min<std::uint64_t>(cap, out.size());
    const std::size_t want = room >= sizeof buf ? sizeof buf : static_cast<std::size_t>(room) + 1;
    const ssize_t n = ::read(file.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(ReadFailure{ReadFailure::Kind::Os, last_error(), 0});
    }
    if (n == 0)
      break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > cap)
      return std::unexpected(ReadFailure{ReadFailure::Kind::TooLarge, {}, cap});
  }
  return out;
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path);
  if (bytes)
    return std::move(*bytes);
  if (bytes.error().kind == ReadFailure::Kind::Os)
    return std::unexpected(bytes.error().os);
  return std::unexpected(std::error_code(1, read_category()));
}

int open_regular_file(const std::filesystem::path& path, std::uint64_t& size) {
  struct stat st {};
  const int fd = open_and_stat(path, /*follow_links=*/true, st);
  if (fd < 0)
    return -1;
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

std::optional<WriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                  std::string_view bytes) {
  using Stage = WriteFailure::Stage;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = target.native() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST)
      return WriteFailure{Stage::Create, last_error()};
  }
  if (fd < 0)
    return WriteFailure{Stage::Create, std::error_code(EEXIST, std::system_category())};
  const auto fail = [&](Stage stage, std::error_code ec) {
    if (fd >= 0)
      ::close(fd);
    ::unlink(temp.c_str());
    return WriteFailure{stage, ec};
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(Stage::Write, last_error());
    if (n == 0)
      return fail(Stage::Write, std::make_error_code(std::errc::io_error));
    done += static_cast<std::size_t>(n);
  }
  // The bytes reach the disk before the name does: after a crash the target holds either the
  // old file or the whole new one, never an empty or partial file under the new name.
  if (::fsync(fd) != 0)
    return fail(Stage::Write, last_error());
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0)
    return fail(Stage::Write, last_error());
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return fail(Stage::Rename, last_error());
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_parent_keep_name(const std::filesystem::path& path) {
  const auto name = paths::file_name(path.native());
  const auto parent = paths::parent(path.native());
  if (!name || !parent || parent->empty())
    return std::nullopt;
  auto resolved = paths::canonicalize(std::string(*parent));
  if (!resolved)
    return std::nullopt;
  return std::filesystem::path(paths::join(resolved->native(), *name));
}

} // namespace kovrix::core::fs
