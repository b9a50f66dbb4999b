// Code actions as an editor sees them: the real server on a small workspace with three kinds of
// duplicates (identical statements in one Python file, identical Python functions in two files,
// identical Rust functions in two sibling modules), asked for actions and resolving them.
#include "core/refactor/positions.h"
#include "tests/support/deadline.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/lsp_client.h"
#include "tests/support/text_edits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace kovrix::lsp {
namespace {

using testing::FixtureTree;
using testing::LspClient;
using namespace std::chrono_literals;

constexpr std::string_view kSaveTwice = "import json\n\n\n"
                                        "def save(record, path):\n"
                                        "    text = json.dumps(record, indent=2, sort_keys=True)\n"
                                        "    with open(path, \"w\") as handle:\n"
                                        "        handle.write(text)\n"
                                        "        handle.write(\"\\n\")\n"
                                        "        handle.flush()\n"
                                        "    return path\n\n\n"
                                        "def backup(record, path):\n"
                                        "    text = json.dumps(record, indent=2, sort_keys=True)\n"
                                        "    with open(path, \"w\") as handle:\n"
                                        "        handle.write(text)\n"
                                        "        handle.write(\"\\n\")\n"
                                        "        handle.flush()\n";
constexpr std::string_view kLoadSettings = "def load_settings(path, defaults):\n"
                                           "    values = dict(defaults)\n"
                                           "    with open(path) as handle:\n"
                                           "        for line in handle:\n"
                                           "            key, _, value = line.partition(\"=\")\n"
                                           "            values[key.strip()] = value.strip()\n"
                                           "    return values\n";
constexpr std::string_view kChecksum =
    "pub fn checksum(data: &[u8], seed: u32) -> u32 {\n"
    "    let mut acc = seed;\n"
    "    for byte in data {\n"
    "        acc = acc.wrapping_mul(31).wrapping_add(u32::from(*byte));\n"
    "        acc ^= acc >> 7;\n"
    "    }\n"
    "    acc\n"
    "}\n";

// A private function cannot be reached from its duplicate's module: the language and shape
// allow a consolidation, but its plan is refused, so none is offered.
constexpr std::string_view kPrivateScale = "fn scale(values: &[f64], factor: f64) -> Vec<f64> {\n"
                                           "    let mut out = Vec::with_capacity(values.len());\n"
                                           "    for value in values {\n"
                                           "        out.push(value * factor + factor.sqrt());\n"
                                           "    }\n"
                                           "    out\n"
                                           "}\n";

class CodeActionsEndToEndTest : public ::testing::Test {
protected:
  void SetUp() override {
    ws_.write("save.py", kSaveTwice);
    ws_.write("b.py", kLoadSettings);
    ws_.write("c.py", kLoadSettings);
    ws_.write("src/lib.rs", "pub mod a;\npub mod b;\npub mod c;\npub mod d;\n");
    ws_.write("src/c.rs", kPrivateScale);
    ws_.write("src/d.rs", kPrivateScale);
    ws_.write("src/a.rs", kChecksum);
    ws_.write("src/b.rs",
              std::string(kChecksum) + "\npub fn tag() -> u32 {\n    checksum(b\"b\", 1)\n}\n");
    client_.emplace(ws_.root(), std::vector<std::string>{ws_.root().string()});
    ASSERT_TRUE(client_->initialize().value().contains("result"));
  }

  void TearDown() override {
    client_->close_input();
    EXPECT_EQ(client_->wait(10s), 0);
  }

  std::string uri(std::string_view relative) const { return "file://" + (ws_ / relative).string(); }

  /// The answer to `textDocument/codeAction` for `[start, end)` of `text` (the file's bytes).
  nlohmann::json actions(const std::string& document_uri, std::string_view text,
                         std::uint64_t start, std::uint64_t end) {
    const auto position = [&](std::uint64_t offset) {
      const auto p = core::refactor::byte_offset_to_position(text, offset);
      return nlohmann::json{{"line", p.line}, {"character", p.character}};
    };
    const int id = next_id_++;
    client_->request(id, "textDocument/codeAction",
                     {{"textDocument", {{"uri", document_uri}}},
                      {"range", {{"start", position(start)}, {"end", position(end)}}},
                      {"context", {{"diagnostics", nlohmann::json::array()}}}});
    const auto answer = client_->answer(id).value();
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", nlohmann::json());
  }

