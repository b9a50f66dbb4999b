// The server on a workspace shaped by someone else: a file whose name is not UTF-8, and a
// `.kovrix.toml` that is not a file. Started with a relative root and spoken to as an editor
// does, with `initialized` after the answer to `initialize`.
#include "tests/support/deadline.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/renamed_copies.h"
#include "tests/support/side_channel_peer.h"
#include "tests/support/waiting_fifo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kovrix::lsp {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::LspClient;
using namespace std::chrono_literals;

// How many times the server's log holds `text` so far.
std::size_t times_logged(const LspClient& client, std::string_view text) {
  const std::string log = client.stderr_text();
  std::size_t count = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
    ++count;
  return count;
}

// Waits until the server's log holds `text`.
bool logged_within(const LspClient& client, std::string_view text,
                   std::chrono::milliseconds limit) {
  const auto deadline = testing::deadline_in(limit);
  while (std::chrono::steady_clock::now() < deadline) {
    if (times_logged(client, text) > 0)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The number of copies in each cluster of the live report, or none when it is not served.
std::optional<std::vector<std::size_t>> cluster_sizes(LspClient& client, int id) {
  client.request(id, "kovrix/reportGet", nlohmann::json::object());
  const auto answer = client.answer(id);
  if (!answer || !answer->contains("result") || !(*answer)["result"].is_object())
    return std::nullopt;
  std::vector<std::size_t> sizes;
  for (const auto& cluster : (*answer)["result"]["clusters"])
    sizes.push_back(cluster["occurrences"].size());
  return sizes;
}

// Asks for the live report until its clusters have `expected` copies or time runs out.
std::optional<std::vector<std::size_t>>
cluster_sizes_until(LspClient& client, int& id, const std::vector<std::size_t>& expected) {
  const auto deadline = testing::deadline_in(20s);
  std::optional<std::vector<std::size_t>> sizes;
  while (std::chrono::steady_clock::now() < deadline) {
    sizes = cluster_sizes(client, ++id);
    if (sizes == expected)
      break;
    std::this_thread::sleep_for(100ms);
  }
  return sizes;
}

// A report names its files by their paths as text, so a file whose name is not UTF-8 cannot be
// in one: the server leaves it out with a warning naming it escaped and serves the rest, from
// the first analysis through a change of that file on disk and a refresh to a start from the
// cached report.
TEST(HostileWorkspaceTest, AFileNameThatIsNotUtf8IsLeftOutOfEveryReport) {
  const FixtureTree ws;
  testing::write_python_pair(ws);
  const std::string bad = "\xff\xfe\x80.py";
  ws.write(bad, testing::python_copy("three_"));
  // The analysis walks the root's canonical form.
  const std::string warning = "file skipped; its path is not valid UTF-8 path=\"" +
                              ws.root().string() + "/\\xFF\\xFE\\x80.py\"";
  const std::vector<std::size_t> pair{2};
  const std::vector<std::size_t> with_c{3};
  {
    LspClient client(ws.root(), {"."});
    ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value()) << client.stderr_text();
    int id = 1;
    EXPECT_EQ(cluster_sizes(client, ++id), pair) << client.stderr_text();
    EXPECT_EQ(times_logged(client, warning), 1U) << client.stderr_text();
    EXPECT_TRUE(fs::exists(ws / ".kovrix/cache/live-report.json")) << "the state file is written";
    auto peer = testing::SideChannelPeer::unix_socket(ws / ".kovrix/cache/kovrix.sock");
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(R"({"jsonrpc":"2.0","id":1,"method":"report/get","params":{}})"
                          "\n"));
    const auto side = peer.message();
    EXPECT_TRUE(side.contains("result")) << side.dump();

    // The file changes on disk, and another copy comes: the report follows the copy only.
    testing::rewrite_later(ws / bad, testing::python_copy("four_"));
    ws.write("c.py", testing::python_copy("five_"));
    EXPECT_EQ(cluster_sizes_until(client, id, with_c), with_c) << client.stderr_text();

    client.request(++id, "workspace/executeCommand", {{"command", "kovrix.lsp.refreshReport"}});
    const auto refreshed = client.answer(id);
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_FALSE(refreshed->contains("error")) << refreshed->dump();
    EXPECT_EQ(cluster_sizes(client, ++id), with_c);
    client.shut_down(++id, 10s);
  }

  // Started again, the server serves the cached report (its first analysis's) at once, then
  // installs and caches its own analysis of the tree as it is now (which may come first).
  LspClient again(ws.root(), {"."});
  ASSERT_TRUE(again.initialize(1, /*initialized=*/true).has_value());
  EXPECT_TRUE(logged_within(again, "lsp_seeded_from_cache", 10s)) << again.stderr_text();
  const auto served = cluster_sizes(again, 2);
  EXPECT_TRUE(served == pair || served == with_c);
  EXPECT_TRUE(logged_within(again, "state_file_written", 30s)) << again.stderr_text();
  EXPECT_TRUE(logged_within(again, warning, 10s));
  int again_id = 2;
  EXPECT_EQ(cluster_sizes_until(again, again_id, with_c), with_c);
  again.shut_down(++again_id, 10s);
}

