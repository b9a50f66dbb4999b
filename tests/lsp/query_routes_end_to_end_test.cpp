// One query, two routes: the real server asked the same thing as an editor's `kovrix/...` request
// and over its side channel. Where the routes read params alike they must refuse alike, a failed
// live operation must carry one text on both, and an answered query one value (up to the
// trimming of clusters the editor is sent).
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/renamed_copies.h"
#include "tests/support/side_channel_peer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::lsp {
namespace {

using Json = nlohmann::json;
using testing::FixtureTree;
using testing::LspClient;
using testing::SideChannelPeer;

enum class Outcome { Answered, Refused, Failed };

/// What one route answers: a result, or an error whose message is `text`.
struct Expect {
  Outcome outcome = Outcome::Answered;
  std::string text;
};

const Expect kAnswered{};
Expect refused(std::string text) {
  return {Outcome::Refused, std::move(text)};
}
Expect failed(std::string text) {
  return {Outcome::Failed, std::move(text)};
}

/// The side channel's queries whose clusters the editor is sent trimmed: without their texts
/// (and the report without its schema document).
bool is_trimmed_for_editor(std::string_view side_method) {
  return side_method == "report/get" || side_method == "report/forFile" ||
         side_method == "report/forRange";
}

/// The value with what the editor's trimmed clusters and report leave empty taken out.
Json without_trimmed_texts(Json value) {
  if (value.is_object()) {
    for (const char* key : {"summary", "interpretation", "schema_doc"})
      value.erase(key);
    for (auto& [key, member] : value.items())
      member = without_trimmed_texts(std::move(member));
  } else if (value.is_array()) {
    for (auto& element : value)
      element = without_trimmed_texts(std::move(element));
  }
  return value;
}

class QueryRoutesEndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    testing::write_python_pair(ws_);
    client_ = std::make_unique<LspClient>(ws_.root(), std::vector<std::string>{"."});
    ASSERT_TRUE(client_->initialize(1, /*initialized=*/true).has_value());
  }

  /// The editor's whole answer.
  Json editor(const std::string& method, const Json& params) {
    const int id = next_id_++;
    client_->request(id, method, params);
    return client_->answer(id).value_or(Json());
  }

  /// The side channel's whole reply line.
  Json side(const std::string& method, const Json& params) {
    auto peer = SideChannelPeer::unix_socket(ws_ / ".kovrix/cache/kovrix.sock");
    EXPECT_TRUE(peer.connected());
    const Json request{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", params}};
    EXPECT_TRUE(peer.send(request.dump() + "\n"));
    return peer.message();
  }

  FixtureTree ws_;
  std::unique_ptr<LspClient> client_;
  int next_id_ = 10;
};

// A refusal is -32602 without data on both routes; a failure -32603, with the error's code and
// text as data for the editor only.
void expect_error(const Json& answer, const Expect& expect, bool with_data) {
  ASSERT_TRUE(answer.contains("error")) << answer.dump();
  const Json& error = answer["error"];
  EXPECT_EQ(error["message"], expect.text);
  if (expect.outcome == Outcome::Refused) {
    EXPECT_EQ(error["code"], -32602);
    EXPECT_FALSE(error.contains("data")) << error.dump();
    return;
  }
  EXPECT_EQ(error["code"], -32603);
  EXPECT_EQ(error.contains("data"), with_data) << error.dump();
  if (with_data) {
    EXPECT_EQ(error["data"]["message"], expect.text);
  }
}

