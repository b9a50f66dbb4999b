// The server as an editor sees it: the process started on a workspace, spoken to over its
// standard streams, and its answers, notifications and exit status checked.
#include "lsp/capabilities.h"
#include "tests/support/deadline.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/slow_workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix::lsp {
namespace {

using testing::FixtureTree;
using testing::LspClient;
using namespace std::chrono_literals;

// Written to one file it gives the analysis something to read; written to two, as in the seeded
// start below, it makes a pair of identical functions.
constexpr std::string_view kTotalFunction = "def total(items):\n"
                                            "    s = 0\n"
                                            "    for i in items:\n"
                                            "        if i > 0:\n"
                                            "            s = s + i * 2\n"
                                            "    return s\n";

// The default null names no editor process, so tests that are not about the editor's end leave the
// server without one to watch.
nlohmann::json init_params(nlohmann::json process_id = nullptr) {
  return LspClient::initialize_params(std::move(process_id));
}

// Waits until the server's log holds `text`.
bool log_shows(const LspClient& client, std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = testing::deadline_in(limit);
  // Polls every 20 ms and returns as soon as the text is there, so a generous limit costs time
  // only when the text never comes.
  while (std::chrono::steady_clock::now() < deadline) {
    if (client.stderr_text().find(text) != std::string::npos)
      return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The order of the messages is the test: each request is sent in a phase of the connection that
// decides its answer, from before initialize to after shutdown.
TEST(LspServerTest, LifecycleFromInitializeToExit) {
  const FixtureTree ws;
  ws.write("a.py", kTotalFunction);
  LspClient client(ws.root(), {ws.root().string()});

  // Any request before initialize is refused with -32002, the protocol's code for a server not yet
  // initialized.
  client.request(1, "textDocument/codeLens", {{"textDocument", {{"uri", "file:///x.py"}}}});
  EXPECT_EQ(client.answer(1).value()["error"]["code"], -32002);

  client.request(2, "initialize", init_params());
  const auto init = client.answer(2).value();
  EXPECT_EQ(init["result"], initialize_result());
  // The line above compares with the server's own initialize_result(), which moves along with any
  // change to it. The fixed count makes a capability added or dropped there show up here.
  EXPECT_EQ(init["result"]["capabilities"].size(), 5U);
  // The analysis ran before the first answer: its report is already cached on disk.
  EXPECT_TRUE(std::filesystem::exists(ws / ".kovrix/cache/live-report.json"));

  // Initialize is valid once per connection; a repeat is an invalid request, -32600, and the
  // server goes on serving.
  client.request(3, "initialize", init_params());
  EXPECT_EQ(client.answer(3).value()["error"]["code"], -32600);

  client.notify("initialized", nlohmann::json::object());
  // next() takes whatever message comes first, so this also pins the order: the log message, then
  // the analysis state.
  const auto log = client.next().value();
  EXPECT_EQ(log["method"], "window/logMessage");
  EXPECT_EQ(log["params"], (nlohmann::json{{"message", "kovrix-lsp initialised"}, {"type", 3}}));
  const auto state = client.next().value();
  EXPECT_EQ(state["method"], "kovrix/analysisState");
  EXPECT_EQ(state["params"], (nlohmann::json{{"state", "idle"}}));

  // Method names are matched with case: `kovrix/reportGet` exists, while this spelling is an
  // unknown method, -32601.
  client.request(4, "kovrix/ReportGet", nlohmann::json::object());
  EXPECT_EQ(client.answer(4).value()["error"]["code"], -32601);

  client.request(5, "shutdown");
  const auto shutdown = client.answer(5).value();
  // The result must be present and null. Checking for the key first also matters because
  // operator[] on a const JSON object may not be used with a missing key.
  ASSERT_TRUE(shutdown.contains("result"));
  EXPECT_TRUE(shutdown["result"].is_null());
  // After shutdown only exit is still expected, so even a second shutdown is refused as an invalid
  // request.
  client.request(6, "shutdown");
  EXPECT_EQ(client.answer(6).value()["error"]["code"], -32600);

  client.notify("exit");
  EXPECT_EQ(client.wait(10s), 0);
  // Holds the messages passed over while waiting for an answer. Empty means the server sent
  // nothing beyond what was checked above. The front() behind it is evaluated only when the check
  // fails.
  EXPECT_TRUE(client.skipped.empty()) << client.skipped.front().dump();
}

// One server takes all the cases in turn, so each reply also shows that the bad message before it
// was consumed to its last byte and did not end the reading.
TEST(LspServerTest, MalformedMessagesAreAnsweredAndReadingGoesOn) {
  const FixtureTree ws;
  LspClient client(ws.root(), {ws.root().string()});
  struct Case {
    const char* name;
    std::string bytes;
    int code;
  };
  const std::string not_json = "{nope";
  // The batch and the two bodies below it carry an id inside, yet the reply's id must be null:
  // none of them counts as a request that could be answered by its id.
  const std::string batch = R"([{"jsonrpc":"2.0","id":1,"method":"shutdown"}])";
  const std::string old_version = R"({"jsonrpc":"1.0","id":1,"method":"shutdown"})";
  const std::string float_id = R"({"jsonrpc":"2.0","id":1.5,"method":"shutdown"})";
  const Case cases[] = {
      {"body that is not JSON", not_json, -32700},
      {"batch array", batch, -32600},
      {"wrong jsonrpc version", old_version, -32600},
      {"id neither integer nor string", float_id, -32600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Header names in any case, with a content type.
    client.send_raw("content-length: " + std::to_string(c.bytes.size()) +
                    "\r\nContent-Type: application/vscode-jsonrpc; charset=utf-8\r\n\r\n" +
                    c.bytes);
    const auto reply = client.next(10s).value();
    EXPECT_EQ(reply["error"]["code"], c.code);
    EXPECT_TRUE(reply["id"].is_null());
  }
  // A proper request after all the bad ones is served as if they had not been sent.
  client.request(7, "initialize", init_params());
  EXPECT_TRUE(client.answer(7).value().contains("result"));
  client.close_input();
  EXPECT_EQ(client.wait(10s), 0);
}

// Closing the input without shutdown or exit counts as an orderly end, so the status is 0 and not
// an error.
TEST(LspServerTest, EndOfInputEndsTheServerWithStatusZero) {
  const FixtureTree ws;
  LspClient client(ws.root(), {ws.root().string()});
  client.request(1, "initialize", init_params());
  ASSERT_TRUE(client.answer(1));
  client.close_input();
  EXPECT_EQ(client.wait(10s), 0);
}

TEST(LspServerTest, EndsWhenTheEditorProcessIsGone) {
  const FixtureTree ws;
  // A stand-in editor that the test ends while the server runs.
  const pid_t editor = ::fork();
  // The child must never return into the test code, or a second copy of the test run would go on
  // from here. It sleeps until the signal below ends it.
  if (editor == 0) {
    ::pause();
    ::_exit(0);
  }
  LspClient client(ws.root(), {ws.root().string()});
  client.request(1, "initialize", init_params(editor));
  ASSERT_TRUE(client.answer(1));
  // Running on for 600 ms while the editor lives shows that the end seen later comes from the
  // editor's death and not from something at startup.
  EXPECT_EQ(client.wait(600ms), std::nullopt) << "the editor is still alive";
  ::kill(editor, SIGKILL);
  // Collects the ended child so that no zombie is left behind.
  int status = 0;
  ::waitpid(editor, &status, 0);
  // The client's input is still open here, so the end of input cannot be what stops the server.
  EXPECT_EQ(client.wait(1s), 0);
  EXPECT_NE(client.stderr_text().find("lsp parent process disappeared; exiting"),
            std::string::npos);
}

// 2147483648 is 2^31, one more than a signed 32-bit process id can hold, and must not turn into a
// negative id. 2147483647 fits but names no running process. Both end the server with status 0, as
// an editor that has gone does.
TEST(LspServerTest, AProcessIdThatNamesNoProcessEndsTheServerAtOnce) {
  const FixtureTree ws;
  const struct {
    const char* name;
    nlohmann::json pid;
  } cases[] = {{"beyond a signed 32-bit id", 2147483648U}, {"largest signed id", 2147483647}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since the one before has ended.
    LspClient client(ws.root(), {ws.root().string()});
    client.request(1, "initialize", init_params(c.pid));
    EXPECT_EQ(client.wait(2s), 0);
  }
}

// There is no cached report here, so the first analysis has to succeed before anything is served.
// The unclosed table header in the configuration makes it fail.
TEST(LspServerTest, UnseededStartFailsBeforeServingWhenTheAnalysisFails) {
  const FixtureTree ws;
  ws.write("a.py", kTotalFunction);
  ws.write(".kovrix.toml", "[defaults\n");
  LspClient client(ws.root(), {ws.root().string()});
  client.request(1, "initialize", init_params());
  EXPECT_EQ(client.wait(30s), 1);
  // The initialize request sent above gets no reply at all, not even an error; the client learns
  // of the failure from status 1 and the log.
  EXPECT_EQ(client.next(1s), std::nullopt);
  EXPECT_NE(client.stderr_text().find("kovrix-lsp backend failed to initialise"),
            std::string::npos);
}

// Three servers run one after the other on the same workspace, each starting from the cache the
// earlier ones left. Each is waited for before the next starts, so no two share the cache
// directory.
TEST(LspServerTest, SeededStartServesTheCachedReportAndAnalysesInTheBackground) {
  const FixtureTree ws;
  ws.write("a.py", kTotalFunction);
  ws.write("b.py", kTotalFunction);
  {
    // This run only makes the cache. Its input is closed before any message is sent, and it still
    // analyses the workspace and writes the report before it ends.
    LspClient first(ws.root(), {ws.root().string()});
    first.close_input();
    ASSERT_EQ(first.wait(30s), 0);
  }
  ASSERT_TRUE(std::filesystem::exists(ws / ".kovrix/cache/live-report.json"));

  // A cached report lets the server answer although a fresh analysis would fail now; the
  // failure is the background analysis's, reported in the log.
  ws.write(".kovrix.toml", "[defaults\n");
  LspClient second(ws.root(), {ws.root().string()});
  second.request(1, "initialize", init_params());
  ASSERT_TRUE(second.answer(1).value().contains("result"));
  // The two log lines mark the two halves: the start from the cache, then the failed refresh,
  // which comes later and so gets the longer limit.
  EXPECT_TRUE(log_shows(second, "lsp_seeded_from_cache", 5s));
  EXPECT_TRUE(log_shows(second, "cache_seed_refresh_failed", 30s));
  second.close_input();
  // A failed background analysis leaves the exit status at 0, unlike a failed first analysis,
  // which ends the server with 1.
  EXPECT_EQ(second.wait(10s), 0);

  // With the configuration mended the background analysis installs and writes a new cache.
  std::filesystem::remove(ws / ".kovrix.toml");
  LspClient third(ws.root(), {ws.root().string()});
  third.request(1, "initialize", init_params());
  ASSERT_TRUE(third.answer(1));
  EXPECT_TRUE(log_shows(third, "state_file_written", 30s));
  third.close_input();
  EXPECT_EQ(third.wait(10s), 0);
  // Looked for only after the server has ended, so a failure logged late in the run would be
  // caught too.
  EXPECT_EQ(third.stderr_text().find("cache_seed_refresh_failed"), std::string::npos);
}

// Two functions sharing one loop of well over 30 nodes: a cluster whose copies lie in one file.
constexpr std::string_view kStatsPy = "def mean_of(samples):\n"
                                      "    count = 0\n"
                                      "    total = 0.0\n"
                                      "    for sample in samples:\n"
                                      "        if sample is None:\n"
                                      "            continue\n"
                                      "        weight = sample.weight if sample.weight > 0 else 1\n"
                                      "        total = total + sample.value * weight\n"
                                      "        count = count + weight\n"
                                      "    return total / count\n"
                                      "\n"
                                      "\n"
                                      "def spread_of(samples, centre):\n"
                                      "    low = centre\n"
                                      "    count = 0\n"
                                      "    total = 0.0\n"
                                      "    for sample in samples:\n"
                                      "        if sample is None:\n"
                                      "            continue\n"
                                      "        weight = sample.weight if sample.weight > 0 else 1\n"
                                      "        total = total + sample.value * weight\n"
                                      "        count = count + weight\n"
                                      "    return total / count - low\n";

nlohmann::json open_params(const std::string& uri, std::string_view text) {
  return {{"textDocument",
           {{"uri", uri}, {"languageId", "python"}, {"version", 1}, {"text", std::string(text)}}}};
}

// The ranges of a pull's diagnostics, sorted.
std::vector<nlohmann::json> pulled_ranges(LspClient& client, int id, const std::string& uri) {
  client.request(id, "textDocument/diagnostic", {{"textDocument", {{"uri", uri}}}});
  const auto answer = client.answer(id);
  std::vector<nlohmann::json> ranges;
  // A pull that failed and one without diagnostics both come back empty, so a caller that relies
  // on ranges has to check that there are some.
  if (!answer || !answer->contains("result"))
    return ranges;
  for (const auto& item : (*answer)["result"]["items"])
    ranges.push_back(item["range"]);
  // Sorted by JSON comparison so that two pulls can be compared as vectors whatever order the
  // server lists the items in.
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// A restart after lines were added at the top of a file: until the analysis has caught up, a
// pull gives no diagnostics laid over the cached report's old offsets, and once it has, the
// editor (which said it can be asked) is asked to pull again, and that pull is right.
TEST(LspServerTest, APullRightAfterARestartNeverLaysOldOffsetsOverNewText) {
  const FixtureTree ws;
  // Enough files that the background analysis of the restart is still running at the pull.
  testing::write_slow_workspace(ws, 200 / testing::kBuildSlowdown);
  ws.write("stats.py", kStatsPy);
  const std::string uri = "file://" + (ws / "stats.py").string();
  std::vector<nlohmann::json> before;
  {
    LspClient first(ws.root(), {ws.root().string()});
    ASSERT_TRUE(first.initialize(1, /*initialized=*/true, 120s).has_value()) << first.stderr_text();
    first.notify("textDocument/didOpen", open_params(uri, kStatsPy));
    before = pulled_ranges(first, 2, uri);
    first.shut_down(3, 30s);
  }
  // With no ranges here the expected list would be empty as well, and the comparison at the end
  // would prove nothing.
  ASSERT_FALSE(before.empty()) << "the shared loop is a cluster";
  std::vector<nlohmann::json> expected;
  for (auto range : before) {
    for (const char* end : {"start", "end"})
      range[end]["line"] = range[end]["line"].get<int>() + 3;
    expected.push_back(std::move(range));
  }

  const std::string moved = "import math\n\n\n" + std::string(kStatsPy);
  // Written while no server runs, so the cached report still describes the old text when the
  // second server starts from it.
  ws.write("stats.py", moved);
  LspClient second(ws.root(), {ws.root().string()});
  auto params = LspClient::initialize_params();
  // The server asks for a new pull only when the editor has declared that it supports this, so the
  // default params would not do.
  params["capabilities"] = {{"workspace", {{"diagnostics", {{"refreshSupport", true}}}}}};
  second.request(1, "initialize", params);
  ASSERT_TRUE(second.answer(1, 120s).has_value()) << second.stderr_text();
  second.notify("initialized", nlohmann::json::object());
  second.notify("textDocument/didOpen", open_params(uri, moved));
  // What comes back depends on how far the analysis is: nothing while it runs, the moved ranges if
  // it has already finished. Both pass; a range at an old position fails.
  const auto at_once = pulled_ranges(second, 2, uri);
  for (const auto& range : at_once)
    EXPECT_NE(std::find(expected.begin(), expected.end(), range), expected.end())
        << "a range laid over other bytes: " << range.dump();

  // The refresh is a request and not a notification, so it must carry an id for the editor to
  // answer.
  const auto is_refresh = [](const nlohmann::json& m) {
    return testing::is_method(m, "workspace/diagnostic/refresh") && m.contains("id");
  };
  std::optional<nlohmann::json> refresh;
  // The refresh may already have arrived while the client waited for the pull's answer, and then
  // it lies among the skipped messages. Only if it is not there does the test wait for it; waiting
  // straight away could miss it.
  if (const auto seen = std::find_if(second.skipped.begin(), second.skipped.end(), is_refresh);
      seen != second.skipped.end())
    refresh = *seen;
  else
    refresh = second.next_where(is_refresh, 60s);
  ASSERT_TRUE(refresh.has_value()) << "the editor is asked to pull again\n" << second.stderr_text();
  // Answers as an editor would, returning the server's own id with a null result.
  second.send({{"jsonrpc", "2.0"}, {"id", (*refresh)["id"]}, {"result", nullptr}});
  // After the refresh the pull must give exactly the moved ranges, where the earlier one was
  // allowed to leave some out.
  EXPECT_EQ(pulled_ranges(second, 3, uri), expected);
  second.shut_down(4, 30s);
}

} // namespace
} // namespace kovrix::lsp
