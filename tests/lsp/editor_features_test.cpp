// What an editor shows for a duplicated function: the server started on a workspace holding two
// copies, asked for one document's diagnostics and code lenses over its standard streams.
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace kovrix::lsp {
namespace {

using testing::FixtureTree;
using testing::LspClient;
using namespace std::chrono_literals;

// Twelve lines, the last one 24 characters long.
constexpr std::string_view kFunction = "def summarise(orders, limit):\n"
                                       "    total = 0\n"
                                       "    count = 0\n"
                                       "    for order in orders:\n"
                                       "        if order.amount > limit:\n"
                                       "            total = total + order.amount * 2\n"
                                       "            count = count + 1\n"
                                       "        elif order.amount < 0:\n"
                                       "            raise ValueError(\"negative amount\")\n"
                                       "    if count == 0:\n"
                                       "        return None\n"
                                       "    return total / count\n";

nlohmann::json range(int start_line, int start_character, int end_line, int end_character) {
  return {{"end", {{"character", end_character}, {"line", end_line}}},
          {"start", {{"character", start_character}, {"line", start_line}}}};
}

nlohmann::json document(const std::string& uri) {
  return {{"textDocument", {{"uri", uri}}}};
}

TEST(EditorFeaturesTest, DiagnosticsAndLensesMarkEachCopyOfADuplicatedFunction) {
  const FixtureTree ws;
  ws.write("a.py", kFunction);
  // The copy sits two lines lower, and its name holds a tab: the document is found by the
  // bytes of its path, not by how they are shown.
  ws.write("b\tcopy.py", "# copied from a.py\n\n" + std::string(kFunction));
  ws.write("c.py", "x = 1\n");
  const std::string root_uri = "file://" + ws.root().string();
  LspClient client(ws.root(), {ws.root().string()});

  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).value().contains("result"));

  client.request(2, "textDocument/diagnostic",
                 {{"textDocument", {{"uri", root_uri + "/b%09copy.py"}}},
                  {"identifier", "kovrix"},
                  {"previousResultId", "ignored"}});
  const auto diagnostics = client.answer(2).value()["result"];
  ASSERT_EQ(diagnostics["kind"], "full");
  EXPECT_FALSE(diagnostics.contains("resultId"));
  ASSERT_EQ(diagnostics["items"].size(), 1U) << diagnostics;
  const auto& item = diagnostics["items"][0];
  const std::string id = item["data"]["cluster_id"];
  EXPECT_EQ(id.size(), 16U);
  EXPECT_EQ(item,
            (nlohmann::json{
                {"data", {{"cluster_id", id}, {"taxonomy", "Type-1 or Type-2 exact clone"}}},
                {"message", "Identical code × 2 — Safe to extract — every copy is the same."},
                {"range", range(2, 0, 13, 24)},
                {"relatedInformation",
                 {{{"location", {{"range", range(0, 0, 11, 24)}, {"uri", root_uri + "/a.py"}}},
                   {"message", "Canonical"}}}},
                {"severity", 1},
                {"source", "kovrix"}}));

  client.request(3, "textDocument/codeLens", document(root_uri + "/b%09copy.py"));
  const auto lenses = client.answer(3).value()["result"];
  ASSERT_EQ(lenses.size(), 1U) << lenses;
  EXPECT_EQ(lenses[0]["range"], range(0, 0, 0, 0));
  EXPECT_EQ(lenses[0]["command"],
            (nlohmann::json{
                {"arguments", {id, 1}},
                {"command", "kovrix.jumpToNextOccurrence"},
                {"title",
                 "●● 2 copies — structural 1.00 · jaccard 1.00 · embedding 0.00 — jump to next"}}));

  // A file no copy touches, and a document that is not a file.
  client.request(4, "textDocument/codeLens", document(root_uri + "/c.py"));
  EXPECT_EQ(client.answer(4).value()["result"], nlohmann::json::array());
  client.request(5, "textDocument/codeLens", document("untitled:Untitled-1"));
  EXPECT_TRUE(client.answer(5).value().at("result").is_null());
  client.request(6, "textDocument/diagnostic", document("untitled:Untitled-1"));
  EXPECT_EQ(client.answer(6).value()["result"],
            (nlohmann::json{{"items", nlohmann::json::array()}, {"kind", "full"}}));

  client.close_input();
  EXPECT_EQ(client.wait(10s), 0);
}

} // namespace
} // namespace kovrix::lsp
