// The two roads by which a change reaches the analysis: the disk, watched by the server on its
// own, and the editor's notifications, applied at once.
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kovrix::lsp {
namespace {

using testing::FixtureTree;
using testing::LspClient;
using namespace std::chrono_literals;

// A server on `ws`, initialised, with the start-up notifications read.
void start(LspClient& client) {
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());
  ASSERT_TRUE(client.notification("kovrix/analysisState").has_value());
}

TEST(ChangeFlowTest, AFileChangedOnDiskIsAnalysedAndAnnounced) {
  FixtureTree ws;
  ws.write("a.py", testing::python_copy("one_"));
  LspClient client(ws.root(), {ws.root().string()});
  start(client);

  ws.write("b.py", testing::python_copy("two_"));

  // The states and the change travel on two channels, so only the order within each is fixed.
  std::vector<std::string> states;
  std::optional<nlohmann::json> changed;
  std::optional<nlohmann::json> pass_log;
  while (!(changed && states.size() >= 2 && states.back() == "idle")) {
    auto m = client.next(30s);
    ASSERT_TRUE(m.has_value()) << client.stderr_text();
    if (testing::is_method(*m, "kovrix/analysisState"))
      states.push_back((*m)["params"]["state"]);
    else if (testing::is_method(*m, "kovrix/reportChanged")) {
      EXPECT_TRUE(pass_log.has_value()) << "the log message comes first";
      changed = (*m)["params"];
    } else if (testing::is_method(*m, "window/logMessage"))
      pass_log = (*m)["params"];
  }
  EXPECT_EQ(states.front(), "running");
  EXPECT_EQ((*changed)["generation"], 2);
  EXPECT_EQ((*changed)["summary"]["clusters_added"], 1);
  ASSERT_TRUE(pass_log.has_value());
  EXPECT_EQ((*pass_log)["type"], 3);
  EXPECT_TRUE((*pass_log)["message"].get<std::string>().starts_with(
      "Kovrix analysis pass 2: 1 added, 0 removed, 0 updated (worst weight "));

  client.request(9, "shutdown");
  client.notify("exit");
  EXPECT_EQ(client.wait(10s), 0);
}

// The editor's road applies before the watcher's quiet spell is over, with no analysis state
// and no pass log message of its own.
TEST(ChangeFlowTest, AnEditorNotificationAppliesAtOnce) {
  struct Case {
    std::string_view method;
    bool watched_files;
  };
  for (const Case c : {Case{"workspace/didChangeWatchedFiles", true},
                       Case{"textDocument/didSave", false}}) {
    FixtureTree ws;
    ws.write("a.py", testing::python_copy("one_"));
    LspClient client(ws.root(), {ws.root().string()});
    start(client);

    ws.write("b.py", testing::python_copy("two_"));
    const std::string uri = "file://" + (ws / "b.py").string();
    if (c.watched_files)
      client.notify(std::string(c.method), {{"changes", {{{"uri", uri}, {"type", 1}}}}});
    else
      client.notify(std::string(c.method), {{"textDocument", {{"uri", uri}}}});

    // The watcher sees the same write a quarter of a second later and finds nothing new; its
    // empty pass may overtake the editor's notification on the wire, but the change itself
    // must be the editor road's.
    std::optional<nlohmann::json> added;
    while (!added) {
      const auto m = client.next(10s);
      ASSERT_TRUE(m.has_value()) << c.method;
      if (testing::is_method(*m, "window/logMessage")) {
        EXPECT_EQ((*m)["params"]["message"].get<std::string>().find(" 1 added"), std::string::npos)
            << c.method << ": the watcher's pass found the change first";
      }
      if (testing::is_method(*m, "kovrix/reportChanged") &&
          (*m)["params"]["summary"]["clusters_added"] == 1)
        added = (*m)["params"];
    }
    EXPECT_EQ((*added)["generation"], 2) << c.method;

    client.request(9, "shutdown");
    client.notify("exit");
    EXPECT_EQ(client.wait(10s), 0);
  }
}

// The editor's text is never used: a change the editor reports but that is not on disk
// changes nothing, while a document that does not name a file is ignored.
TEST(ChangeFlowTest, EditorTextIsIgnoredAndOnlyTheDiskCounts) {
  FixtureTree ws;
  ws.write("a.py", testing::python_copy("one_"));
  ws.write("b.py", "x = 1\n");
  LspClient client(ws.root(), {ws.root().string()});
  start(client);

  const std::string uri = "file://" + (ws / "b.py").string();
  client.notify("textDocument/didOpen",
                {{"textDocument",
                  {{"uri", uri}, {"languageId", "python"}, {"version", 1},
                   {"text", testing::python_copy("two_")}}}});
  client.notify("textDocument/didChange",
                {{"textDocument", {{"uri", uri}, {"version", 2}}},
                 {"contentChanges", {{{"text", testing::python_copy("two_")}}}}});
  client.notify("textDocument/didOpen", {{"textDocument", {{"uri", "untitled:Untitled-1"}}}});
  client.request(2, "textDocument/diagnostic", {{"textDocument", {{"uri", uri}}}});
  const auto answer = client.answer(2, 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["result"]["items"], nlohmann::json::array());
  for (const auto& m : client.skipped)
    EXPECT_FALSE(testing::is_method(m, "kovrix/reportChanged")) << m.dump();

  client.request(9, "shutdown");
  client.notify("exit");
  EXPECT_EQ(client.wait(10s), 0);
}

} // namespace
} // namespace kovrix::lsp
