/*
 * Checks which planner a cluster id is routed to and which refusals come earlier. An id or unique
 * prefix is resolved to a cluster, gates turn away clusters that cannot be planned, and the files
 * of the visible occurrences then decide between the consolidation planner and the merge planner.
 * Recording planners stand in for the real ones in the routing tests and note their arguments. The
 * clusters are written by hand and served by a session whose pipeline has analysed real files, so
 * paths can be made to exist or not as a case requires.
 */
#include "core/live/query/plan_routing.h"

#include "tests/support/fixture_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;

struct RoutedOcc {
  std::string path;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool hidden = false;
};

// The size counts hidden occurrences too, so the cluster used for the single-file merge has size 3
// with 2 visible copies.
report::ReportCluster routed_cluster(std::string id, std::vector<RoutedOcc> occurrences) {
  report::ReportCluster c;
  c.id = std::move(id);
  c.size = occurrences.size();
  for (const auto& o : occurrences)
    c.occurrences.push_back(report::ReportOccurrence{
        .path = o.path, .start_byte = o.start, .end_byte = o.end, .hidden = o.hidden});
  return c;
}

// What the planners were handed, and what they answer.
struct Calls {
  std::vector<std::string> consolidated; // cluster ids
  struct Merge {
    std::string id;
    std::string source;
    // The node's offsets are stored instead of the node, and the source is copied into a string,
    // so the record does not depend on the arguments after the planner returns.
    std::uint64_t tree_start = 0;
    std::uint64_t tree_end = 0;
    fs::path path;
    std::string language;
  };
  std::vector<Merge> merged;
  // When set, both planners return this error, but after recording the call, so a failed call
  // still shows up in the lists.
  std::optional<CoreError> fail;
};

// The callbacks hold a reference to calls, which must therefore outlive the planners. Each answers
// with a refused plan whose reason names the route taken, "consolidated" or "merged", and the
// tests read the route from there.
MergePlanners recording(Calls& calls) {
  return MergePlanners{
      .consolidate = [&calls](const report::ReportCluster& c,
                              const pipeline::PipelineSession&) -> CoreResult<refactor::MergePlan> {
        calls.consolidated.push_back(c.id);
        if (calls.fail)
          return std::unexpected(*calls.fail);
        return refactor::refused_merge_plan(c.id, "rust", "consolidated");
      },
      .merge = [&calls](const report::ReportCluster& c, std::string_view source,
                        const lang::AstNode& tree, const fs::path& path,
                        const lang::LanguageProfile& language,
                        const refactor::WorkspaceDeclarations*) -> CoreResult<refactor::MergePlan> {
        calls.merged.push_back({c.id, std::string(source), tree.start_byte(), tree.end_byte(), path,
                                std::string(language.name)});
        if (calls.fail)
          return std::unexpected(*calls.fail);
        return refactor::refused_merge_plan(c.id, std::string(language.name), "merged");
      },
  };
}

// A live session over a real analysis of three Python files, serving `clusters`.
struct Workspace {
  // Declared before the session so that it is destroyed after it: the files stay on disk for as
  // long as the session exists.
  FixtureTree tree;
  std::optional<LiveSession> session;

  // The files must be written before the pipeline opens, as the analysis reads them then. With
  // analysed set to false the session gets no pipeline, which is the cache-seed state.
  explicit Workspace(std::vector<report::ReportCluster> clusters, bool analysed = true) {
    tree.write("a.py", testing::python_copy("alpha_"));
    tree.write("b.py", testing::python_copy("beta_"));
    tree.write("empty.py", "");
    std::optional<pipeline::PipelineSession> pipeline;
    if (analysed) {
      auto opened = pipeline::PipelineSession::open(tree.root(), 30, false, std::nullopt, {});
      EXPECT_TRUE(opened.has_value());
      pipeline = std::move(opened->session);
    }
    // The clusters the analysis itself found are discarded; the session reports the handmade ones,
    // whose offsets need not match real copies.
    report::Report r;
    r.clusters = std::move(clusters);
    session.emplace(LiveSessionParts{.workspace_root = tree.root(),
                                     .report = std::move(r),
                                     .pipeline = std::move(pipeline),
                                     .exclusion_config_path = std::nullopt,
                                     .provider = nullptr});
  }
};

// Folds three outcomes into one string: the error text if there is no plan, the refusal reason, or
// "mechanical" if the plan has no reason. The early return keeps the failed expectation from going
// on to read a missing plan.
std::string reason_of(const LiveResult<refactor::MergePlan>& plan) {
  EXPECT_TRUE(plan.has_value());
  if (!plan)
    return plan.error().message();
  return plan->verdict.reason.value_or("mechanical");
}

