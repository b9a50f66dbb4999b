// The executed commands: their error forms, and the real server running each of them for a
// scripted editor that answers `window/showDocument`.
#include "lsp/commands.h"

#include "core/live/error.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace kovrix::lsp {
namespace {

using testing::FixtureTree;
using testing::LspClient;
using namespace std::chrono_literals;

// Compares whole errors, so the data member counts too: a live-service failure carries an object
// with a code and the message, a bad argument repeats its text as a plain string, and a report
// that cannot be written has no data at all.
TEST(CommandsTest, ErrorForms) {
  const core::live::LiveError unknown(core::live::LiveError::UnknownCluster{"abc1234"});
  const struct {
    const char* name;
    ResponseError actual;
    ResponseError expected;
  } cases[] = {
      {"a live-service failure",
       command_error(unknown),
       {-32603, unknown.message(),
        nlohmann::json{{"code", "unknown_cluster"}, {"message", unknown.message()}}}},
      {"a bad argument",
       command_invalid_params("kovrix.lsp.openCluster requires a cluster id"),
       {-32602, "kovrix.lsp.openCluster requires a cluster id",
        nlohmann::json("kovrix.lsp.openCluster requires a cluster id")}},
      {"a report that cannot be written",
       command_json_error({"/ws/\xFF.py"}),
       {-32603, "path contains invalid UTF-8 characters", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// A valid text needs a scheme that starts with a letter. The refused ones each break one rule: a
// raw space or non-ASCII byte must be percent-encoded, an escape needs two hex digits (%2 has
// one), a second # cannot appear in the fragment, and square brackets do not belong in a path.
TEST(CommandsTest, UriSyntax) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"kovrix://report", true},
      {"kovrix://cluster/0123abc", true},
      {"kovrix://cluster/a%2Fb?x=1#top", true},
      {"kovrix://cluster/a b", false},
      {"kovrix://cluster/\xC3\xA9", false},
      {"kovrix://cluster/a%2", false},
      {"kovrix://cluster/a#b#c", false},
      {"kovrix://cluster/[a]", false},
      {"1kovrix://report", false},
      {"report", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_uri(c.text), c.valid);
  }
}

// Written unchanged to two files, this gives the workspace its single cluster of two copies, which
// the report test counts on.
constexpr std::string_view kSettingsFunction = "def load_settings(path, defaults):\n"
                                               "    values = dict(defaults)\n"
                                               "    with open(path) as handle:\n"
                                               "        for line in handle:\n"
                                               "            key, _, value = line.partition(\"=\")\n"
                                               "            values[key.strip()] = value.strip()\n"
                                               "    return values\n";

// Runs a real server on its own small workspace for each test, with the test playing the editor. A
// command that needs no editor goes through run; one that opens a document takes execute,
// show_document_request, reply and then the wait for the answer, in that order.
class CommandsServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    ws_.write("a.py", kSettingsFunction);
    ws_.write("b.py", kSettingsFunction);
    // Both files are on disk before the client is created, so the server starts on a workspace
    // that already holds the pair.
    client_.emplace(ws_.root(), std::vector<std::string>{ws_.root().string()});
    ASSERT_TRUE(client_->initialize().value().contains("result"));
  }

  void TearDown() override {
    // Closing the input ends the session, and the server must then exit with 0 within 30 seconds,
    // so a crash or hang at shutdown fails the test as well.
    client_->close_input();
    EXPECT_EQ(client_->wait(30s), 0);
  }

  /// Sends `workspace/executeCommand` and returns the request's id.
  int execute(std::string_view command, nlohmann::json arguments = nullptr) {
    nlohmann::json params = {{"command", command}};
    // Null leaves the member out of the request altogether instead of sending a JSON null.
    if (!arguments.is_null())
      params["arguments"] = std::move(arguments);
    const int id = next_id_++;
    client_->request(id, "workspace/executeCommand", std::move(params));
    return id;
  }

  /// The whole answer to a command that needs no help from the editor.
  nlohmann::json run(std::string_view command, nlohmann::json arguments = nullptr) {
    return client_->answer(execute(command, std::move(arguments)), 60s).value();
  }

  /// The server's `window/showDocument` request.
  nlohmann::json show_document_request() {
    return client_
        ->next_where([](const nlohmann::json& m) {
          // The id tells a request from a notification, and the reply has to repeat it.
          return m.value("method", "") == "window/showDocument" && m.contains("id");
        })
        .value();
  }

