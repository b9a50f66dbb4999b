// The server on a workspace shaped by someone else: a `.kovrix.toml` that is not a file.
// Started with a relative root and spoken to as an editor does, with `initialized` after the
// answer to `initialize`.
#include "tests/support/deadline.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/renamed_copies.h"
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