const char* const kMergeId = "aaaaaaa111111111";
const char* const kSpreadId = "bbbbbbb222222222";

// Each cluster leads to one outcome: copies in one file with a hidden one elsewhere, copies across
// two files, no occurrences, a file that was not analysed, and empty ranges in an empty file. The
// last two ids share their first 15 characters, so a shorter prefix such as "eeeeeee" is
// ambiguous.
std::vector<report::ReportCluster> standard_clusters() {
  return {
      routed_cluster(kMergeId,
                     {{"a.py", 0, 40}, {"a.py", 60, 100}, {"b.py", 0, 40, /*hidden=*/true}}),
      routed_cluster(kSpreadId, {{"missing.py", 0, 40}, {"b.py", 0, 40}}),
      routed_cluster("ccccccc333333333", {}),
      routed_cluster("ddddddd444444444", {{"missing.py", 0, 4}, {"missing.py", 9, 14}}),
      routed_cluster("eeeeeee555555555", {{"empty.py", 0, 0}, {"empty.py", 0, 0}}),
      routed_cluster("eeeeeee555555556", {}),
  };
}

TEST(PlanRoutingTest, GatesRefuseWithTheirReasons) {
  Workspace ws(standard_clusters());
  Calls calls;
  struct Case {
    const char* id;
    const char* reason;
  };
  // The third id is given in full because its seven-letter prefix would match two clusters and end
  // as an unknown id before reaching the gate.
  const Case cases[] = {
      {"ccccccc", "cluster has no occurrences"},
      {"ddddddd444444444", "occurrence file missing.py is not analysable"},
      {"eeeeeee555555555", "normalised tree unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto plan = plan_for_cluster(*ws.session, c.id, recording(calls));
    EXPECT_EQ(reason_of(plan), c.reason);
    EXPECT_EQ(plan->cluster_id.size(), 16U); // the full id, also for a prefix
    EXPECT_TRUE(plan->language.empty());
    EXPECT_FALSE(plan->workspace_edit.has_value());
  }
  // The gates come before the planners, so a refused cluster must leave both records empty.
  EXPECT_TRUE(calls.consolidated.empty());
  EXPECT_TRUE(calls.merged.empty());
}

TEST(PlanRoutingTest, UnresolvedIdsAreUnknownClusters) {
  Workspace ws(standard_clusters());
  Calls calls;
  // Capturing has to start before the lookups, or the ambiguity message would be missed.
  testing::LogLines logs;
  // "aaaaaa" would match just one cluster but has six characters, while the seven of "aaaaaaa"
  // resolve in another test. "eeeeeee" is long enough and matches two, and it alone accounts for
  // the one log line counted below.
  for (const char* id : {"zzzzzzzzzzzzzzzz", "aaaaaa", "eeeeeee", ""}) {
    SCOPED_TRACE(id);
    const auto plan = plan_for_cluster(*ws.session, id, recording(calls));
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().message(), std::string("unknown cluster id ") + id);
  }
  EXPECT_EQ(logs.count("cluster_by_id_prefix_ambiguous_returning_unknown"), 1U);
}

TEST(PlanRoutingTest, SeedWindowRefusesEveryCluster) {
  Workspace ws(standard_clusters(), /*analysed=*/false);
  Calls calls;
  // One id would go to the merge planner and the other to consolidation; without a pipeline both
  // get the same refusal, returned as a plan and not as an error.
  for (const char* id : {"aaaaaaa", kSpreadId}) {
    SCOPED_TRACE(id);
    const auto plan = plan_for_cluster(*ws.session, id, recording(calls));
    EXPECT_EQ(reason_of(plan), "analysis is still warming up (cache-seed window)");
    EXPECT_EQ(plan->cluster_id.size(), 16U);
  }
  EXPECT_TRUE(calls.consolidated.empty());
}

TEST(PlanRoutingTest, CopiesInSeveralFilesGoToConsolidation) {
  Workspace ws(standard_clusters());
  Calls calls;
  // Its first occurrence's file is not analysable: consolidation is asked all the same.
  const auto plan = plan_for_cluster(*ws.session, "bbbbbbb2", recording(calls));
  EXPECT_EQ(reason_of(plan), "consolidated");
  EXPECT_EQ(calls.consolidated, std::vector<std::string>{kSpreadId});
  EXPECT_TRUE(calls.merged.empty());

  // The planners see this change through their reference to calls. A planner's CoreError must come
  // back as a LiveError of kind Core with its text intact.
  calls.fail = CoreError::parse_failed("rust");
  const auto failed = plan_for_cluster(*ws.session, kSpreadId, recording(calls));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), LiveError::Kind::Core);
  EXPECT_EQ(failed.error().message(), CoreError::parse_failed("rust").message());
}

