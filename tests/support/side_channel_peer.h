// One connection to the language server's side channel, as another local tool opens it: over
// the Unix socket or the loopback port, closed when the object goes.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kovrix::testing {

class SideChannelPeer {
public:
  /// Connects; `connected()` says whether the server took the connection.
  static SideChannelPeer unix_socket(const std::filesystem::path& path);
  static SideChannelPeer tcp(std::uint16_t port);
  SideChannelPeer(SideChannelPeer&& other) noexcept;
  SideChannelPeer& operator=(SideChannelPeer&&) = delete;
  SideChannelPeer(const SideChannelPeer&) = delete;
  SideChannelPeer& operator=(const SideChannelPeer&) = delete;
  ~SideChannelPeer();

  [[nodiscard]] bool connected() const { return connected_; }
  /// False when not every byte could be sent (the server closed the connection, say).
  bool send(std::string_view bytes) const;
  /// Nothing more will be sent.
  void end_sending() const;

  /// The next line without its line feed; none at the end of the stream or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// The parsed next line (a discarded value when none came).
  nlohmann::json message(std::chrono::milliseconds limit = std::chrono::seconds(30));
  /// Everything until the server closes the connection; none when it is still open after
  /// `limit`.
  std::optional<std::string> all(std::chrono::milliseconds limit);
  /// True when the server closes the connection with nothing (more) written.
  bool closes_silently();

private:
  explicit SideChannelPeer(int fd) : fd_(fd) {}
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  bool eof_ = false;
};

} // namespace kovrix::testing
