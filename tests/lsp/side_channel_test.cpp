// The side channel as another local tool sees it: the real server started on a workspace, and
// requests sent to it over its socket or its loopback port.
#include "tests/support/deadline.h"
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
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::lsp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::FixtureTree;
using testing::LspClient;
using testing::python_copy;
using testing::SideChannelPeer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// A side-channel connection the server must accept.
SideChannelPeer connected(SideChannelPeer peer) {
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function; a refused
  // connection is recorded as a failure and the peer is still handed back.
  EXPECT_TRUE(peer.connected());
  return peer;
}

// Starts the server and waits for its answer to `initialize`: the endpoint is bound by then.
void initialize(LspClient& client) {
  // A failed ASSERT here leaves only this helper, not the calling test, which goes on with its
  // next statement.
  ASSERT_TRUE(client.initialize().has_value());
}

// lstat looks at the entry itself instead of following a link. The mask drops the file type but
// keeps the set-id and sticky bits, so comparing with 0600 also demands that those are clear. If
// the entry is missing, the failure is recorded and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The server is another process and its stderr arrives in its own time, so the text is looked for
// every 20 ms instead of once. False means that ten seconds passed without it.
bool log_shows(const LspClient& client, std::string_view text) {
  const auto deadline = testing::deadline_in(10s);
  while (Clock::now() < deadline) {
    if (client.stderr_text().find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(SideChannelTest, UnixSocketAnswersOneRequestPerConnectionAndStreamsChanges) {
  const FixtureTree ws;
  ws.write("a.py", python_copy("a_"));
  ws.write("b.py", python_copy("b_"));
  LspClient client(ws.root(), {ws.root().string()});
  initialize(client);
  const auto socket = ws / ".kovrix/cache/kovrix.sock";
  // Read and write for the owner only, which keeps other users of the machine from connecting.
  EXPECT_EQ(mode_of(socket), 0600U);

  // `sent` holds the raw bytes, line end included, so that a case can leave the line end out;
  // `reply` is the exact text of the answer without its line end.
  struct Case {
    const char* name;
    std::string sent;
    std::string reply;
  };
  const std::string parse_error =
      R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})";
  // The id comes back whenever the request is an object that has one, and is null otherwise.
  // `[1,2]` is valid JSON without a method, so it gets -32601 and not the parse error. Method
  // names are case-sensitive: `Report/Subscribe` is not found, while `report/subscribe` below is
  // served.
  const Case cases[] = {
      {"id echoed",
       R"({"jsonrpc":"2.0","id":"a","method":"cluster/byId"})"
       "\n",
       R"({"error":{"code":-32602,"message":"missing id"},"id":"a","jsonrpc":"2.0"})"},
      {"object id echoed as it came",
       R"({"id":{"k":[1,"x"]},"method":"Report/Subscribe"})"
       "\n",
       R"({"error":{"code":-32601,"message":"method not found"},"id":{"k":[1,"x"]},)"
       R"("jsonrpc":"2.0"})"},
      {"not an object", "[1,2]\n",
       R"({"error":{"code":-32601,"message":"method not found"},"id":null,"jsonrpc":"2.0"})"},
      {"white space only", " \t\r\n", parse_error},
      {"nothing, then the end of the stream", "", parse_error},
      {"two values", "{} {}\n", parse_error},
      {"nested deeper than any request", std::string(100000, '[') + "\n", parse_error},
      // Only the first request of a connection is read.
      {"two requests",
       R"({"id":1,"method":"x"})"
       "\n"
       R"({"id":2,"method":"y"})"
       "\n",
       R"({"error":{"code":-32601,"message":"method not found"},"id":1,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = connected(SideChannelPeer::unix_socket(socket));
    ASSERT_TRUE(peer.send(c.sent));
    // Ends only the sending direction, so the reply can still be read. The case that sends nothing
    // depends on it: without a line end, the end of the stream is what tells the server that the
    // request is over.
    peer.end_sending();
    EXPECT_EQ(peer.line(), c.reply);
    // For the case with two requests this shows that id 2 never gets a reply.
    EXPECT_TRUE(peer.closes_silently());
  }

  // The whole report, with every occurrence and the schema text.
  {
    auto peer = connected(SideChannelPeer::unix_socket(socket));
    ASSERT_TRUE(peer.send(R"({"id":3,"method":"report/get"})"
                          "\n"));
    const Json reply = peer.message();
    ASSERT_TRUE(reply.contains("result")) << reply;
    EXPECT_EQ(reply["id"], 3);
    // The copies in a.py and b.py fall into one cluster with two occurrences.
    ASSERT_EQ(reply["result"]["clusters"].size(), 1U);
    EXPECT_EQ(reply["result"]["clusters"][0]["occurrences"].size(), 2U);
    EXPECT_FALSE(reply["result"]["schema_doc"].get<std::string>().empty());
  }

  // Unlike the connections above, this one stays open after its first reply, and later changes
  // arrive on it.
  auto subscriber = connected(SideChannelPeer::unix_socket(socket));
  ASSERT_TRUE(subscriber.send(R"({"id":"s","method":"report/subscribe","params":{"ignored":true}})"
                              "\n"));
  const Json subscribed = subscriber.message();
  ASSERT_TRUE(subscribed["result"]["generation"].is_number_unsigned()) << subscribed;
  EXPECT_EQ(subscribed["result"]["subscribed"], true);
  EXPECT_EQ(subscribed["id"], "s");
  // Taken before c.py is written, so that the change can be shown to be newer than what the
  // subscriber started from.
  const auto generation = subscribed["result"]["generation"].get<std::uint64_t>();

  // A third copy appears on disk: the file watch re-analyses and the subscriber hears of it.
  ws.write("c.py", python_copy("c_"));
  const Json changed = subscriber.message();
  EXPECT_EQ(changed["jsonrpc"], "2.0");
  EXPECT_EQ(changed["method"], "report/changed");
  // A notification carries no id, which is how a client tells it from a reply.
  EXPECT_FALSE(changed.contains("id"));
  EXPECT_GT(changed["params"]["generation"].get<std::uint64_t>(), generation) << changed;
  // The third copy joins the existing cluster, so one cluster counts as updated.
  EXPECT_EQ(changed["params"]["summary"]["clusters_updated"].size(), 1U) << changed;

  // The subscriber is still connected here, so the server has to shut down, and remove its socket,
  // with a stream open.
  client.shut_down(2, 10s);
  EXPECT_FALSE(fs::exists(socket));
}

TEST(SideChannelTest, TcpPortAnswersOnlyAfterTheToken) {
  const FixtureTree ws;
  ws.write("a.py", python_copy("a_"));
  ws.write("b.py", python_copy("b_"));
  LspClient client(ws.root(), {ws.root().string(), "--ipc-transport", "tcp"});
  initialize(client);
  const auto port_file = ws / ".kovrix/cache/kovrix.port";
  // The file holds the token, so being able to read it is what admits a client to the port.
  EXPECT_EQ(mode_of(port_file), 0600U);
  EXPECT_FALSE(fs::exists(ws / ".kovrix/cache/kovrix.sock"));
  const std::string text = testing::read_bytes(port_file);
  std::smatch match;
  // regex_match has to cover the whole text, so extra keys or a trailing line end would fail. The
  // matches point into `text`, which therefore has to be a named string that outlives them.
  ASSERT_TRUE(std::regex_match(text, match,
                               std::regex(R"re(\{"port":([0-9]+),"token":"([0-9a-f]{64})"\})re")))
      << text;
  const auto port = static_cast<std::uint16_t>(std::stoul(match[1]));
  const std::string token = match[2];
  std::string upper = token;
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  const std::string request = R"({"id":5,"method":"session/config"})"
                              "\n";
  // Near misses of the token: a trailing space, upper case, an empty line, one character short,
  // one too many, and a very long line. A valid request follows each of them, so the silence can
  // only come from the token.
  for (const std::string& wrong :
       {token + " \n", upper + "\n", std::string("\n"), token.substr(1) + "\n", token + "0\n",
        std::string(100000, 'a') + "\n"}) {
    // Cut to 80 characters because the last variant is 100000 long.
    SCOPED_TRACE(wrong.substr(0, 80));
    auto peer = connected(SideChannelPeer::tcp(port));
    ASSERT_TRUE(peer.send(wrong + request));
    EXPECT_TRUE(peer.closes_silently());
  }
  EXPECT_TRUE(log_shows(client, "ipc_tcp_token_rejected"));

  // The token line and the request in one write; CR LF ends the token line as well.
  auto peer = connected(SideChannelPeer::tcp(port));
  // The server may receive both lines in one read, so it must keep what follows the token line as
  // the start of the request.
  ASSERT_TRUE(peer.send(token + "\r\n" + request));
  const Json reply = peer.message();
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(reply["id"], 5);
  EXPECT_EQ(reply["result"]["workspace_root"], ws.root().string());
  EXPECT_TRUE(peer.closes_silently());
  // Some rejected lines above contain the whole token, so this covers the logging of refusals as
  // well as of the accepted connection.
  EXPECT_EQ(client.stderr_text().find(token), std::string::npos); // never logged

  client.shut_down(2, 10s);
  EXPECT_FALSE(fs::exists(port_file));
}

TEST(SideChannelTest, ASecondServerLeavesTheFirstOnesEndpointAlone) {
  const FixtureTree ws;
  ws.write("a.py", python_copy("a_"));
  ws.write("b.py", python_copy("b_"));
  const auto socket = ws / ".kovrix/cache/kovrix.sock";
  LspClient first(ws.root(), {ws.root().string()});
  initialize(first);

  // With `tcp` the second server would use a different endpoint, yet it must still give way to the
  // one already running.
  for (const char* transport : {"unix", "tcp"}) {
    SCOPED_TRACE(transport);
    LspClient second(ws.root(), {ws.root().string(), "--ipc-transport", transport});
    // Failing to get the side channel does not stop the second server from answering its editor.
    initialize(second);
    EXPECT_TRUE(log_shows(second, "ipc_socket_start_failed"));
    second.shut_down(2, 10s);
    EXPECT_FALSE(fs::exists(ws / ".kovrix/cache/kovrix.port"));
  }

  // The first server's socket outlived the second one and still answers.
  auto peer = connected(SideChannelPeer::unix_socket(socket));
  // Asked about a.py alone, the report still counts the matching copy in b.py, hence two
  // occurrences.
  ASSERT_TRUE(peer.send(R"({"id":1,"method":"report/forFile","params":{"path":"a.py"}})"
                        "\n"));
  const Json reply = peer.message();
  ASSERT_TRUE(reply.contains("result")) << reply;
  EXPECT_EQ(reply["result"]["total_occurrences"], 2);
  first.shut_down(2, 10s);
  EXPECT_FALSE(fs::exists(socket));
}

} // namespace
} // namespace kovrix::lsp
