// Whole sessions against the real server, run the way editors run them (with `initialized`,
// relative roots, cursors on a diagnostic's first character): how a session ends and what it
// leaves behind, how often a change is announced, and messages that must not stop serving.
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::lsp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::FixtureTree;
using testing::LspClient;
using testing::python_copy;
using namespace std::chrono_literals;

std::string file_uri(const fs::path& path) {
  return "file://" + path.string();
}

std::string frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Everything the server sends until it has been quiet for `quiet`.
std::vector<Json> until_quiet(LspClient& client, std::chrono::milliseconds quiet) {
  std::vector<Json> out;
  while (auto m = client.next(quiet))
    out.push_back(std::move(*m));
  return out;
}

// The analysis pass messages and report-change notifications among `messages`.
struct Announcements {
  std::vector<std::string> pass_logs;
  std::vector<Json> changes;
};
Announcements announcements(const std::vector<Json>& messages) {
  Announcements out;
  for (const auto& m : messages) {
    if (testing::is_method(m, "kovrix/reportChanged"))
      out.changes.push_back(m["params"]);
    else if (testing::is_method(m, "window/logMessage") &&
             m["params"]["message"].get<std::string>().starts_with("Kovrix analysis pass"))
      out.pass_logs.push_back(m["params"]["message"]);
  }
  return out;
}

void end_session(LspClient& client, int id) {
  client.request(id, "shutdown");
  ASSERT_TRUE(client.answer(id).has_value());
  client.notify("exit");
  EXPECT_EQ(client.wait(30s), 0) << client.stderr_text();
}

// Two copies of one Python function, and a cached report from an earlier run when `seeded`.
void two_copies(const FixtureTree& ws, bool seeded) {
  ws.write("a.py", python_copy("a_"));
  ws.write("b.py", python_copy("b_"));
  if (!seeded)
    return;
  LspClient first(ws.root(), {ws.root().string()});
  first.close_input();
  ASSERT_EQ(first.wait(30s), 0);
  ASSERT_TRUE(fs::exists(ws / ".kovrix/cache/live-report.json"));
}

TEST(ServerSessionTest, AnEditorSessionEndsThroughItsDestructorsAndLeavesNoEndpoint) {
  struct Case {
    const char* transport;
    const char* endpoint;
    bool seeded;
  };
  for (const Case c : {Case{"unix", "kovrix.sock", false}, Case{"tcp", "kovrix.port", false},
                       Case{"unix", "kovrix.sock", true}, Case{"tcp", "kovrix.port", true}}) {
    SCOPED_TRACE(std::string(c.transport) + (c.seeded ? ", seeded" : ""));
    const FixtureTree ws;
    two_copies(ws, c.seeded);
    const fs::path endpoint = ws / ".kovrix/cache" / c.endpoint;
    LspClient client(ws.root(), {ws.root().string(), "--ipc-transport", c.transport});
    ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());
    EXPECT_TRUE(fs::exists(endpoint));

    // Requests and notifications whose work runs off the serving thread.
    const std::string uri = file_uri(ws / "a.py");
    client.notify(
        "textDocument/didOpen",
        {{"textDocument", {{"uri", uri}, {"languageId", "python"}, {"version", 1}, {"text", ""}}}});
    client.request(2, "textDocument/diagnostic", {{"textDocument", {{"uri", uri}}}});
    ASSERT_TRUE(client.answer(2).has_value());
    client.request(3, "kovrix/reportGet", Json::object());
    ASSERT_TRUE(client.answer(3).has_value());

    // Only the side channel's destructor removes the file.
    end_session(client, 4);
    EXPECT_FALSE(fs::exists(endpoint));
  }
}

