// Peers of the side channel that connect and then say nothing, or next to nothing: they must
// never keep the server's owner from being answered, and they do not hold their places forever.
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kovrix::lsp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::FixtureTree;
using testing::LspClient;
using namespace std::chrono_literals;

/// One connected socket, closed when it goes.
class Connection {
public:
  static Connection unix_socket(const fs::path& path) {
    Connection c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    c.connected_ =
        ::connect(c.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    return c;
  }
  static Connection tcp(std::uint16_t port) {
    Connection c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    c.connected_ =
        ::connect(c.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    return c;
  }
  Connection(Connection&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), connected_(other.connected_) {}
  ~Connection() {
    if (fd_ >= 0)
      ::close(fd_);
  }

  [[nodiscard]] bool connected() const { return connected_; }
  bool send(std::string_view bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  /// Everything until the server closes the connection; none when it is still open after
  /// `limit`.
  std::optional<std::string> all(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string out;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd watched{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0)
        return out;
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }

private:
  explicit Connection(int fd) : fd_(fd) {}

  int fd_ = -1;
  bool connected_ = false;
};

constexpr std::size_t kIdlePeers = 70; // more than the server serves at once

const std::string kRequest = R"({"id":7,"method":"session/config"})"
                             "\n";

void expect_answered(const std::optional<std::string>& reply) {
  ASSERT_TRUE(reply.has_value());
  const Json parsed = Json::parse(*reply, nullptr, false);
  ASSERT_TRUE(parsed.is_object()) << "closed without an answer: " << *reply;
  EXPECT_EQ(parsed.value("id", Json()), 7) << *reply;
  EXPECT_TRUE(parsed.contains("result")) << *reply;
}

void stop(LspClient& client) {
  client.request(99, "shutdown");
  ASSERT_TRUE(client.answer(99).has_value());
  client.notify("exit");
  EXPECT_EQ(client.wait(30s), 0);
}

TEST(SideChannelIdleTest, SocketPeersTricklingBytesDoNotLockOutTheOwner) {
  const FixtureTree ws;
  ws.write("a.py", testing::python_copy("a_"));
  LspClient client(ws.root(), {ws.root().string()});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());
  const fs::path socket = ws / ".kovrix/cache/kovrix.sock";

  std::vector<Connection> idle;
  for (std::size_t i = 0; i < kIdlePeers; ++i) {
    idle.push_back(Connection::unix_socket(socket));
    ASSERT_TRUE(idle.back().connected());
    idle.back().send("{");
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto owner = Connection::unix_socket(socket);
    ASSERT_TRUE(owner.connected());
    ASSERT_TRUE(owner.send(kRequest));
    expect_answered(owner.all(10s));
    for (const auto& peer : idle)
      peer.send(" "); // a byte now and then
  }
  stop(client);
}

TEST(SideChannelIdleTest, TcpPeersWithoutTheTokenDoNotLockOutTheOwnerNorStayForever) {
  const FixtureTree ws;
  ws.write("a.py", testing::python_copy("a_"));
  LspClient client(ws.root(), {ws.root().string(), "--ipc-transport", "tcp"});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());
  const std::string text = testing::read_bytes(ws / ".kovrix/cache/kovrix.port");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(text, match,
                               std::regex(R"re(\{"port":([0-9]+),"token":"([0-9a-f]{64})"\})re")))
      << text;
  const auto port = static_cast<std::uint16_t>(std::stoul(match[1]));
  const std::string token = match[2];

  std::vector<Connection> idle;
  for (std::size_t i = 0; i < kIdlePeers; ++i) {
    idle.push_back(Connection::tcp(port));
    ASSERT_TRUE(idle.back().connected());
  }
  // The owner, once with its token and request in one write, once with the token first and
  // the request after more idle peers have come.
  {
    const auto owner = Connection::tcp(port);
    ASSERT_TRUE(owner.send(token + "\n" + kRequest));
    expect_answered(owner.all(10s));
  }
  {
    const auto owner = Connection::tcp(port);
    ASSERT_TRUE(owner.send(token + "\n"));
    for (std::size_t i = 0; i < kIdlePeers; ++i)
      idle.push_back(Connection::tcp(port));
    ASSERT_TRUE(owner.send(kRequest));
    expect_answered(owner.all(10s));
  }

  // A peer that never sends its token is closed by the server after a while, without a word.
  const auto late = Connection::tcp(port);
  EXPECT_EQ(late.all(30s), "");
  stop(client);
}

} // namespace
} // namespace kovrix::lsp
