#include "core/live/side_channel/ipc_endpoint.h"

#include "core/base/digest.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/state_dir.h"
#include "core/base/text.h"
#include "core/base/unique_fd.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kIpcEndpointLogTarget = "kovrix_core::live::transport";
constexpr const char* kSocketName = "kovrix.sock";
constexpr const char* kPortFileName = "kovrix.port";
// A port file is a few dozen bytes; anything much larger was not written by a server.
constexpr std::size_t kMaxPortFileBytes = 4096;
constexpr std::size_t kTokenSeedBytes = 16;
constexpr int kProbeTimeoutMs = 1000;

CoreError io_error(const std::filesystem::path& path, std::error_code ec) {
  return CoreError::io(path, ec);
}

std::filesystem::path cache_dir(const std::filesystem::path& root) {
  return state_dir::cache_dir(root);
}

// The cache directory as the endpoint needs it: a real directory of ours that only we can
// enter, so that nobody else can reach the socket or read the port file, nor swap either. It is
// reached from the root without following a link: a checked-in `.kovrix` that is one must not
// decide where the socket is bound, nor whose directory gets narrowed.
// The directory stays open: the endpoint file is made in it, and later removed from it.
std::expected<UniqueFd, CoreError> prepare_cache_dir(const std::filesystem::path& root) {
  const auto dir = cache_dir(root);
  auto fd = state_dir::open_below(root, dir, /*create=*/true);
  if (!fd)
    return std::unexpected(fd.error().error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0)
    return std::unexpected(io_error(dir, fs::last_error()));
  if (st.st_uid != ::geteuid())
    return std::unexpected(CoreError::io(dir, "the cache directory belongs to another user"));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd->get(), 0700) != 0)
    return std::unexpected(io_error(dir, fs::last_error()));
  return std::move(*fd);
}

// The endpoint file `name` as it stands in `dir` now, to know it again at removal.
std::expected<std::shared_ptr<const EndpointFile>, std::error_code>
endpoint_file(const UniqueFd& dir, const char* name, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(fs::last_error());
  UniqueFd kept(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!kept.valid())
    return std::unexpected(fs::last_error());
  return std::make_shared<const EndpointFile>(std::move(kept), name, path, st.st_dev, st.st_ino);
}

bool file_exists(const std::filesystem::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<sockaddr_un, std::string> unix_address(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos)
    return std::unexpected("paths must not contain interior null bytes");
  sockaddr_un address{};
  if (text.size() > kMaxSocketPathBytes || text.size() >= sizeof(address.sun_path))
    return std::unexpected("path must be shorter than SUN_LEN");
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

template <typename Address>
bool connects(int family, const Address& address) {
  // Non-blocking, so that a live server with a full backlog counts as live instead of
  // holding the start-up up.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0)
    return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
    return true;
  if (errno == EAGAIN)
    return true;
  if (errno != EINPROGRESS)
    return false;
  // TCP completes later even on loopback. An answer that does not come in time is taken as a
  // live server: the cost is a server without a side channel, not a stolen one.
  pollfd watched{fd.get(), POLLOUT, 0};
  int ready = 0;
  do
    ready = ::poll(&watched, 1, kProbeTimeoutMs);
  while (ready < 0 && errno == EINTR);
  if (ready <= 0)
    return true;
  int error = 0;
  socklen_t length = sizeof(error);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return false;
  return error == 0;
}

// The port the file names, when it holds a port file's object.
std::optional<std::uint16_t> port_in_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0)
    return std::nullopt;
  std::string text;
  std::array<char, 512> buffer{};
  while (text.size() <= kMaxPortFileBytes) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  if (text.size() > kMaxPortFileBytes)
    return std::nullopt;
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object())
    return std::nullopt;
  const auto port = value.find("port");
  if (port == value.end() || !port->is_number_unsigned())
    return std::nullopt;
  const auto number = port->get<std::uint64_t>();
  if (number == 0 || number > 65535)
    return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

