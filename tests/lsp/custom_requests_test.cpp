// The `kovrix/...` requests as an editor extension sends them, answered by the real server over
// a workspace with one function copied into two files.
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"

#include <gtest/gtest.h>

#include <set>

namespace kovrix::lsp {
namespace {

using testing::FixtureTree;
using testing::LspClient;
using Json = nlohmann::json;

// The first line takes 28 bytes with its newline, so the bytes 30 to 60 of the later range request
// fall inside the function in `a.py`. The body must also reach the minimum of 30 nodes that the
// session reports; a shorter one could leave the workspace without a cluster.
constexpr std::string_view kCopied = "def summarise(rows, limit):\n"
                                     "    total = 0\n"
                                     "    seen = []\n"
                                     "    for row in rows:\n"
                                     "        if row.value > limit:\n"
                                     "            total = total + row.value * 2\n"
                                     "            seen.append(row.name)\n"
                                     "        else:\n"
                                     "            total = total - 1\n"
                                     "    print(seen, total)\n"
                                     "    return total\n";

/// A served workspace: `a.py` and `b.py` hold the same function. The server runs in a working
/// directory of its own, apart from the root.
class CustomRequestsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ws_.write("a.py", std::string(kCopied));
    // The import and two blank lines put 12 bytes before this copy, so the copies differ in
    // offsets and lines but not in text.
    ws_.write("b.py", "import os\n\n\n" + std::string(kCopied));
    client_ = std::make_unique<LspClient>(elsewhere_.root(),
                                          std::vector<std::string>{ws_.root().string()});
    // This uses request id 1; `call` counts from 10, so its ids cannot meet it. A fatal failure
    // here keeps the test body from running without a session.
    ASSERT_TRUE(client_->initialize(1, /*initialized=*/true).value().contains("result"));
  }

  /// The whole answer to one request; none leaves the `params` member out.
  Json call(const std::string& method, std::optional<Json> params) {
    const int id = next_id_++;
    Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // An empty optional and a JSON null differ: the first leaves the member out, the second sends
    // `params` as null.
    if (params)
      message["params"] = std::move(*params);
    client_->send(message);
    return client_->answer(id).value();
  }
  // Unwraps a successful answer. A failed one is recorded and gives null, so where a null result
  // is expected, only the check in here tells the two apart. It is non-fatal because ASSERT macros
  // need a function that returns void.
  Json result(const std::string& method, Json params) {
    const Json answer = call(method, std::move(params));
    EXPECT_TRUE(answer.contains("result")) << method << ": " << answer.dump();
    return answer.value("result", Json());
  }

  FixtureTree ws_;
  FixtureTree elsewhere_;
  // Declared after both trees and so destroyed before them.
  std::unique_ptr<LspClient> client_;
  int next_id_ = 10;
};

// The member names of an object, as a set so that order does not matter. A null has no items and
// gives an empty set, which shows as a plain mismatch.
std::set<std::string> keys_of(const Json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.insert(key);
  return keys;
}