TEST(ServerSessionTest, ADeeplyNestedMessageIsRefusedAndServingGoesOn) {
  const FixtureTree ws;
  two_copies(ws, false);
  LspClient client(ws.root(), {ws.root().string()});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());

  const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
      text += open;
    text += "1";
    for (std::size_t i = 0; i < depth; ++i)
      text += close;
    return text;
  };
  struct Case {
    const char* name;
    std::string params;
  };
  const Case cases[] = {
      {"60,000 objects", nested(60000, R"({"a":)", "}")},
      {"200,000 arrays", nested(200000, "[", "]")},
  };
  int id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client.send_raw(frame(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"kovrix/reportGet","params":)" + c.params + "}"));
    const auto refused =
        client.next_where([](const Json& m) { return m.contains("error") && m.contains("id"); });
    ASSERT_TRUE(refused.has_value()) << client.stderr_text();
    EXPECT_EQ((*refused)["error"]["code"], -32700);
    EXPECT_TRUE((*refused)["id"].is_null());

    client.request(id + 1, "kovrix/sessionConfig", Json::object());
    const auto served = client.answer(id + 1);
    ASSERT_TRUE(served.has_value()) << client.stderr_text();
    EXPECT_TRUE(served->contains("result")) << served->dump();
    id += 2;
  }
  end_session(client, 99);
}

// A frame followed by a stray byte: the message after it is still read, and the stray byte is
// reported.
TEST(ServerSessionTest, AStrayByteBetweenFramesLosesNoMessage) {
  const FixtureTree ws;
  two_copies(ws, false);
  LspClient client(ws.root(), {ws.root().string()});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());
  const auto request = [](int id) {
    return frame(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                 R"(,"method":"kovrix/sessionConfig","params":{}})");
  };
  client.send_raw(request(2) + "x" + request(3) + request(4));
  // Answers may come in any order.
  std::vector<int> answered;
  while (answered.size() < 3) {
    const auto answer = client.next_where([](const Json& m) { return m.contains("id"); }, 10s);
    ASSERT_TRUE(answer.has_value()) << client.stderr_text();
    EXPECT_TRUE(answer->contains("result")) << answer->dump();
    answered.push_back((*answer)["id"]);
  }
  std::sort(answered.begin(), answered.end());
  EXPECT_EQ(answered, (std::vector<int>{2, 3, 4}));
  EXPECT_NE(client.stderr_text().find("stray bytes before a frame header dropped"),
            std::string::npos);
  end_session(client, 9);
}

// Everything the server sends until the seed of a cached report is over: the first idle
// analysis state after `initialized` (which says "running" while the seed is under way, and the
// seed's own last state is "idle"), however long the analysis takes.
std::vector<Json> until_seeded(LspClient& client) {
  std::vector<Json> out;
  while (auto m = client.next(60s)) {
    out.push_back(std::move(*m));
    if (testing::is_method(out.back(), "kovrix/analysisState") &&
        out.back()["params"]["state"] == "idle")
      return out;
  }
  ADD_FAILURE() << "the seed never went idle";
  return out;
}

// The generation an announcement is of, for a change or for its pass message.
std::uint64_t generation_of(const Json& change) {
  return change["generation"];
}
std::uint64_t generation_of(const std::string& pass_log) {
  return std::stoull(pass_log.substr(std::string_view("Kovrix analysis pass ").size()));
}