// True when something answers at the endpoint file: another server owns it.
bool endpoint_is_live(const std::filesystem::path& path, bool is_port_file) {
  if (is_port_file) {
    const auto port = port_in_file(path);
    return port && connects(AF_INET, loopback_address(*port));
  }
  const auto address = unix_address(path);
  return address && connects(AF_UNIX, *address);
}

// Clears the endpoint files of an earlier server that is gone. One that still answers is left
// alone and ends this bind: a second server on the same workspace runs without a side channel
// rather than cut the first one's clients off.
std::expected<void, CoreError> clear_stale_files(const std::filesystem::path& root) {
  const std::pair<std::filesystem::path, bool> files[] = {{socket_path(root), false},
                                                          {port_file_path(root), true}};
  for (const auto& [path, is_port_file] : files) {
    struct stat st {};
    if (!file_exists(path, st))
      continue;
    if (endpoint_is_live(path, is_port_file))
      return std::unexpected(CoreError::io(
          path, "another server is serving this workspace's side channel through it"));
    // Removing a name never touches what a link points at; a failure surfaces at the bind.
    ::unlink(path.c_str());
  }
  return {};
}

std::expected<std::string, std::string>
fill_random(std::array<unsigned char, kTokenSeedBytes>& out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == ENOSYS)
      break;
    return std::unexpected("random source failed: " + text::io_error_text(errno));
  }
  if (filled == out.size())
    return std::string();
  // Kernels without the call: the random device, read until full.
  UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0)
    return std::unexpected("random source failed: " + text::io_error_text(errno));
  while (filled < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    return std::unexpected("random source failed: " +
                           (n < 0 ? text::io_error_text(errno) : std::string("end of file")));
  }
  return std::string();
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  const int error = fs::write_fully(fd, bytes);
  if (error > 0)
    return std::unexpected(std::error_code(error, std::generic_category()));
  if (error < 0)
    return std::unexpected(std::make_error_code(std::errc::io_error));
  return {};
}

// Creates the port file afresh in `dir`: never over an existing file or through a link, and
// readable by this user alone from its first byte.
std::expected<void, CoreError>
write_port_file(const UniqueFd& dir, const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd(::openat(dir.get(), kPortFileName,
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0)
    return std::unexpected(io_error(path, fs::last_error()));
  std::error_code ec;
  // The creation mask can only narrow the mode; the owner must still be able to read it.
  if (::fchmod(fd.get(), 0600) != 0)
    ec = fs::last_error();
  if (!ec)
    if (auto written = write_all(fd.get(), bytes); !written)
      ec = written.error();
  if (!ec && ::close(fd.release()) != 0)
    ec = fs::last_error();
  if (ec) {
    ::unlinkat(dir.get(), kPortFileName, 0);
    return std::unexpected(io_error(path, ec));
  }
  return {};
}

CoreResult<IpcEndpoint> bind_tcp(const std::filesystem::path& root, const UniqueFd& dir,
                                 auto make) {
  const auto file = port_file_path(root);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    return std::unexpected(io_error(file, fs::last_error()));
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
    return std::unexpected(io_error(file, fs::last_error()));
  const sockaddr_in any_port = loopback_address(0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any_port), sizeof(any_port)) != 0 ||
      ::listen(fd.get(), 128) != 0)
    return std::unexpected(io_error(file, fs::last_error()));
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return std::unexpected(io_error(file, fs::last_error()));
  const std::uint16_t port = ntohs(bound.sin_port);

  std::array<unsigned char, kTokenSeedBytes> seed{};
  if (auto random = fill_random(seed); !random)
    return std::unexpected(CoreError::io(file, std::move(random.error())));
  std::string token =
      blake3_hex(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));

  const std::string contents =
      "{\"port\":" + std::to_string(port) + ",\"token\":\"" + token + "\"}";
  if (auto written = write_port_file(dir, file, contents); !written)
    return std::unexpected(std::move(written.error()));
  auto made = endpoint_file(dir, kPortFileName, file);
  if (!made) {
    ::unlinkat(dir.get(), kPortFileName, 0);
    return std::unexpected(io_error(file, made.error()));
  }
  log::info(kIpcEndpointLogTarget, "ipc_tcp_bound", {{"port", port}});
  return make(fd.release(), std::move(*made), std::move(token));
}