  /// The answer to `codeAction/resolve`.
  nlohmann::json resolve(const nlohmann::json& action) {
    const int id = next_id_++;
    client_->request(id, "codeAction/resolve", action);
    const auto answer = client_->answer(id).value();
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", nlohmann::json());
  }

  /// The showMessage notifications the client was sent so far (taken from what it skipped).
  std::vector<nlohmann::json> shown_messages() {
    std::vector<nlohmann::json> out;
    for (const auto& m : client_->skipped)
      if (m.value("method", "") == "window/showMessage")
        out.push_back(m["params"]);
    client_->skipped.clear();
    return out;
  }

  FixtureTree ws_;
  std::optional<LspClient> client_;
  int next_id_ = 2;
};

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

TEST_F(CodeActionsEndToEndTest, IdenticalStatementsInOneFileGetTheExtractEdit) {
  const std::string_view text = kSaveTwice;
  const auto second_copy = text.rfind("with open");
  // A cursor on the copy's first byte, where a jump to its diagnostic puts it, is inside it,
  // as is one a character further.
  const auto list = actions(uri("save.py"), text, second_copy, second_copy);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(actions(uri("save.py"), text, second_copy + 1, second_copy + 1), list);
  EXPECT_EQ(list[0]["kind"], "refactor.extract");
  EXPECT_EQ(list[0]["title"], "Extract identical code to shared method");
  ASSERT_EQ(list[0]["edit"]["changes"].size(), 1u);
  const std::string after =
      testing::apply_text_edits(std::string(text), list[0]["edit"]["changes"][uri("save.py")]);
  // The copy is held once, by the helper; both places call it.
  EXPECT_EQ(count(after, "with open(path, \"w\") as handle:"), 1u) << after;
  EXPECT_EQ(count(after, "extracted_from_cluster_"), 3u) << after;
  EXPECT_EQ(count(after, "    return path\n"), 1u) << after;

  // The extract action carries no data: resolving it gives it back as it is.
  EXPECT_EQ(resolve(list[0]), list[0]);
}

TEST_F(CodeActionsEndToEndTest, RefusedConsolidationIsNotOfferedAndShownWhenResolvedStale) {
  // Python has no consolidation at all: its copies across files get no action.
  EXPECT_TRUE(actions(uri("b.py"), kLoadSettings, 40, 50).is_null());
  // The private Rust function's consolidation would only be refused: it is not offered.
  EXPECT_TRUE(actions(uri("src/d.rs"), kPrivateScale, 40, 50).is_null());

  // An action the editor kept from before (built here from the diagnostic's cluster id) is
  // still answered with the refusal, shown to the user.
  const int id = next_id_++;
  client_->request(id, "textDocument/diagnostic", {{"textDocument", {{"uri", uri("src/d.rs")}}}});
  const auto report = client_->answer(id).value();
  ASSERT_FALSE(report["result"]["items"].empty()) << report.dump();
  const std::string cluster_id = report["result"]["items"][0]["data"]["cluster_id"];
  const nlohmann::json stale = {
      {"data", {{"cluster_id", cluster_id}}},
      {"isPreferred", true},
      {"kind", "refactor.rewrite"},
      {"title", "Consolidate identical duplicates into one canonical definition"}};
  const auto resolved = resolve(stale);
  ASSERT_TRUE(resolved.contains("disabled")) << resolved.dump();
  const std::string reason = resolved["disabled"]["reason"];
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(resolved.contains("edit"));
  auto expected = stale;
  expected["disabled"] = {{"reason", reason}};
  EXPECT_EQ(resolved, expected);
  EXPECT_EQ(shown_messages(),
            (std::vector<nlohmann::json>{
                {{"type", 2},
                 {"message", "Kovrix can't apply 'Consolidate identical duplicates into one "
                             "canonical definition': " +
                                 reason}}}));
}

// The verdict that decides what is offered belongs to one analysis. Public copies whose
// consolidation would leave d.rs empty are refused; once d.rs has a function of its own (the
// copies, and so the cluster, unchanged) the same cluster's consolidation applies and a listing
// after the change offers it.
TEST_F(CodeActionsEndToEndTest, ALaterListingSeesThePlanOfTheChangedFiles) {
  const std::string scale = "pub " + std::string(kPrivateScale);
  testing::rewrite_later(ws_ / "src/c.rs", scale);
  testing::rewrite_later(ws_ / "src/d.rs", scale);
  // The listing finds its clusters in the snapshot the server holds, which the first plan after
  // a change replaces: a changed cluster may show one listing later.
  const auto listing = [&](const std::string& text, bool offered) {
    const auto deadline = testing::deadline_in(5s);
    nlohmann::json list = actions(uri("src/d.rs"), text, 40, 50);
    while (list.is_null() == offered && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      list = actions(uri("src/d.rs"), text, 40, 50);
    }
    return list;
  };
  EXPECT_TRUE(listing(scale, /*offered=*/false).is_null());
  const int id = next_id_++;
  client_->request(id, "textDocument/diagnostic", {{"textDocument", {{"uri", uri("src/d.rs")}}}});
  const auto report = client_->answer(id).value();
  ASSERT_FALSE(report["result"]["items"].empty()) << report.dump();
  const std::string cluster_id = report["result"]["items"][0]["data"]["cluster_id"];
  const auto refused = resolve({{"data", {{"cluster_id", cluster_id}}}});
  ASSERT_TRUE(refused.contains("disabled")) << refused.dump();
  EXPECT_NE(refused["disabled"]["reason"].get<std::string>().find("would become empty"),
            std::string::npos)
      << refused.dump();
  shown_messages();

  const std::string kept = scale + "\npub fn unit() -> f64 {\n    1.0\n}\n";
  testing::rewrite_later(ws_ / "src/d.rs", kept, /*seconds_ahead=*/10);
  const auto list = listing(kept, /*offered=*/true);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["title"], "Consolidate identical duplicates into one canonical definition");
  EXPECT_EQ(list[0]["data"]["cluster_id"], cluster_id);
  const auto resolved = resolve(list[0]);
  EXPECT_FALSE(resolved.contains("disabled")) << resolved.dump();
  EXPECT_TRUE(resolved.contains("edit")) << resolved.dump();
  EXPECT_TRUE(shown_messages().empty());
}