// A `.kovrix.toml` that is not a file stops a start without a cached report, as a malformed
// one does, and at once: a FIFO is never opened, so its writer keeps waiting.
TEST(HostileWorkspaceTest, AConfigurationThatIsNoFileStopsAnUnseededStart) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a directory");
    const FixtureTree ws;
    testing::write_python_pair(ws);
    std::optional<testing::WaitingFifo> writer;
    if (fifo)
      writer.emplace(ws / ".kovrix.toml");
    else
      ws.mkdir(".kovrix.toml");
    LspClient client(ws.root(), {"."});
    client.request(1, "initialize", LspClient::initialize_params());
    EXPECT_EQ(client.wait(30s), 1);
    EXPECT_NE(client.stderr_text().find("kovrix-lsp backend failed to initialise"),
              std::string::npos)
        << client.stderr_text();
    EXPECT_NE(
        client.stderr_text().find("failed to read " + (ws / ".kovrix.toml").string() + ": " +
                                  (fifo ? "not a regular file" : "Is a directory (os error 21)")),
        std::string::npos)
        << client.stderr_text();
    if (writer) {
      EXPECT_TRUE(writer->writer_still_waiting()) << "the FIFO was opened";
    }
  }
}

// A `.kovrix.toml` replaced by a FIFO while the server runs is a failed reload, as a malformed
// one is: logged, and the configuration before it kept, so what it excluded stays excluded.
TEST(HostileWorkspaceTest, AConfigurationReplacedByAFifoKeepsThePriorOne) {
  const FixtureTree ws;
  testing::write_python_pair(ws);
  ws.write("c.py", testing::python_copy("three_"));
  ws.write(".kovrix.toml", "[defaults]\nexclude = [\"b.py\"]\n");
  LspClient client(ws.root(), {"."});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value()) << client.stderr_text();
  int id = 1;
  ASSERT_EQ(cluster_sizes(client, ++id), (std::vector<std::size_t>{2}));

  testing::WaitingFifo writer(ws / ".kovrix.toml.new");
  fs::rename(ws / ".kovrix.toml.new", ws / ".kovrix.toml");
  EXPECT_TRUE(
      logged_within(client, "kovrix_toml_reload_failed; keeping prior exclusion config", 30s))
      << client.stderr_text();
  EXPECT_NE(client.stderr_text().find("failed to read " + (ws / ".kovrix.toml").string() +
                                      ": not a regular file"),
            std::string::npos)
      << client.stderr_text();
  EXPECT_EQ(cluster_sizes(client, ++id), (std::vector<std::size_t>{2})) << "b.py stays excluded";
  client.shut_down(++id, 10s);
  EXPECT_TRUE(writer.writer_still_waiting()) << "the FIFO was opened";
}

} // namespace
} // namespace kovrix::lsp
