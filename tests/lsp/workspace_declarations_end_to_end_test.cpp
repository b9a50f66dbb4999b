// The real server offering a C# extract whose copies change a variable of a class that another
// file of the workspace declares, and following that file as it changes: a class goes by value,
// a struct by `ref`.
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

using namespace std::chrono_literals;

constexpr std::string_view kMeterCopies = R"(using System;

public class Program
{
    public static void First(int step)
    {
        Meter meter = new Meter();
        Console.WriteLine("first");
        meter.Level += step * 2;
        meter.Count = meter.Count + 1;
        Console.WriteLine("level " + meter.Level + " of " + meter.Count);
        Console.WriteLine("count " + meter.Count + " after " + step);
        Console.WriteLine(meter.Level * meter.Count - step);
        Console.WriteLine(meter.Level);
    }

    public static void Second(int step)
    {
        Meter meter = new Meter();
        meter.Level += step * 2;
        meter.Count = meter.Count + 1;
        Console.WriteLine("level " + meter.Level + " of " + meter.Count);
        Console.WriteLine("count " + meter.Count + " after " + step);
        Console.WriteLine(meter.Level * meter.Count - step);
        Console.WriteLine("second");
    }
}
)";

// The extract actions listed at the last place `anchor` stands in `text`.
nlohmann::json extract_actions_at(testing::LspClient& client, int id, const std::string& uri,
                                  std::string_view text, std::string_view anchor) {
  const auto at = core::refactor::byte_offset_to_position(text, text.rfind(anchor));
  const nlohmann::json position = {{"line", at.line}, {"character", at.character}};
  client.request(id, "textDocument/codeAction",
                 {{"textDocument", {{"uri", uri}}},
                  {"range", {{"start", position}, {"end", position}}},
                  {"context", {{"diagnostics", nlohmann::json::array()}}}});
  const auto answer = client.answer(id).value();
  EXPECT_TRUE(answer.contains("result")) << answer.dump();
  nlohmann::json extracts = nlohmann::json::array();
  if (answer.contains("result") && answer["result"].is_array())
    for (const auto& action : answer["result"])
      if (action.value("kind", "") == "refactor.extract")
        extracts.push_back(action);
  return extracts;
}

// The extract actions listed at the second copy of kMeterCopies.
nlohmann::json extract_actions(testing::LspClient& client, int id, const std::string& uri) {
  return extract_actions_at(client, id, uri, kMeterCopies, "meter.Level +=");
}

TEST(WorkspaceDeclarationsEndToEndTest, AnExtractReadsTheTypesOtherFilesDeclare) {
  testing::FixtureTree ws;
  ws.write("Meter.cs", "public class Meter\n{\n    public int Level;\n    public int Count;\n}\n");
  ws.write("Program.cs", kMeterCopies);
  testing::LspClient client(ws.root(), std::vector<std::string>{ws.root().string()});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).value().contains("result"));
  const std::string uri = "file://" + (ws / "Program.cs").string();

  const auto as_class = extract_actions(client, 2, uri);
  ASSERT_EQ(as_class.size(), 1U) << as_class.dump();
  const std::string by_value =
      testing::apply_text_edits(std::string(kMeterCopies), as_class[0]["edit"]["changes"][uri]);
  EXPECT_NE(by_value.find("ExtractedFromCluster_"), std::string::npos) << by_value;
  EXPECT_NE(by_value.find("(Meter meter, int step)"), std::string::npos) << by_value;

  // Meter becomes a struct: the copies' changes must reach the caller's variable. No cluster
  // names Meter.cs, so only the file watch brings the change: the listing follows it once
  // the server has heard of it.
  testing::rewrite_later(
      ws / "Meter.cs", "public struct Meter\n{\n    public int Level;\n    public int Count;\n}\n");
  const auto by_ref_edit = [&](int id) {
    const auto listed = extract_actions(client, id, uri);
    return listed.size() == 1 ? testing::apply_text_edits(std::string(kMeterCopies),
                                                          listed[0]["edit"]["changes"][uri])
                              : listed.dump();
  };
  const auto deadline = testing::deadline_in(30s);
  int id = 3;
  std::string by_ref = by_ref_edit(id++);
  while (by_ref.find("ref Meter") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    by_ref = by_ref_edit(id++);
  }
  EXPECT_NE(by_ref.find("(ref Meter meter, int step)"), std::string::npos) << by_ref;

  client.close_input();
  EXPECT_EQ(client.wait(10s), 0);
}

constexpr std::string_view kLenCopies = R"(pub fn first(v: Vec<u32>, step: usize) -> usize {
    println!("first");
    let total = v.len() + step;
    let doubled = total * 2 + v.len();
    println!("total {} doubled {}", total, doubled);
    let scaled = v.len() * step + doubled;
    println!("sum {} scaled {}", total + doubled + step, scaled);
    v.len()
}

pub fn second(v: Vec<u32>, step: usize) -> usize {
    let total = v.len() + step;
    let doubled = total * 2 + v.len();
    println!("total {} doubled {}", total, doubled);
    let scaled = v.len() * step + doubled;
    println!("sum {} scaled {}", total + doubled + step, scaled);
    println!("second");
    v.len() + 1
}
)";

// A trait of another crate that takes `self` in `len` says nothing about `v.len()` in a crate
// that cannot reach it; once the copies' Cargo.toml depends on that crate, it does.
TEST(WorkspaceDeclarationsEndToEndTest, ARustExtractSeesOnlyTheCratesItsCrateReaches) {
  testing::FixtureTree ws;
  ws.write("app/Cargo.toml", "[package]\nname = \"app\"\nversion = \"0.1.0\"\n");
  ws.write("app/src/lib.rs", kLenCopies);
  ws.write("measure/Cargo.toml", "[package]\nname = \"measure\"\nversion = \"0.1.0\"\n");
  ws.write("measure/src/lib.rs", "pub trait Measure {\n    fn len(self) -> usize;\n}\n");
  testing::LspClient client(ws.root(), std::vector<std::string>{ws.root().string()});
  ASSERT_TRUE(client.initialize(1, /*initialized=*/true).value().contains("result"));
  const std::string uri = "file://" + (ws / "app/src/lib.rs").string();
  const auto listed = [&](int id) {
    return extract_actions_at(client, id, uri, kLenCopies, "let total");
  };

  const auto unrelated = listed(2);
  ASSERT_EQ(unrelated.size(), 1U) << unrelated.dump();
  const std::string edited =
      testing::apply_text_edits(std::string(kLenCopies), unrelated[0]["edit"]["changes"][uri]);
  EXPECT_NE(edited.find("v: &Vec<u32>"), std::string::npos) << edited;

  // Only the file watch brings the manifest's change; no analysed file changes with it.
  testing::rewrite_later(ws / "app/Cargo.toml",
                         "[package]\nname = \"app\"\nversion = \"0.1.0\"\n\n"
                         "[dependencies]\nmeasure = { path = \"../measure\" }\n");
  const auto deadline = testing::deadline_in(30s);
  int id = 3;
  auto dependent = listed(id++);
  while (!dependent.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    dependent = listed(id++);
  }
  EXPECT_TRUE(dependent.empty()) << dependent.dump();

  client.close_input();
  EXPECT_EQ(client.wait(10s), 0);
}

} // namespace
} // namespace kovrix::lsp