// An action the editor had resolved while it was refused comes back with `disabled` still set;
// once the engine has a mechanical plan the action carries the edit and nothing says it cannot
// be applied.
TEST_F(CodeActionsEndToEndTest, MechanicalConsolidationCarriesTheEngineEditAndNoRefusal) {
  const auto list = actions(uri("src/b.rs"), kChecksum, 10, 20);
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["title"], "Consolidate identical duplicates into one canonical definition");
  auto sent = list[0];
  sent["disabled"] = {{"reason", "an earlier refusal"}};
  const auto resolved = resolve(sent);
  EXPECT_FALSE(resolved.contains("disabled")) << resolved.dump();
  ASSERT_TRUE(resolved.contains("edit")) << resolved.dump();
  EXPECT_TRUE(resolved["edit"]["documentChanges"].is_array());
  EXPECT_TRUE(resolved["edit"]["changeAnnotations"].contains("kovrix.consolidate"));
  EXPECT_EQ(resolved["data"], list[0]["data"]);
  EXPECT_EQ(resolved["title"], list[0]["title"]);
  EXPECT_TRUE(shown_messages().empty());
}

TEST_F(CodeActionsEndToEndTest, WhatGetsNoActionAndWhatResolvesUnchanged) {
  // No list: a URI that names no file path, a file that is gone, a range in no copy.
  EXPECT_TRUE(actions("untitled:Untitled-1", kLoadSettings, 40, 50).is_null());
  EXPECT_TRUE(actions(uri("gone.py"), kLoadSettings, 40, 50).is_null());
  EXPECT_TRUE(actions(uri("src/lib.rs"), "pub mod a;\npub mod b;\n", 0, 5).is_null());

  const nlohmann::json base = {{"title", "Merge duplicates into one parameterised helper"},
                               {"kind", "refactor.rewrite"}};
  const struct {
    const char* name;
    nlohmann::json data;
  } cases[] = {
      {"a cluster id that is a number", {{"cluster_id", 5}}},
      {"data without a cluster id", {{"id", "57d4963"}}},
      {"an id the live service does not know", {{"cluster_id", "ffffffffffffffff"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto action = base;
    action["data"] = c.data;
    EXPECT_EQ(resolve(action), action);
  }
  EXPECT_TRUE(shown_messages().empty());
  EXPECT_NE(client_->stderr_text().find("merge plan resolution failed"), std::string::npos);
}

} // namespace
} // namespace kovrix::lsp
