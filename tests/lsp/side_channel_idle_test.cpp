// Peers of the side channel that connect and then say nothing, or next to nothing: they must
// never keep the server's owner from being answered, and they do not hold their places forever.
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/renamed_copies.h"
#include "tests/support/side_channel_peer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kovrix::lsp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::FixtureTree;
using testing::LspClient;
using testing::SideChannelPeer;
using namespace std::chrono_literals;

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

TEST(SideChannelIdleTest, SocketPeersTricklingBytesDoNotLockOutTheOwner) {
  const FixtureTree ws;
  ws.write("a.py", testing::python_copy("a_"));
  LspClient client(ws.root(), {ws.root().string()});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());
  const fs::path socket = ws / ".kovrix/cache/kovrix.sock";

  std::vector<SideChannelPeer> idle;
  for (std::size_t i = 0; i < kIdlePeers; ++i) {
    idle.push_back(SideChannelPeer::unix_socket(socket));
    ASSERT_TRUE(idle.back().connected());
    idle.back().send("{");
  }
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto owner = SideChannelPeer::unix_socket(socket);
    ASSERT_TRUE(owner.connected());
    ASSERT_TRUE(owner.send(kRequest));
    expect_answered(owner.all(10s));
    for (const auto& peer : idle)
      peer.send(" "); // a byte now and then
  }
  client.shut_down(99, 30s);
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

  std::vector<SideChannelPeer> idle;
  for (std::size_t i = 0; i < kIdlePeers; ++i) {
    idle.push_back(SideChannelPeer::tcp(port));
    ASSERT_TRUE(idle.back().connected());
  }
  // The owner, once with its token and request in one write, once with the token first and
  // the request after more idle peers have come.
  {
    auto owner = SideChannelPeer::tcp(port);
    ASSERT_TRUE(owner.send(token + "\n" + kRequest));
    expect_answered(owner.all(10s));
  }
  {
    auto owner = SideChannelPeer::tcp(port);
    ASSERT_TRUE(owner.send(token + "\n"));
    for (std::size_t i = 0; i < kIdlePeers; ++i)
      idle.push_back(SideChannelPeer::tcp(port));
    ASSERT_TRUE(owner.send(kRequest));
    expect_answered(owner.all(10s));
  }

  // A peer that never sends its token is closed by the server after a while, without a word.
  auto late = SideChannelPeer::tcp(port);
  EXPECT_EQ(late.all(30s), "");
  client.shut_down(99, 30s);
}

} // namespace
} // namespace kovrix::lsp