// The seed's refresh of a cached report is announced once; so is a change that the editor
// reports and the file watcher sees as well; the watcher's pass that finds nothing new is not
// announced at all.
TEST(ServerSessionTest, OneChangeIsAnnouncedOnceAndAnEmptyPassNotAtAll) {
  const FixtureTree ws;
  two_copies(ws, /*seeded=*/true);
  LspClient client(ws.root(), {ws.root().string()});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());
  // The seed moves the report to a new generation even when it finds nothing new, and says
  // so, once (unless it was done before the editor could hear of it). Its announcement goes
  // through the forwarder and may come after its idle state: what belongs to the seed is told
  // by its generation, the session's once the seed is over.
  auto seeding = until_seeded(client);
  client.request(2, "kovrix/reportDelta", Json::object());
  std::optional<Json> answer;
  while (!answer) {
    auto m = client.next();
    ASSERT_TRUE(m.has_value()) << client.stderr_text();
    if (m->contains("id") && (*m)["id"] == 2)
      answer = std::move(*m);
    else
      seeding.push_back(std::move(*m));
  }
  const std::uint64_t seed_generation = (*answer)["result"]["to_generation"];

  ws.write("c.py", python_copy("c_"));
  client.notify(
      "textDocument/didOpen",
      {{"textDocument",
        {{"uri", file_uri(ws / "c.py")}, {"languageId", "python"}, {"version", 1}, {"text", ""}}}});
  auto later = until_quiet(client, 3s);
  seeding.insert(seeding.end(), later.begin(), later.end());
  Announcements seed;
  Announcements edit;
  const auto all = announcements(seeding);
  for (const auto& change : all.changes)
    (generation_of(change) <= seed_generation ? seed : edit).changes.push_back(change);
  for (const auto& log : all.pass_logs)
    (generation_of(log) <= seed_generation ? seed : edit).pass_logs.push_back(log);
  EXPECT_LE(seed.changes.size(), 1U) << Json(seed.changes).dump();
  EXPECT_LE(seed.pass_logs.size(), 1U) << Json(seed.pass_logs).dump();
  ASSERT_EQ(edit.changes.size(), 1U) << Json(edit.changes).dump();
  EXPECT_EQ(edit.changes[0]["summary"]["clusters_updated"], 1) << edit.changes[0].dump();
  EXPECT_TRUE(edit.pass_logs.empty()) << Json(edit.pass_logs).dump();

  // A save that changes nothing: no announcement from either route.
  client.notify("textDocument/didSave", {{"textDocument", {{"uri", file_uri(ws / "c.py")}}}});
  // Written beside it and renamed over it, as editors save: a route that read the file while it
  // was rewritten in place would see it cut short, and that is a change.
  ws.write("c.py.saving", python_copy("c_"));
  fs::rename(ws / "c.py.saving", ws / "c.py");
  const auto unchanged = announcements(until_quiet(client, 3s));
  EXPECT_TRUE(unchanged.changes.empty()) << Json(unchanged.changes).dump();
  EXPECT_TRUE(unchanged.pass_logs.empty()) << Json(unchanged.pass_logs).dump();
  end_session(client, 9);
}

TEST(ServerSessionTest, ARootThatIsNotAnExistingDirectoryIsRefusedAndNothingIsCreated) {
  const FixtureTree ws;
  ws.write("file.py", "x = 1\n");
  struct Case {
    const char* root;
    const char* error;
  };
  for (const Case c :
       {Case{"does/not/exist", "does not exist"}, Case{"file.py", "is not a directory"}}) {
    SCOPED_TRACE(c.root);
    LspClient client(ws.root(), {c.root});
    EXPECT_EQ(client.wait(10s), 1);
    EXPECT_NE(client.stderr_text().find(c.error), std::string::npos) << client.stderr_text();
  }
  EXPECT_FALSE(fs::exists(ws / "does"));
  EXPECT_FALSE(fs::exists(ws / ".kovrix"));
}

// Started from the parent directory with the root's relative name, as editors often do.
TEST(ServerSessionTest, ARelativeRootStillFollowsChangesOnDisk) {
  const FixtureTree parent;
  parent.write("ws/a.py", python_copy("a_"));
  LspClient client(parent.root(), {"ws"});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).has_value());

  parent.write("ws/b.py", python_copy("b_"));
  const auto changed = client.notification("kovrix/reportChanged", 30s);
  ASSERT_TRUE(changed.has_value()) << client.stderr_text();
  EXPECT_EQ((*changed)["params"]["summary"]["clusters_added"], 1) << changed->dump();
  EXPECT_FALSE(fs::exists(parent / "ws/ws"));
  end_session(client, 9);
}

TEST(ServerSessionTest, TheStartUpLogNamesTheRankingMode) {
  const FixtureTree ws;
  LspClient client(ws.root(), {ws.root().string(), "--ranking-structural-only", "keep"});
  ASSERT_TRUE(client.initialize(1).has_value());
  end_session(client, 9);
  const std::string log = client.stderr_text();
  EXPECT_NE(log.find("ranking_structural_only=keep"), std::string::npos) << log;
  EXPECT_EQ(log.find("Some("), std::string::npos) << log;
}

} // namespace
} // namespace kovrix::lsp
