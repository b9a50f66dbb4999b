/*
 * A blocking client for one stream socket, whose reads share a buffer. The reading methods go
 * through fill, which waits for data, appends one chunk to buffer_ and records the end of the
 * stream in eof_. Bytes that follow a returned line stay in buffer_ for the next read, so calls
 * may be mixed freely.
 */
#include "tests/support/side_channel_peer.h"

#include "tests/support/deadline.h"

#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovrix::testing {

using Clock = std::chrono::steady_clock;

SideChannelPeer SideChannelPeer::unix_socket(const std::filesystem::path& path) {
  SideChannelPeer peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short, so the path stays null-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  peer.connected_ =
      ::connect(peer.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  return peer;
}

SideChannelPeer SideChannelPeer::tcp(std::uint16_t port) {
  SideChannelPeer peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.connected_ =
      ::connect(peer.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  return peer;
}

// The source is left with -1, so its destructor closes nothing and the socket is closed once.
SideChannelPeer::SideChannelPeer(SideChannelPeer&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_),
      buffer_(std::move(other.buffer_)), eof_(other.eof_) {}

SideChannelPeer::~SideChannelPeer() {
  if (fd_ >= 0)
    ::close(fd_);
}

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// end the test process.
bool SideChannelPeer::send(std::string_view bytes) const {
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

// Shuts down only the writing half, so replies can still be read.
void SideChannelPeer::end_sending() const {
  ::shutdown(fd_, SHUT_WR);
}

std::optional<std::string> SideChannelPeer::line(std::chrono::milliseconds limit) {
  const auto deadline = deadline_in(limit);
  for (;;) {
    // The buffer is searched before the socket is read: if "a\nb\n" arrives at once, the second
    // call returns "b" without waiting.
    if (const auto feed = buffer_.find('\n'); feed != std::string::npos) {
      std::string out = buffer_.substr(0, feed);
      buffer_.erase(0, feed + 1);
      return out;
    }
    if (!fill(deadline))
      return std::nullopt;
  }
}

nlohmann::json SideChannelPeer::message(std::chrono::milliseconds limit) {
  const auto text = line(limit);
  return text ? nlohmann::json::parse(*text, nullptr, false)
              : nlohmann::json(nlohmann::json::value_t::discarded);
}

std::optional<std::string> SideChannelPeer::all(std::chrono::milliseconds limit) {
  const auto deadline = deadline_in(limit);
  while (fill(deadline)) {
  }
  // On a timeout the bytes received so far stay in buffer_ for a later call.
  if (!eof_)
    return std::nullopt;
  return std::exchange(buffer_, {});
}

bool SideChannelPeer::closes_silently() {
  // Each round gets a new deadline, so the 30 seconds limit one wait, not the whole call.
  while (fill(deadline_in(std::chrono::seconds(30)))) {
  }
  return buffer_.empty() && eof_;
}

bool SideChannelPeer::fill(Clock::time_point deadline) {
  if (eof_)
    return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd watched{fd_, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
    return false;
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
  // A receive error, such as a reset connection, counts as the end of the stream too.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

} // namespace kovrix::testing