// Runs one session in which later steps build on earlier answers: the id from the report is looked
// up, and the cluster found that way is what the delta and the similarity search must return. The
// handler counts at the end depend on the requests sent before, so one more `kovrix/reportGet` in
// here would change them.
TEST_F(CustomRequestsTest, EveryRequestAnswersItsForm) {
  const Json report = result("kovrix/reportGet", Json::object());
  EXPECT_EQ(keys_of(report),
            (std::set<std::string>{"action_hints", "boilerplate_hints", "cache_stats", "clusters",
                                   "clusters_hidden", "clusters_hidden_by_config",
                                   "embedding_provenance", "files_analysed", "metrics", "min_nodes",
                                   "schema_doc", "tool_version"}));
  // One report on both routes: the value answered here is the text the report command hands
  // over, member for member.
  const Json report_text = result("workspace/executeCommand", {{"command", "kovrix.lsp.reportJson"},
                                                               {"arguments", Json::array()}});
  ASSERT_TRUE(report_text.is_string()) << report_text.dump();
  EXPECT_EQ(report, Json::parse(report_text.get<std::string>()));
  EXPECT_EQ(report["schema_doc"], "");
  EXPECT_TRUE(report["embedding_provenance"].is_null());
  // Two copies make one cluster. The check is fatal because the first element is read next.
  ASSERT_EQ(report["clusters"].size(), 1U) << report.dump();
  const Json trimmed = report["clusters"][0];
  EXPECT_EQ(trimmed["summary"], "");
  EXPECT_EQ(trimmed["interpretation"], "");
  const std::string id = trimmed["id"];

  // The complete cluster, by its whole id and by an unambiguous 7-character prefix.
  const Json cluster = result("kovrix/clusterById", {{"id", id}});
  EXPECT_EQ(cluster["id"], id);
  EXPECT_NE(cluster["summary"], "");
  EXPECT_EQ(cluster["occurrences"], trimmed["occurrences"]);
  EXPECT_EQ(result("kovrix/clusterById", {{"id", id.substr(0, 7)}}), cluster);

  // A file's list holds the cluster in the same trimmed form as the report, and the total counts
  // both copies, not just the one in `b.py`.
  const Json for_file = result("kovrix/reportForFile", {{"path", "b.py"}});
  EXPECT_EQ(for_file["path"], "b.py");
  ASSERT_EQ(for_file["clusters"].size(), 1U);
  EXPECT_EQ(for_file["clusters"][0], trimmed);
  EXPECT_EQ(for_file["total_occurrences"], 2);
  const Json in_range =
      result("kovrix/reportForRange", {{"path", "a.py"}, {"start_byte", 30}, {"end_byte", 60}});
  ASSERT_TRUE(in_range.is_array());
  ASSERT_EQ(in_range.size(), 1U);
  EXPECT_EQ(in_range[0], trimmed);
  // Params may also be positional: the array gives `path`, `start_byte` and `end_byte` in that
  // order. An empty range at byte 0 matches nothing, though the function in `a.py` starts there.
  EXPECT_EQ(result("kovrix/reportForRange", Json::array({"a.py", 0, 0})), Json::array());

  // A generation never recorded gives every current cluster as added; the current one, nothing.
  const Json delta = result("kovrix/reportDelta", {{"since_generation", 999}});
  // The answer names 0 as its starting point, not the 999 asked for. Unlike the report, the delta
  // carries the complete cluster with its texts.
  EXPECT_EQ(delta["from_generation"], 0);
  ASSERT_EQ(delta["clusters_added"].size(), 1U);
  EXPECT_EQ(delta["clusters_added"][0], cluster);
  EXPECT_EQ(delta["clusters_removed"], Json::array());
  EXPECT_TRUE(
      result("kovrix/reportDelta", {{"since_generation", delta["to_generation"]}}).is_null());

  const Json similar =
      result("kovrix/duplicatesFindSimilar",
             {{"input",
               {{"kind", "snippet"}, {"snippet", std::string(kCopied)}, {"language", "python"}}}});
  EXPECT_EQ(similar["below_min_nodes"], false);
  ASSERT_EQ(similar["clusters"].size(), 1U) << similar.dump();
  EXPECT_EQ(similar["clusters"][0], cluster);
  // The snippet does not count as a copy itself; the total stays at the two in the workspace.
  EXPECT_EQ(similar["total_occurrences"], 2);

  const Json config = result("kovrix/sessionConfig", Json::object());
  const std::string root = config["workspace_root"];
  std::error_code ec;
  // Compared as directories, since one directory can have several spellings, for example through a
  // symbolic link. With the error code overload a bad path gives false, not an exception. The
  // cache root is then built from the server's own spelling.
  EXPECT_TRUE(std::filesystem::equivalent(root, ws_.root(), ec)) << root;
  EXPECT_EQ(config["cache_root"], root + "/.kovrix/cache");
  EXPECT_EQ(config["min_nodes"], 30);
  EXPECT_EQ(config["incremental"], true);
  EXPECT_TRUE(config["embedding_provenance"].is_null());

  // A bare number is accepted as `params`. The list may be empty: the loop only checks the member
  // count of the models that are there.
  const Json models = result("kovrix/embeddingListModels", 7);
  ASSERT_TRUE(models.is_array());
  for (const Json& model : models)
    EXPECT_EQ(model.size(), 6U) << model.dump();
  EXPECT_TRUE(
      result("kovrix/embeddingSetModel", {{"provider_id", "off"}, {"model_id", ""}}).is_null());

  const Json schema = result("kovrix/reportSchemaDoc", nullptr);
  ASSERT_TRUE(schema.is_string());
  EXPECT_NE(schema, "");
  EXPECT_EQ(result("kovrix/virtualDocument", {{"uri", "kovrix://schema"}}), schema);

  // The text report is the whole report: the summary the trimmed clusters lack is there.
  const std::string text = result("kovrix/virtualDocument", {{"uri", "kovrix://report"}});
  EXPECT_NE(text.find("[" + id + "]"), std::string::npos) << text;
  EXPECT_NE(text.find(cluster["summary"].get<std::string>()), std::string::npos) << text;

  // The page reads the copies under the root, though the server runs elsewhere.
  const std::string page =
      result("kovrix/virtualDocument", {{"uri", "kovrix://cluster/" + id.substr(0, 7)}});
  // `rfind` from position 0 can match only at the start, so this tests for a prefix. The page was
  // asked for by 7 characters, yet its heading gives the whole id.
  EXPECT_EQ(page.rfind("# Kovrix cluster `" + id + "`\n\n", 0), 0U) << page;
  EXPECT_EQ(page.find("_line unavailable_"), std::string::npos) << page;
  EXPECT_NE(page.find("```\n" + std::string(kCopied)), std::string::npos) << page;

  const Json cpu = result("kovrix/cpuReport", Json::object());
  // The report fetched through `workspace/executeCommand` does not add to this count, while the
  // CPU report already includes its own request.
  EXPECT_EQ(cpu["handler_counts"]["kovrix/reportGet"], 1);
  EXPECT_EQ(cpu["handler_counts"]["kovrix/cpuReport"], 1);
  bool rendered = false;
  for (const Json& phase : cpu["last_100_phases"])
    rendered = rendered ||
               (phase["phase"] == "report_rendering" && phase["files_touched"] == Json::array());
  EXPECT_TRUE(rendered) << cpu.dump();
}