TEST(PlanRoutingTest, CopiesInOneFileGoToTheMergePlannerWithTheWholeFile) {
  Workspace ws(standard_clusters());
  Calls calls;
  // The hidden occurrence in b.py does not make a second file.
  const auto plan = plan_for_cluster(*ws.session, kMergeId, recording(calls));
  EXPECT_EQ(reason_of(plan), "merged");
  EXPECT_EQ(plan->language, "python");
  ASSERT_EQ(calls.merged.size(), 1U);
  // This reference points into a vector that the second planning call below appends to, which may
  // move its elements. It must not be used after that call.
  const auto& call = calls.merged[0];
  EXPECT_EQ(call.id, kMergeId);
  // The planner gets the complete file text, not the slices covered by the occurrences at 0..40
  // and 60..100.
  EXPECT_EQ(call.source, testing::python_copy("alpha_"));
  EXPECT_EQ(call.path, ws.tree.root() / "a.py");
  EXPECT_EQ(call.language, "python");
  // The node covering the whole file: the tree's root (it ends at the last token).
  const auto& pipeline = *ws.session->pipeline();
  const auto root = pipeline.files().tree(*pipeline.file_id(call.path));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(call.tree_start, root->start_byte());
  EXPECT_EQ(call.tree_end, root->end_byte());
  EXPECT_TRUE(calls.consolidated.empty());

  calls.fail = CoreError::parse_failed("python");
  const auto failed = plan_for_cluster(*ws.session, kMergeId, recording(calls));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), LiveError::Kind::Core);
}

TEST(PlanRoutingTest, TheEnginesPlannersAnswerForTheRoutedClusters) {
  Workspace ws(standard_clusters());
  // Python copies in one file reach the merge planner, which has no merge for Python.
  EXPECT_EQ(reason_of(plan_for_cluster(*ws.session, kMergeId, refactoring_planners())),
            "python has no mechanical merge support yet");
  // Copies in two files reach consolidation, which refuses what is not Rust.
  const auto spread = plan_for_cluster(*ws.session, kSpreadId, refactoring_planners());
  ASSERT_TRUE(spread.has_value());
  EXPECT_FALSE(spread->verdict.is_mechanical());
  // The exact wording is left open here; the check rules out one particular text and leaves the
  // rest to the consolidation planner.
  EXPECT_NE(spread->verdict.reason, "merge planning is not available");
}

TEST(PlanRoutingTest, MissingPlannerIsRefusedAndLogged) {
  Workspace ws(standard_clusters());
  testing::LogLines logs;
  // Empty planners must not break the request: the caller still gets a plan with a reason, and the
  // gap is logged once.
  const auto plan = plan_for_cluster(*ws.session, kMergeId, MergePlanners{});
  ASSERT_TRUE(plan.has_value());
  EXPECT_TRUE(plan->verdict.reason.has_value());
  EXPECT_EQ(logs.count("merge_plan_planner_missing"), 1U);
}

TEST(PlanRoutingTest, CoveringTreeNodeClampsToTheFile) {
  Workspace ws({});
  const auto& pipeline = *ws.session->pipeline();
  const auto id = pipeline.file_id(ws.tree.root() / "a.py");
  ASSERT_TRUE(id.has_value());
  const auto size = testing::python_copy("alpha_").size();

  const auto root = pipeline.files().tree(*id);
  ASSERT_TRUE(root.has_value());
  // The end lies far beyond the file and is cut back to its length, so the smallest node around
  // the range is the root.
  const auto whole = covering_tree_node(pipeline, *id, 0, 1'000'000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->start_byte(), root->start_byte());
  EXPECT_EQ(whole->end_byte(), root->end_byte());

  // The first line's name lies deep inside: the answer is a small node around it.
  const auto inner = covering_tree_node(pipeline, *id, 4, 6);
  ASSERT_TRUE(inner.has_value());
  EXPECT_LE(inner->start_byte(), 4U);
  EXPECT_GE(inner->end_byte(), 6U);
  // A bound relative to the file size shows that the search went down the tree instead of stopping
  // at the root, without fixing which node it picks.
  EXPECT_LT(inner->end_byte() - inner->start_byte(), size / 4);

  // Clamps to empty.
  EXPECT_FALSE(covering_tree_node(pipeline, *id, size + 5, size + 10).has_value());
  EXPECT_FALSE(covering_tree_node(pipeline, *id, 9, 9).has_value());
  // The fixture has three files, so 999 names none of them; an unknown id gives no node, like an
  // empty range.
  EXPECT_FALSE(covering_tree_node(pipeline, 999, 0, 10).has_value());
}

} // namespace
} // namespace kovrix::core::live