// The address the socket is bound at: the checked directory itself through the descriptor held
// on it, so that the socket lands there even if the path to it leads elsewhere by now. Without
// /proc, the path.
sockaddr_un bind_address(const UniqueFd& dir, const sockaddr_un& by_path) {
  const std::string through_fd =
      "/proc/self/fd/" + std::to_string(dir.get()) + "/" + std::string(kSocketName);
  struct stat st {};
  sockaddr_un address{};
  if (through_fd.size() >= sizeof(address.sun_path) ||
      ::stat(("/proc/self/fd/" + std::to_string(dir.get())).c_str(), &st) != 0)
    return by_path;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, through_fd.data(), through_fd.size());
  return address;
}

CoreResult<IpcEndpoint> bind_unix(const std::filesystem::path& root, const UniqueFd& dir,
                                  auto make) {
  const auto file = socket_path(root);
  const auto address = unix_address(file);
  if (!address)
    return std::unexpected(CoreError::io(file, address.error()));
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0)
    return std::unexpected(io_error(file, fs::last_error()));
  const sockaddr_un at = bind_address(dir, *address);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0)
    return std::unexpected(io_error(file, fs::last_error()));
  // No client can connect before `listen`, so narrowing the mode here means the socket is
  // never reachable with a wider one.
  if (::fchmodat(dir.get(), kSocketName, 0600, 0) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    const auto ec = fs::last_error();
    ::unlinkat(dir.get(), kSocketName, 0);
    return std::unexpected(io_error(file, ec));
  }
  auto made = endpoint_file(dir, kSocketName, file);
  if (!made) {
    ::unlinkat(dir.get(), kSocketName, 0);
    return std::unexpected(io_error(file, made.error()));
  }
  log::info(kIpcEndpointLogTarget, "ipc_socket_bound",
            {{"path", log::Shown{paths::display(file)}}});
  return make(fd.release(), std::move(*made), std::nullopt);
}

} // namespace

std::filesystem::path socket_path(const std::filesystem::path& root) {
  return cache_dir(root) / kSocketName;
}

std::filesystem::path port_file_path(const std::filesystem::path& root) {
  return cache_dir(root) / kPortFileName;
}

bool EndpointFile::remove() const {
  struct stat st {};
  if (::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device_ ||
      st.st_ino != inode_)
    return false;
  return ::unlinkat(dir_.get(), name_.c_str(), 0) == 0;
}

CoreResult<IpcConnection> IpcEndpoint::accept() const {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const int raw = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (raw < 0) {
      if (errno == EINTR)
        continue;
      return std::unexpected(io_error(file_->path(), fs::last_error()));
    }
    IpcConnection connection(raw, token_);
    if (token_)
      return connection;
    if (peer.ss_family != AF_UNIX)
      return std::unexpected(
          CoreError::io(file_->path(), "file descriptor did not correspond to a Unix socket"));
    // The socket's mode already keeps other users out; this holds even where the file
    // system does not honour it.
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (::getsockopt(raw, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
      return std::unexpected(io_error(file_->path(), fs::last_error()));
    if (credentials.uid == ::geteuid())
      return connection;
    log::warn(kIpcEndpointLogTarget, "ipc_peer_refused", {{"uid", credentials.uid}});
  }
}

CoreResult<IpcEndpoint> bind_endpoint(const std::filesystem::path& root, bool tcp) {
  auto dir = prepare_cache_dir(root);
  if (!dir)
    return std::unexpected(std::move(dir.error()));
  if (auto cleared = clear_stale_files(root); !cleared)
    return std::unexpected(std::move(cleared.error()));
  const auto make = [](int fd, std::shared_ptr<const EndpointFile> file,
                       std::optional<std::string> token) {
    return IpcEndpoint(fd, std::move(file), std::move(token));
  };
  return tcp ? bind_tcp(root, *dir, make) : bind_unix(root, *dir, make);
}

} // namespace kovrix::core::live
