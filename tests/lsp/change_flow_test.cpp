// The two routes by which a change reaches the analysis: the disk, watched by the server on its
// own, and the editor's notifications, applied at once.
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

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

// The editor's route applies before the watcher's quiet spell is over, with no analysis state
// and no pass log message of its own.
TEST(ChangeFlowTest, AnEditorNotificationAppliesAtOnce) {
  struct Case {
    std::string_view method;
    bool watched_files;
  };
  for (const Case c :
       {Case{"workspace/didChangeWatchedFiles", true}, Case{"textDocument/didSave", false}}) {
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
    // must be the editor route's.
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

// A save reaches the server twice, through the editor's notification and through its own
// watcher; the bytes decide what is announced, not the routes. A save that changed the file is
// announced once, whichever route applies it; one that wrote the bytes already analysed, or a
// notification with no write behind it, runs no pass and announces nothing (no change, no
// analysis state). A later change on disk alone marks the end of what the case may cause.
TEST(ChangeFlowTest, ASaveIsAnnouncedOnceAndUnchangedBytesNotAtAll) {
  struct Case {
    std::string_view name;
    bool write;                    // the file is written to disk
    bool new_bytes;                // with bytes other than the analysed ones
    std::string_view notification; // the editor's, or none
  };
  const Case cases[] = {
      {"new bytes, both routes", true, true, "textDocument/didSave"},
      {"new bytes, both routes, watched files", true, true, "workspace/didChangeWatchedFiles"},
      {"same bytes, both routes", true, false, "textDocument/didSave"},
      {"same bytes, disk only", true, false, ""},
      {"no write, editor only", false, false, "textDocument/didSave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree ws;
    ws.write("a.py", testing::python_copy("one_"));
    ws.write("b.py", "x = 1\n");
    LspClient client(ws.root(), {ws.root().string()});
    start(client);

    const auto saved = ws / "b.py";
    if (c.write) {
      if (c.new_bytes)
        ws.write("b.py", testing::python_copy("two_"));
      else
        testing::rewrite_later(saved, testing::read_bytes(saved));
    }
    const std::string uri = "file://" + saved.string();
    if (c.notification == "textDocument/didSave")
      client.notify("textDocument/didSave", {{"textDocument", {{"uri", uri}}}});
    else if (!c.notification.empty())
      client.notify(std::string(c.notification), {{"changes", {{{"uri", uri}, {"type", 2}}}}});
    // Past the watcher's quiet spell, then a change only the disk tells of: its own pass comes
    // after whatever the save caused.
    std::this_thread::sleep_for(800ms);
    ws.write("z.py", testing::python_copy("three_"));

    const int last_generation = c.new_bytes ? 3 : 2;
    // The states and the changes travel on two channels, so only the order within each is
    // fixed: read until the last write's change is in and every pass begun has ended.
    std::vector<nlohmann::json> changes;
    int running = 0;
    int idle = 0;
    bool last_seen = false;
    while (!(last_seen && running > 0 && idle == running)) {
      const auto m = client.next(30s);
      ASSERT_TRUE(m.has_value()) << client.stderr_text();
      if (testing::is_method(*m, "kovrix/reportChanged")) {
        changes.push_back((*m)["params"]);
        last_seen = last_seen || (*m)["params"]["generation"] == last_generation;
      } else if (testing::is_method(*m, "kovrix/analysisState")) {
        const auto state = (*m)["params"]["state"];
        running += state == "running" ? 1 : 0;
        idle += state == "idle" ? 1 : 0;
      }
    }
    // One announcement per generation: the save's (when it changed bytes) and the last write's.
    ASSERT_EQ(changes.size(), static_cast<std::size_t>(last_generation - 1));
    if (c.new_bytes) {
      EXPECT_EQ(changes[0]["generation"], 2);
      EXPECT_EQ(changes[0]["summary"]["clusters_added"], 1);
      // The editor's route runs no analysis state of its own; the watcher's pass, if it came
      // first, ran one.
      EXPECT_LE(running, 2);
    } else {
      EXPECT_EQ(running, 1) << "only the last write's pass runs";
    }

    client.request(9, "shutdown");
    client.notify("exit");
    EXPECT_EQ(client.wait(10s), 0);
  }
}

// A pass on the disk's route that adds, removes and updates no cluster runs (with its states)
// but tells neither the log nor the editor; the next pass that changes a cluster is announced
// with the generation the quiet one moved past.
TEST(ChangeFlowTest, APassThatChangesNoClusterIsNotAnnounced) {
  FixtureTree ws;
  ws.write("a.py", testing::python_copy("one_"));
  ws.write("b.py", testing::python_copy("two_"));
  ws.write("c.py", "x = 1\n");
  LspClient client(ws.root(), {ws.root().string()});
  start(client);

  std::vector<nlohmann::json> changes;
  std::vector<std::string> pass_logs;
  int running = 0;
  int idle = 0;
  // Reads until `passes` passes have run and ended, and `announced` changes are in.
  const auto read_until = [&](int passes, std::size_t announced) {
    while (!(running >= passes && idle == running && changes.size() >= announced)) {
      const auto m = client.next(30s);
      ASSERT_TRUE(m.has_value()) << client.stderr_text();
      if (testing::is_method(*m, "kovrix/reportChanged")) {
        changes.push_back((*m)["params"]);
      } else if (testing::is_method(*m, "window/logMessage")) {
        const std::string text = (*m)["params"]["message"];
        if (text.starts_with("Kovrix analysis pass"))
          pass_logs.push_back(text);
      } else if (testing::is_method(*m, "kovrix/analysisState")) {
        const auto state = (*m)["params"]["state"];
        running += state == "running" ? 1 : 0;
        idle += state == "idle" ? 1 : 0;
      }
    }
  };

  ws.write("c.py", "y = 2\n"); // analysed bytes change, no cluster does
  read_until(1, 0);
  ws.write("z.py", testing::python_copy("three_"));
  read_until(2, 1);
  ASSERT_EQ(changes.size(), 1u) << changes[0].dump();
  EXPECT_EQ(changes[0]["generation"], 3);
  EXPECT_EQ(changes[0]["summary"]["clusters_removed"], 0);
  ASSERT_EQ(pass_logs.size(), 1u) << pass_logs[0];
  EXPECT_TRUE(pass_logs[0].starts_with("Kovrix analysis pass 3: ")) << pass_logs[0];

  client.request(9, "shutdown");
  client.notify("exit");
  EXPECT_EQ(client.wait(10s), 0);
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
  client.notify("textDocument/didOpen", {{"textDocument",
                                          {{"uri", uri},
                                           {"languageId", "python"},
                                           {"version", 1},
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