  // The key is "result" or "error", so one helper sends both kinds of JSON-RPC response.
  void reply(const nlohmann::json& id, std::string_view key, nlohmann::json value) {
    client_->send({{"jsonrpc", "2.0"}, {"id", id}, {std::string(key), std::move(value)}});
  }

  FixtureTree ws_;
  std::optional<LspClient> client_;
  // Grows by one per command, so an answer can be matched to its own request.
  int next_id_ = 2;
};

TEST_F(CommandsServerTest, OpenCommandsAskTheEditorToShowTheDocument) {
  struct Case {
    const char* name;
    std::string_view command;
    nlohmann::json arguments;
    std::string uri;
    std::string_view answer_key;
    nlohmann::json answer;
    nlohmann::json expected; // the command's result, or its error
  };
  // Used both as the editor's answer and as the expected outcome: the command must hand on code,
  // message and data unchanged.
  const nlohmann::json refusal = {{"code", -32001}, {"data", {{"why", "busy"}}}, {"message", "no"}};
  // A result with success becomes shown, and false is still a result, not an error. A result
  // without success, as in the last case, turns into error -32603.
  const Case cases[] = {
      {"the report, shown",
       "kovrix.lsp.openReport",
       nullptr,
       "kovrix://report",
       "result",
       {{"success", true}},
       {{"command", "kovrix.lsp.openReport"}, {"shown", true}, {"uri", "kovrix://report"}}},
      // Any id is passed on, known or not; arguments after it are ignored.
      {"a cluster, not shown",
       "kovrix.lsp.openCluster",
       {"abc1234", 7},
       "kovrix://cluster/abc1234",
       "result",
       {{"success", false}},
       {{"command", "kovrix.lsp.openCluster"},
        {"shown", false},
        {"uri", "kovrix://cluster/abc1234"}}},
      {"the editor refuses", "kovrix.lsp.openReport", nullptr, "kovrix://report", "error", refusal,
       refusal},
      {"an answer that is no ShowDocumentResult",
       "kovrix.lsp.openReport",
       nullptr,
       "kovrix://report",
       "result",
       {{"shown", true}},
       {{"code", -32603},
        {"message", "the answer to window/showDocument is not a ShowDocumentResult"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = execute(c.command, c.arguments);
    // The command's answer depends on the editor's reply, so the server's request is read and
    // answered first; waiting for the answer here would get nowhere.
    const auto request = show_document_request();
    EXPECT_EQ(request["params"],
              (nlohmann::json{{"uri", c.uri}, {"external", false}, {"takeFocus", true}}));
    reply(request["id"], c.answer_key, c.answer);
    const auto answer = client_->answer(id).value();
    // Takes the error when there is one, so a single expected field serves both outcomes.
    EXPECT_EQ(answer.contains("error") ? answer["error"] : answer["result"], c.expected)
        << answer.dump();
  }
}

// A braced value such as {5} becomes a JSON array with one element, the form in which arguments
// are sent. "ab cd" passes the argument check and fails later, when the URI built from it turns
// out to hold a space, hence its different message under the same code.
TEST_F(CommandsServerTest, BadNamesAndArgumentsAreRefusedWithoutAskingTheEditor) {
  const std::string id_required = "kovrix.lsp.openCluster requires a cluster id";
  const std::string bad_uri = "command produced an invalid kovrix URI";
  const auto invalid = [](const std::string& text) {
    return nlohmann::json{{"code", -32602}, {"data", text}, {"message", text}};
  };
  // Command names are matched by exact case, and an unknown one gets this error without data.
  const nlohmann::json not_found = {{"code", -32601}, {"message", "Method not found"}};
  const struct {
    const char* name;
    std::string_view command;
    nlohmann::json arguments;
    nlohmann::json error;
  } cases[] = {
      {"no argument", "kovrix.lsp.openCluster", nullptr, invalid(id_required)},
      {"a number", "kovrix.lsp.openCluster", {5}, invalid(id_required)},
      {"an empty id", "kovrix.lsp.openCluster", {""}, invalid(id_required)},
      {"an id with a slash", "kovrix.lsp.openCluster", {"ab/cd"}, invalid(id_required)},
      {"an id that makes no URI", "kovrix.lsp.openCluster", {"ab cd"}, invalid(bad_uri)},
      {"a name in capitals", "KOVRIX.LSP.OPENREPORT", nullptr, not_found},
      {"the code lens's client-side command", "kovrix.jumpToNextOccurrence", nullptr, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.command, c.arguments)["error"], c.error);
  }
  // The client keeps here the messages it passed over while waiting for answers, so an empty list
  // means no showDocument request came. front() is evaluated just when the check fails, that is,
  // when there is an element.
  EXPECT_TRUE(client_->skipped.empty()) << client_->skipped.front().dump();
}

TEST_F(CommandsServerTest, ReportCommandsRefreshAndToggle) {
  // Two refreshes of an unchanged workspace: zero counts, one generation further each time, and
  // no reportChanged.
  const auto first = run("kovrix.lsp.refreshReport")["result"];
  // The first refresh supplies the generation to compare with: if it reports 7, the second must
  // report 8.
  const auto second = run("kovrix.lsp.refreshReport")["result"];
  EXPECT_EQ(second, (nlohmann::json{{"clustersAdded", 0},
                                    {"clustersRemoved", 0},
                                    {"clustersUpdated", 0},
                                    {"command", "kovrix.lsp.refreshReport"},
                                    {"generation", first["generation"].get<std::uint64_t>() + 1}}));

  // The report as JSON text: a string, holding the report without its schema document and
  // with its clusters trimmed.
  const auto json_text = run("kovrix.lsp.reportJson")["result"];
  ASSERT_TRUE(json_text.is_string());
  // The result is JSON text inside a JSON string, so it has to be parsed a second time.
  const auto report = nlohmann::json::parse(json_text.get<std::string>());
  EXPECT_EQ(report["schema_doc"], "");
  ASSERT_EQ(report["clusters"].size(), 1u);
  EXPECT_EQ(report["clusters"][0]["summary"], "");
  // Trimming the cluster must not lose the number of copies: a.py and b.py still count as 2.
  EXPECT_EQ(report["clusters"][0]["occurrences_total"], 2);

  const auto html = run("kovrix.lsp.renderHtmlReport")["result"];
  ASSERT_TRUE(html.is_string());
  EXPECT_TRUE(html.get<std::string>().ends_with("</html>"));
  EXPECT_NE(html.get<std::string>().find("a.py"), std::string::npos);

  // Whatever models the machine has, the answer is the list, never an error.
  const auto models = run("kovrix.lsp.pickEmbeddingModel")["result"];
  EXPECT_EQ(models["command"], "kovrix.lsp.pickEmbeddingModel");
  EXPECT_TRUE(models["models"].is_array());

  // The setting lives in the server between calls and starts switched on, so the first toggle
  // gives false and the second restores true; the order of these two checks matters.
  EXPECT_EQ(run("kovrix.lsp.toggleIncremental")["result"],
            (nlohmann::json{{"command", "kovrix.lsp.toggleIncremental"}, {"incremental", false}}));
  EXPECT_EQ(run("kovrix.lsp.toggleIncremental")["result"],
            (nlohmann::json{{"command", "kovrix.lsp.toggleIncremental"}, {"incremental", true}}));

  // Looked at last, so that it covers the commands above as well as the two refreshes.
  for (const auto& m : client_->skipped)
    EXPECT_NE(m.value("method", ""), "kovrix/reportChanged") << m.dump();
}

TEST_F(CommandsServerTest, RefreshThatFindsChangesNotifiesAndOneThatFailsIsAnError) {
  // A third copy: the refresh sees the cluster updated and tells the editor first.
  ws_.write("c.py", kSettingsFunction);
  const auto refreshed = run("kovrix.lsp.refreshReport")["result"];
  // The notification is sent before the command's answer, so by the time run returns it is among
  // the skipped messages.
  const auto changed =
      std::find_if(client_->skipped.begin(), client_->skipped.end(), [](const nlohmann::json& m) {
        return m.value("method", "") == "kovrix/reportChanged";
      });
  // The file watch may have taken the change in first; then the refresh has nothing to add.
  if (refreshed["clustersAdded"] != 0 || refreshed["clustersUpdated"] != 0 ||
      refreshed["clustersRemoved"] != 0) {
    // Asserted rather than expected, because the next line dereferences the iterator. Both
    // messages must name the same generation.
    ASSERT_NE(changed, client_->skipped.end());
    EXPECT_EQ((*changed)["params"]["generation"], refreshed["generation"]);
  }

  // The table header lacks its closing bracket, which is invalid TOML, so the next refresh fails.
  // It comes last because the broken file stays in the workspace.
  ws_.write(".kovrix.toml", "[defaults\n");
  const auto failed = run("kovrix.lsp.refreshReport");
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  const auto& error = failed["error"];
  EXPECT_EQ(error["code"], -32603);
  EXPECT_EQ(error["data"]["code"], "core_error");
  // The same form as the live-service failure in ErrorForms: the data repeats the message beside a
  // code.
  EXPECT_EQ(error["data"]["message"], error["message"]);
}

} // namespace
} // namespace kovrix::lsp
