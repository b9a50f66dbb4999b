/*
 * Chooses the planner for one cluster and gathers its input. `plan_for_cluster` finds the cluster,
 * requires an open analysis, then calls consolidation with that analysis, or loads the first
 * occurrence's file for the merge planner. A stop along the way becomes a refused plan with a
 * reason, while a planner's own error is passed on as a live error.
 */
#include "core/live/query/plan_routing.h"

#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/live/cluster_lookup.h"
#include "core/refactor/consolidate.h"
#include "core/refactor/merge.h"
#include "core/refactor/refactoring_choice.h"
#include "core/refactor/sites.h"

#include <algorithm>
#include <string>
#include <utility>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kPlanRoutingLogTarget = "kovrix_core::live::api";

refactor::MergePlan refused(const report::ReportCluster& cluster, std::string reason) {
  return refactor::refused_merge_plan(cluster.id, /*language=*/"", std::move(reason));
}

LiveResult<refactor::MergePlan> from_planner(CoreResult<refactor::MergePlan> planned) {
  if (!planned)
    return std::unexpected(LiveError(std::move(planned.error())));
  return std::move(*planned);
}

// A planner that was never wired in is our own mistake; the user still gets an answer.
refactor::MergePlan unwired(const report::ReportCluster& cluster, std::string_view planner) {
  log::error(kPlanRoutingLogTarget, "merge_plan_planner_missing",
             {{"planner", std::string(planner)}});
  return refused(cluster, std::string(planner) + " planning is not available");
}

} // namespace

MergePlanners refactoring_planners() {
  return MergePlanners{.consolidate = &refactor::plan_consolidate, .merge = &refactor::plan_merge};
}

// With a tree spanning bytes 10 to 90, a request for 0 to 100 is clamped to 10 to 90, while 95 to
// 120 becomes 95 to 90 and yields none.
std::optional<lang::AstNode> covering_tree_node(const pipeline::PipelineSession& session,
                                                std::uint32_t file_id, std::uint64_t start_byte,
                                                std::uint64_t end_byte) {
  const auto root = session.files().tree(file_id);
  if (!root)
    return std::nullopt;
  const auto start = std::max<std::uint64_t>(start_byte, root->start_byte());
  const auto end = std::min<std::uint64_t>(end_byte, root->end_byte());
  if (end <= start)
    return std::nullopt;
  // The root contains the clamped range, so this is the deepest covering node, root included.
  return lang::innermost_node_covering(start, end, *root);
}

LiveResult<refactor::MergePlan> plan_for_cluster(const LiveSession& session, std::string_view id,
                                                 const MergePlanners& planners) {
  const auto found = cluster_by_id_prefix(session.report()->clusters, id);
  if (!found)
    return std::unexpected(std::move(found.error()));
  // Copied, so the planners work on a cluster that no longer depends on the report it was found
  // in.
  const report::ReportCluster cluster = **found;

  const pipeline::PipelineSession* pipeline = session.pipeline();
  if (pipeline == nullptr)
    return refused(cluster, "analysis is still warming up (cache-seed window)");

  // The planner the code actions offered; a cluster they offered nothing for goes where its
  // shape points, so that planner says why nothing applies.
  const auto planned = refactor::planned_refactoring(cluster);
  // With no refactoring planned, two or more distinct files lead to consolidation and a single
  // file to the merge planner. Any other planned refactoring goes to merge, whatever the file
  // count.
  if (planned == refactor::PlannedRefactoring::Consolidate ||
      (planned == refactor::PlannedRefactoring::None &&
       refactor::distinct_file_count(cluster) > 1)) {
    if (!planners.consolidate)
      return unwired(cluster, "consolidation");
    return from_planner(planners.consolidate(cluster, *pipeline));
  }

  // Must come before `front()`, which is undefined on an empty list.
  if (cluster.occurrences.empty())
    return refused(cluster, "cluster has no occurrences");

  // The first occurrence's file stands for the whole cluster: its path, bytes, tree and language
  // are what the merge planner gets.
  const auto& first = cluster.occurrences.front();
  const auto joined = resolve_occurrence_path(session.workspace_root(), first.path);
  const auto file_id = pipeline->file_id(joined);
  const lang::LanguageProfile* language = lang::language_support_for_path(joined);
  if (!file_id || language == nullptr)
    return refused(cluster, "occurrence file " + paths::display(first.path) + " is not analysable");

  const auto source = pipeline->files().bytes(*file_id);
  if (!source)
    return refused(cluster, "occurrence source bytes are unavailable");

  // Asking for the whole file gives the node that covers the entire tree. An empty file clamps to
  // an empty range, so it ends in the refusal below.
  const auto tree = covering_tree_node(*pipeline, *file_id, 0, source->size());
  if (!tree)
    return refused(cluster, "normalised tree unavailable");

  // Calling an empty `std::function` would throw, so an unset planner is logged and answered with
  // a refusal.
  if (!planners.merge)
    return unwired(cluster, "merge");
  return from_planner(
      planners.merge(cluster, *source, *tree, joined, *language, session.declarations().get()));
}

} // namespace kovrix::core::live
