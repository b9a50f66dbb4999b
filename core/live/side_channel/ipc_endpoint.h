// The listening end of the side channel through which other local tools query the language
// server: a Unix-domain socket, or a loopback TCP port guarded by a token announced in a port
// file. It binds, names the file that stands for the endpoint, and accepts connections; what
// is said over a connection is the server's business.
#pragma once

#include "core/base/error.h"
#include "core/base/unique_fd.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace kovrix::core::live {

/// `<root>/.kovrix/cache/kovrix.sock`.
[[nodiscard]] std::filesystem::path socket_path(const std::filesystem::path& root);
/// `<root>/.kovrix/cache/kovrix.port`: `{"port":N,"token":"…"}`, mode 0600.
[[nodiscard]] std::filesystem::path port_file_path(const std::filesystem::path& root);

/// The longest socket path the address field holds (108 bytes with the terminating NUL).
inline constexpr std::size_t kMaxSocketPathBytes = 107;

/// One accepted connection; owns its descriptor (close-on-exec) and closes it when destroyed.
/// Move-only.
class IpcConnection {
public:
  IpcConnection(int fd, std::optional<std::string> token) : fd_(fd), token_(std::move(token)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  /// The line a TCP client must send first; none over the Unix socket.
  [[nodiscard]] const std::optional<std::string>& token() const { return token_; }

private:
  UniqueFd fd_;
  std::optional<std::string> token_;
};

/// The file that stands for a bound endpoint, held through the directory it was made in: it is
/// removed from there, wherever the root's path leads by the time (a root replaced by a link, or
/// moved away, still has its own endpoint file removed, and nothing in the link's target is
/// touched). Immutable once made; thread-safe.
class EndpointFile {
public:
  EndpointFile(UniqueFd dir, std::string name, std::filesystem::path path, dev_t device,
               ino_t inode)
      : dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)), device_(device),
        inode_(inode) {}

  /// The path the file was made at, for messages.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  /// Removes the file when its name in that directory still holds the file made at the bind
  /// (not a later server's); true when it did.
  bool remove() const;

private:
  UniqueFd dir_;
  std::string name_;
  std::filesystem::path path_;
  dev_t device_;
  ino_t inode_;
};

/// The bound listener. Move-only; closes the listener when destroyed, but never removes its
/// file (the server does that at shut-down, see `file`).
class IpcEndpoint {
public:
  IpcEndpoint(IpcEndpoint&&) noexcept = default;
  IpcEndpoint& operator=(IpcEndpoint&&) = delete;

  /// Blocks until a client connects. Over the Unix socket a peer running under another user is
  /// closed at once (WARN "ipc_peer_refused") and the wait goes on. A failure concerns one
  /// attempt only; the caller may call again. Called by one thread at a time.
  [[nodiscard]] CoreResult<IpcConnection> accept() const;

  /// The one file that stands for the endpoint: the socket, or the port file (never both).
  [[nodiscard]] std::vector<std::filesystem::path> files() const { return {file_->path()}; }
  /// That file, to be removed from where it was made.
  [[nodiscard]] const std::shared_ptr<const EndpointFile>& file() const { return file_; }
  [[nodiscard]] bool is_tcp() const { return token_.has_value(); }
  /// The listening descriptor, for waiting on it; still owned here.
  [[nodiscard]] int fd() const { return fd_.get(); }

private:
  friend CoreResult<IpcEndpoint> bind_endpoint(const std::filesystem::path& root, bool tcp);
  IpcEndpoint(int fd, std::shared_ptr<const EndpointFile> file, std::optional<std::string> token)
      : fd_(fd), file_(std::move(file)), token_(std::move(token)) {}

  UniqueFd fd_;
  std::shared_ptr<const EndpointFile> file_;
  std::optional<std::string> token_; // TCP only: 64 lower-case hex digits
};

/// Binds the side channel of the workspace at `root`.
///
/// Creates `<root>/.kovrix/cache` (an existing one is narrowed to mode 0700) and refuses it when
/// it, or `.kovrix`, is a symbolic link (wherever it leads), not a directory or not owned by
/// this user; nothing is created, bound or changed behind such a link. An endpoint file
/// left there is removed only once a connection to it fails; when it answers, another server
/// owns this workspace's side channel and the bind fails without touching it.
///
/// Unix: a socket of mode 0600 at `socket_path` (at most 107 bytes: "path must be shorter than
/// SUN_LEN"; no NUL: "paths must not contain interior null bytes"); INFO "ipc_socket_bound".
/// TCP: a listener on 127.0.0.1 at a free port and a fresh token (the BLAKE3 digest of 16
/// bytes from the system's random source, in hex); the port file is created exclusively with
/// mode 0600 and never follows a link; INFO "ipc_tcp_bound" with the port, never the token.
/// The endpoint file is made in the cache directory as it was opened and checked, never at a
/// place the path leads to afterwards. Every failure leaves no listener and no file of this call
/// behind.
[[nodiscard]] CoreResult<IpcEndpoint> bind_endpoint(const std::filesystem::path& root, bool tcp);

} // namespace kovrix::core::live
