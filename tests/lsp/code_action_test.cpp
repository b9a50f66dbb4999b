/*
 * Checks which code actions a report yields for a range in a file, and how a chosen action is
 * later completed. Sources are written with markers around the copies; the marked byte ranges
 * become cluster occurrences, and the requested range is converted to editor positions. An extract
 * action carries its edit from the start. Merge and consolidate actions carry just a cluster id,
 * and a later step adds either the plan's edit or the reason why there is none.
 */
#include "lsp/code_action.h"

#include "core/refactor/positions.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/support/text_edits.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::lsp {
namespace {

using core::refactor::Position;
using core::refactor::SiteRange;
using core::refactor::testing::parse_annotated;

// Differs on purpose from the /ws paths used below and holds an escaped space, so a URI rebuilt
// from the path would not match it.
constexpr std::string_view kUriAsSent = "file:///elsewhere/as%20sent.py";

/// A cluster of `bucket` with one copy per range, each in `paths[i]` (the last path repeats).
core::report::ReportCluster cluster(std::string_view id, const std::vector<SiteRange>& ranges,
                                    std::vector<std::string> paths = {"/ws/a.py"},
                                    std::string_view bucket = "identical") {
  core::report::ReportCluster c;
  c.id = std::string(id);
  c.bucket = std::string(bucket);
  // The path list must not be empty, since the size minus one would wrap around. With two ranges,
  // {"a.rs", "b.rs"} puts one copy in each file, while a single path puts both in the same file.
  for (std::size_t i = 0; i < ranges.size(); ++i)
    c.occurrences.push_back({.path = paths[std::min(i, paths.size() - 1)],
                             .start_byte = ranges[i].start_byte,
                             .end_byte = ranges[i].end_byte});
  // Size and total equal the listed count, so the cluster looks complete unless a test sets the
  // truncated flag.
  c.size = c.occurrences_total = c.occurrences.size();
  return c;
}

// Equal offsets give an empty range, which stands for a cursor with nothing selected.
PositionRange range_of(std::string_view text, std::uint64_t start, std::uint64_t end) {
  return {core::refactor::byte_offset_to_position(text, start),
          core::refactor::byte_offset_to_position(text, end)};
}

// Byte-identical runs of whole statements in one file: the extract action, whose edit turns the
// file into the helper and its calls. Its URI is the one the editor sent, not one made from the
// path; positions count UTF-16 units (the comment before the copies holds a character outside
// the Basic Multilingual Plane).
TEST(CodeActionTest, IdenticalStatementRunsInOneFileGetTheExtractEdit) {
  const auto source = parse_annotated("python", "# \xF0\x9F\x98\x80 json\nimport json\n\n\n"
                                                "def save(record, path):\n"
                                                "    ⟦text = json.dumps(record)\n"
                                                "    with open(path, \"w\") as handle:\n"
                                                "        handle.write(text)⟧\n"
                                                "    return path\n\n\n"
                                                "def backup(record, path):\n"
                                                "    ⟦text = json.dumps(record)\n"
                                                "    with open(path, \"w\") as handle:\n"
                                                "        handle.write(text)⟧\n");
  core::report::Report report;
  report.clusters.push_back(cluster("abc123abc123abc1", source.ranges));
  // The cursor is placed four bytes into the second copy, yet the edit has to replace the first
  // one too.
  const auto& second = source.ranges[1];
  const auto actions =
      code_actions_for_range(report, "/ws/a.py", kUriAsSent, source.text,
                             range_of(source.text, second.start_byte + 4, second.start_byte + 4));
  ASSERT_EQ(actions.size(), 1u) << actions.dump();
  const auto& action = actions[0];
  EXPECT_EQ(action["title"], "Extract identical code to shared method");
  EXPECT_EQ(action["kind"], "refactor.extract");
  // The edit is already in the action, so no cluster id is needed to look it up later.
  EXPECT_FALSE(action.contains("data"));
  EXPECT_FALSE(action.contains("isPreferred"));
  ASSERT_EQ(action["edit"].size(), 1u);
  // One entry, under the URI as sent: the helper and both calls go into the same file.
  ASSERT_EQ(action["edit"]["changes"].size(), 1u);
  // The helper's name ends in the first six characters of the cluster id. Its parameters are the
  // names the copies read but do not bind, in order of first use: json, record, open, path. The
  // imported module and the builtin are passed as well, while text and handle are assigned inside
  // and stay local. The helper goes after the import and before the first function.
  EXPECT_EQ(
      testing::apply_text_edits(source.text, action["edit"]["changes"][std::string(kUriAsSent)]),
      "# \xF0\x9F\x98\x80 json\nimport json\n\n\n"
      "def __extracted_from_cluster_abc123(json, record, open, path):\n"
      "    text = json.dumps(record)\n"
      "    with open(path, \"w\") as handle:\n"
      "        handle.write(text)\n\n\n"
      "def save(record, path):\n"
      "    __extracted_from_cluster_abc123(json, record, open, path)\n"
      "    return path\n\n\n"
      "def backup(record, path):\n"
      "    __extracted_from_cluster_abc123(json, record, open, path)\n");
}

// Which action each cluster at the range gets, or why it gets none.
TEST(CodeActionTest, OneActionPerClusterAndTheGatesThatGiveNone) {
  // Copies of an expression: byte-identical but not whole statements, so no extract.
  const auto expressions =
      parse_annotated("rust", "fn f(a: i32) {\n    let x = ⟦a + 1 + a⟧;\n}\n\nfn g(a: i32) {\n    "
                              "let y = ⟦a + 1 + a⟧;\n}\n");
  // Here the markers enclose a whole statement with its semicolon, so these copies qualify for the
  // extract action, unlike the expressions above.
  const auto statements = parse_annotated("rust", "fn f(a: i32) {\n    ⟦show(a);⟧\n}\n\n"
                                                  "fn g(a: i32) {\n    ⟦show(a);⟧\n}\n");
  const auto python = parse_annotated(
      "python", "def f(a):\n    x = ⟦a + 1 + a⟧\n\n\ndef g(a):\n    y = ⟦a + 1 + a⟧\n");
  const auto& e = expressions.ranges;
  const auto& p = python.ranges;
  // The second function's header, apart from both statement copies.
  const std::uint64_t g_at = statements.text.find("fn g");
  // Nine bytes of the header, ending before the body, so this range does not touch the marked
  // statement in g.
  const SiteRange header{g_at, g_at + 9};
  // Begins two bytes into the first copy and runs to the end of the second, so it shares bytes
  // with e[0].
  const SiteRange overlapping{e[0].start_byte + 2, e[1].end_byte};
  auto truncated = cluster("00000000000000a4", e, {"/ws/a.rs"});
  // Both copies are still listed; the flag alone has to be enough to withhold the action, because
  // other copies could be left unedited.
  truncated.occurrences_truncated = true;

  struct Case {
    std::string_view name;
    std::vector<core::report::ReportCluster> clusters;
    std::string path = "/ws/a.rs";
    std::string source;
    std::uint64_t start;
    std::uint64_t end;
    std::vector<std::string> titles;
  };
  // Each action as its title, and the cluster it names.
  const auto merge = [](std::string_view id) {
    return std::string(kMergeActionTitle) + " " + std::string(id);
  };
  const auto consolidate = [](std::string_view id) {
    return std::string(kConsolidateActionTitle) + " " + std::string(id);
  };
  // Has no id after it, because the extract action carries no data to read one from.
  const std::string extract(kExtractActionTitle);
  // Copies in one file lead to extract when they are whole statements and to merge otherwise;
  // copies in several files lead to consolidate. Cluster paths may be relative: a.rs is matched
  // with the requested /ws/a.rs. An empty title list means that no action at all may be offered.
  const Case cases[] = {
      {"one-file copies that are not statement runs: merge",
       {cluster("00000000000000a1", e, {"/ws/a.rs"})},
       "/ws/a.rs",
       expressions.text,
       e[0].start_byte,
       e[0].end_byte,
       {merge("00000000000000a1")}},
      {"copies across two files: consolidate",
       {cluster("00000000000000a2", e, {"a.rs", "b.rs"})},
       "/ws/a.rs",
       expressions.text,
       e[0].start_byte,
       e[0].end_byte,
       {consolidate("00000000000000a2")}},
      {"two clusters at the range: one action each, in report order",
       {cluster("00000000000000a3", {header, header}, {"a.rs", "b.rs"}),
        cluster("00000000000000e2", statements.ranges, {"/ws/a.rs"})},
       "/ws/a.rs",
       statements.text,
       0,
       statements.text.size(),
       {consolidate("00000000000000a3"), extract}},
      {"a bucket that is not refactored",
       {cluster("00000000000000a5", e, {"/ws/a.rs"}, "loosely_similar")},
       "/ws/a.rs",
       expressions.text,
       e[0].start_byte,
       e[0].end_byte,
       {}},
      {"a truncated occurrence list",
       {truncated},
       "/ws/a.rs",
       expressions.text,
       e[0].start_byte,
       e[0].end_byte,
       {}},
      {"overlapping copies in one file",
       {cluster("00000000000000a6", {e[0], overlapping}, {"/ws/a.rs"})},
       "/ws/a.rs",
       expressions.text,
       e[0].start_byte,
       e[0].end_byte,
       {}},
      // Where an editor puts the cursor when the user jumps to the copy's diagnostic.
      {"a cursor on the first byte of a copy",
       {cluster("00000000000000a7", e, {"/ws/a.rs"})},
       "/ws/a.rs",
       expressions.text,
       e[1].start_byte,
       e[1].start_byte,
       {merge("00000000000000a7")}},
      {"a cursor just after the last byte of a copy",
       {cluster("00000000000000a7", e)},
       "/ws/a.py",
       expressions.text,
       e[1].end_byte,
       e[1].end_byte,
       {}},
      {"a cursor one character into a copy",
       {cluster("00000000000000a7", e, {"/ws/a.rs"})},
       "/ws/a.rs",
       expressions.text,
       e[1].start_byte + 1,
       e[1].start_byte + 1,
       {merge("00000000000000a7")}},
      // Python has no merge and no consolidation: an action would only ever be refused.
      {"Python copies in one file: no merge",
       {cluster("00000000000000ab", p)},
       "/ws/a.py",
       python.text,
       p[0].start_byte,
       p[0].end_byte,
       {}},
      {"Python copies across two files: no consolidation",
       {cluster("00000000000000ac", p, {"a.py", "b.py"})},
       "/ws/a.py",
       python.text,
       p[0].start_byte,
       p[0].end_byte,
       {}},
      {"a file of no supported language",
       {cluster("00000000000000a8", e, {"/ws/a.txt"})},
       "/ws/a.txt",
       expressions.text,
       e[0].start_byte,
       e[0].end_byte,
       {}},
      {"a file that is not UTF-8",
       {cluster("00000000000000a9", e, {"/ws/a.rs"})},
       "/ws/a.rs",
       expressions.text + "\xFF",
       e[0].start_byte,
       e[0].end_byte,
       {}},
      {"a range in no copy",
       {cluster("00000000000000aa", e, {"/ws/a.rs"})},
       "/ws/a.rs",
       expressions.text,
       0,
       3,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::report::Report report;
    report.clusters = c.clusters;
    // The path selects the copies that belong to the document, while the URI is just what an edit
    // is filed under.
    const auto actions = code_actions_for_range(report, c.path, kUriAsSent, c.source,
                                                range_of(c.source, c.start, c.end));
    std::vector<std::string> titles;
    for (const auto& action : actions) {
      std::string title = action["title"];
      // Adding the id shows which cluster an action stands for, which the title alone would not
      // tell when two clusters get the same kind.
      if (action.contains("data"))
        title += " " + action["data"]["cluster_id"].get<std::string>();
      titles.push_back(std::move(title));
    }
    // Comparing whole lists also checks the order of the actions and fails on an extra one.
    EXPECT_EQ(titles, c.titles) << actions.dump();
  }
}

TEST(CodeActionTest, RewriteActionNamesTheClusterAndIsPreferred) {
  // Full equality means there is no edit at this stage: the cluster id in the data is what links
  // the action to its plan later.
  EXPECT_EQ(rewrite_action("0123456789abcdef", kMergeActionTitle),
            (nlohmann::json{{"data", {{"cluster_id", "0123456789abcdef"}}},
                            {"isPreferred", true},
                            {"kind", "refactor.rewrite"},
                            {"title", kMergeActionTitle}}));
}

TEST(CodeActionTest, ResolvedPlanGivesTheEditOrTheReason) {
  const nlohmann::json document_changes = nlohmann::json::array(
      {{{"edits",
         {{{"annotationId", "kovrix.merge"},
           {"newText", "x"},
           {"range",
            {{"end", {{"character", 1}, {"line", 0}}},
             {"start", {{"character", 0}, {"line", 0}}}}}}}},
        {"textDocument", {{"uri", "file:///ws/a.rs"}, {"version", nullptr}}}}});
  // The key has to equal the annotationId in the edit above, which refers to it.
  const nlohmann::json annotations = {
      {"kovrix.merge", {{"label", "Kovrix: merge"}, {"needsConfirmation", false}}}};
  const nlohmann::json engine_edit = {{"changeAnnotations", annotations},
                                      {"documentChanges", document_changes}};
  // Sets just the id and the edit, leaving the rest of the plan at its defaults, in contrast to
  // the refused plan in the first case.
  const auto mechanical = [](std::optional<nlohmann::json> edit) {
    core::refactor::MergePlan plan;
    plan.cluster_id = "0123456789abcdef";
    plan.workspace_edit = std::move(edit);
    return plan;
  };
  const nlohmann::json offered = rewrite_action("0123456789abcdef", kMergeActionTitle);
  // Has both a reason and an old edit, so the last case can show that the first is removed and the
  // second replaced.
  nlohmann::json seen_disabled = offered;
  seen_disabled["disabled"] = {{"reason", "an older refusal"}};
  seen_disabled["edit"] = {{"changes", nlohmann::json::object()}};
  // Takes the action by value, so the shared offered action stays unchanged for the other cases.
  const auto with = [](nlohmann::json action, std::string_view key, nlohmann::json value) {
    action[std::string(key)] = std::move(value);
    return action;
  };
  const auto disabled = [&](std::string_view reason) {
    return with(offered, "disabled", {{"reason", reason}});
  };

  struct Case {
    std::string_view name;
    nlohmann::json action;
    core::refactor::MergePlan plan;
    nlohmann::json expected;
  };
  // Each outcome is the offered action plus one key, either the edit or the disabled reason, never
  // both. A refusal passes on the plan's own reason, while a missing or malformed edit gets the
  // general one. In the array form, the null first slot adds no key, the second becomes
  // documentChanges and the third changeAnnotations, which gives the same object as the engine's
  // edit.
  const Case cases[] = {
      {"a refusal", offered,
       core::refactor::refused_merge_plan("0123456789abcdef", "python", "not mechanical"),
       disabled("not mechanical")},
      {"a mechanical plan without an edit", offered, mechanical(std::nullopt),
       disabled(kNoApplicableEdit)},
      {"an edit that is not a WorkspaceEdit", offered,
       mechanical(nlohmann::json{{"documentChanges", {{{"edits", 5}}}}}),
       disabled(kNoApplicableEdit)},
      {"an edit that is neither object nor array", offered, mechanical(nlohmann::json("edit")),
       disabled(kNoApplicableEdit)},
      {"the engine's edit", offered, mechanical(engine_edit), with(offered, "edit", engine_edit)},
      {"the array form of a WorkspaceEdit", offered,
       mechanical(nlohmann::json::array({nullptr, document_changes, annotations})),
       with(offered, "edit", engine_edit)},
      // Sent back disabled (by an earlier resolve) but mechanical now: applicable, so the old
      // reason must not stay; the old edit is replaced.
      {"an action that was disabled before", seen_disabled, mechanical(engine_edit),
       with(offered, "edit", engine_edit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the complete action also proves that its title, kind, data and preferred mark
    // survive the step.
    EXPECT_EQ(plan_edit_to_workspace_edit(c.action, c.plan), c.expected);
  }
}

} // namespace
} // namespace kovrix::lsp