TEST_F(CustomRequestsTest, RefusalsCarryTheirCodesAndTexts) {
  const auto error_of = [&](const std::string& method, std::optional<Json> params) {
    const Json answer = call(method, std::move(params));
    EXPECT_TRUE(answer.contains("error")) << method << ": " << answer.dump();
    return answer.value("error", Json());
  };
  // Builds the expected form of a live failure: the message stands both at the top and in `data`,
  // beside a code in words.
  const auto live_error = [](const std::string& code, const std::string& message) {
    return Json{
        {"code", -32603}, {"message", message}, {"data", {{"code", code}, {"message", message}}}};
  };
  const struct {
    const char* name;
    std::string method;
    std::optional<Json> params; // none: no `params` member
    // Null where the message is not spelled out; the loop then checks the two codes and that both
    // copies of the message agree.
    Json error;
  } cases[] = {
      {"no params without a record",
       "kovrix/reportGet",
       std::nullopt,
       {{"code", -32602}, {"message", "Missing params field"}}},
      {"no params with a record",
       "kovrix/clusterById",
       std::nullopt,
       {{"code", -32602}, {"message", "Missing params field"}}},
      {"params of the wrong kind",
       "kovrix/reportForFile",
       Json(5),
       {{"code", -32602}, {"message", "invalid type: integer `5`, expected struct PathParams"}}},
      {"undecodable input",
       "kovrix/duplicatesFindSimilar",
       Json{{"input", {{"kind", "range"}}}},
       {{"code", -32602},
        {"message", "unknown variant `range`, expected `open_range` or `snippet`"}}},
      {"unknown cluster", "kovrix/clusterById", Json{{"id", "abcdef0"}},
       live_error("unknown_cluster", "unknown cluster id abcdef0")},
      {"unregistered language", "kovrix/duplicatesFindSimilar",
       Json{{"input", {{"kind", "snippet"}, {"snippet", "x"}, {"language", "cobol"}}}},
       Json(nullptr)},
      {"unregistered provider", "kovrix/embeddingSetModel",
       Json{{"provider_id", "nope"}, {"model_id", "m"}}, Json(nullptr)},
      {"unsupported uri",
       "kovrix/virtualDocument",
       Json{{"uri", "kovrix://report/"}},
       {{"code", -32602},
        {"message", "unsupported kovrix:// uri: kovrix://report/"},
        {"data", "unsupported kovrix:// uri: kovrix://report/"}}},
      {"page of an unknown cluster", "kovrix/virtualDocument",
       Json{{"uri", "kovrix://cluster/abcdef0"}},
       live_error("unknown_cluster", "unknown cluster id abcdef0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json error = error_of(c.method, c.params);
    if (!c.error.is_null()) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    // Live failures whose display text names registry contents: the code and its data.
    EXPECT_EQ(error["code"], -32603);
    EXPECT_EQ(error["data"]["message"], error["message"]);
    EXPECT_EQ(error["data"]["code"], c.method == "kovrix/embeddingSetModel"
                                         ? "unsupported_provider"
                                         : "unsupported_language");
  }

  // The refused requests ran no handler: nothing was counted for them.
  const Json cpu = call("kovrix/cpuReport", Json::object())["result"];
  // The key must be missing, not zero. The first case sent `kovrix/reportGet` without params, so
  // that refusal must come before any counting.
  EXPECT_FALSE(cpu["handler_counts"].contains("kovrix/reportGet")) << cpu.dump();
}

} // namespace
} // namespace kovrix::lsp