TEST_F(QueryRoutesEndToEndTest, BothRoutesAnswerOneQueryAlike) {
  const Json report = side("report/get", Json::object());
  ASSERT_EQ(report["result"]["clusters"].size(), 1U) << report.dump();
  const std::string id = report["result"]["clusters"][0]["id"];
  const std::string snippet = testing::python_copy("s_");
  const std::string not_loopback =
      "endpoint must be a loopback http URL (127.0.0.0/8, [::1] or localhost), got ";
  const std::string model = R"({"provider_id": "ollama", "model_id": "m", "endpoint": )";

  struct Row {
    const char* editor;
    const char* side;
    std::string params;
    Expect editor_expect;
    Expect side_expect;
  };
  const auto alike = [](const char* editor, const char* side, std::string params,
                        const Expect& expect) {
    return Row{editor, side, std::move(params), expect, expect};
  };
  const Row rows[] = {
      // Answered queries: one value on both routes.
      alike("kovrix/reportGet", "report/get", "{}", kAnswered),
      alike("kovrix/reportForFile", "report/forFile", R"({"path": "a.py", "extra": 1})", kAnswered),
      alike("kovrix/reportForRange", "report/forRange",
            R"({"path": "b.py", "start_byte": 0, "end_byte": 100000})", kAnswered),
      alike("kovrix/clusterById", "cluster/byId", R"({"id": ")" + id.substr(0, 7) + "\"}",
            kAnswered),
      alike("kovrix/duplicatesFindSimilar", "duplicates/findSimilar",
            R"({"input": {"kind": "open_range", "path": "a.py", "start_byte": 0,
                          "end_byte": 100000}, "max_results": 5})",
            kAnswered),
      alike("kovrix/duplicatesFindSimilar", "duplicates/findSimilar",
            Json{{"input", {{"kind", "snippet"}, {"snippet", snippet}, {"language", "python"}}}}
                .dump(),
            kAnswered),
      alike("kovrix/sessionConfig", "session/config", "{}", kAnswered),
      alike("kovrix/embeddingListModels", "embedding/listModels", "{}", kAnswered),
      // A failed live operation: one text on both routes.
      alike("kovrix/clusterById", "cluster/byId", R"({"id": "zzzzzzz"})",
            failed("unknown cluster id zzzzzzz")),
      alike("kovrix/duplicatesFindSimilar", "duplicates/findSimilar",
            R"({"input": {"kind": "snippet", "snippet": "x", "language": "cobol"}})",
            failed("language cobol is not supported (registered: [\"csharp\", \"rust\", "
                   "\"python\", \"dart\", \"javascript\", \"typescript\", \"tsx\", \"php\", "
                   "\"fsharp\", \"go\"])")),
      alike("kovrix/embeddingSetModel", "embedding/setModel",
            R"({"provider_id": "nope", "model_id": "m"})",
            failed("provider nope is not supported (registered: [\"ollama\"])")),
      // A model endpoint off this machine is refused on both routes, "off" included.
      alike("kovrix/embeddingSetModel", "embedding/setModel",
            model + R"("http://example.com:11434"})",
            refused(not_loopback + "\"http://example.com:11434\"")),
      alike("kovrix/embeddingSetModel", "embedding/setModel",
            R"({"provider_id": "off", "model_id": "", "endpoint": "http://10.0.0.1/"})",
            refused(not_loopback + "\"http://10.0.0.1/\"")),
      alike("kovrix/embeddingSetModel", "embedding/setModel",
            model + R"("http://127.0.0.1@evil.test/"})",
            refused(not_loopback + "\"http://127.0.0.1@evil.test/\"")),
      // Params each route reads by its own rules: refused on both, in its own words.
      {"kovrix/reportForFile", "report/forFile", R"({"Path": "a.py"})",
       refused("missing field `path`"), refused("missing path")},
      {"kovrix/reportForRange", "report/forRange",
       R"({"path": "a.py", "start_byte": -1, "end_byte": 2})",
       refused("invalid value: integer `-1`, expected usize"), refused("missing start_byte")},
      {"kovrix/clusterById", "cluster/byId", R"({"id": 42})",
       refused("invalid type: integer `42`, expected a string"), refused("missing id")},
      {"kovrix/embeddingSetModel", "embedding/setModel", R"({"provider_id": "ollama"})",
       refused("missing field `model_id`"), refused("missing model_id")},
      {"kovrix/duplicatesFindSimilar", "duplicates/findSimilar", R"({"max_results": 1})",
       refused("missing field `input`"), refused("invalid params: missing field `input`")},
      // Only the editor reads a record by position.
      {"kovrix/reportForFile", "report/forFile", R"(["a.py"])", kAnswered, refused("missing path")},
      // Last: it rebuilds the analysis.
      alike("kovrix/embeddingSetModel", "embedding/setModel",
            R"({"provider_id": "off", "model_id": ""})", kAnswered),
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.side) + " " + row.params);
    const Json params = Json::parse(row.params);
    const Json by_editor = editor(row.editor, params);
    const Json by_side = side(row.side, params);
    if (row.editor_expect.outcome != Outcome::Answered)
      expect_error(by_editor, row.editor_expect, /*with_data=*/true);
    if (row.side_expect.outcome != Outcome::Answered)
      expect_error(by_side, row.side_expect, /*with_data=*/false);
    if (row.editor_expect.outcome == Outcome::Answered) {
      ASSERT_TRUE(by_editor.contains("result")) << by_editor.dump();
      // Agreement on an empty answer would show nothing; only these may answer null or [].
      const bool may_be_empty = std::string_view(row.side) == "embedding/setModel" ||
                                std::string_view(row.side) == "embedding/listModels";
      if (!may_be_empty) {
        EXPECT_FALSE(by_editor["result"].empty()) << by_editor.dump();
      }
    }
    if (row.editor_expect.outcome == Outcome::Answered &&
        row.side_expect.outcome == Outcome::Answered) {
      ASSERT_TRUE(by_side.contains("result")) << by_side.dump();
      if (is_trimmed_for_editor(row.side)) {
        EXPECT_EQ(without_trimmed_texts(by_editor["result"]),
                  without_trimmed_texts(by_side["result"]));
      } else {
        EXPECT_EQ(by_editor["result"], by_side["result"]);
      }
    }
  }
}

} // namespace
} // namespace kovrix::lsp
