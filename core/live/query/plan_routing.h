// Which refactoring planner answers a cluster the user picked, and what it is handed: a cluster
// spread over several files goes to consolidation, copies in one file to the merge planner with
// that file's bytes, normalised tree and language. Everything that stops the route before a
// planner is a refused plan, not an error: clients show the reason to the user.
#pragma once

#include "core/base/error.h"
#include "core/lang/language.h"
#include "core/lang/shared.h"
#include "core/live/error.h"
#include "core/live/session.h"
#include "core/pipeline/session.h"
#include "core/refactor/plan.h"
#include "core/refactor/workspace_declarations.h"
#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace kovrix::core::live {

/// The two planners the routing hands a cluster to. The language server fills them with the
/// refactoring engine's consolidation and merge planners; tests hand in their own.
struct MergePlanners {
  /// A cluster whose visible copies lie in more than one file, and the open analysis.
  using Consolidate = std::function<CoreResult<refactor::MergePlan>(
      const report::ReportCluster& cluster, const pipeline::PipelineSession& session)>;
  /// A cluster, the bytes of its first occurrence's file, the normalised tree covering that
  /// file, the file's path (joined to the root), its language, and the workspace's
  /// declarations as analysed with the snapshot (null before there are any).
  using Merge = std::function<CoreResult<refactor::MergePlan>(
      const report::ReportCluster& cluster, std::string_view source, const lang::AstNode& tree,
      const std::filesystem::path& path, const lang::LanguageProfile& language,
      const refactor::WorkspaceDeclarations* declarations)>;

  Consolidate consolidate;
  Merge merge;
};

/// The refactoring engine's own planners: `refactor::plan_consolidate` and `refactor::plan_merge`.
[[nodiscard]] MergePlanners refactoring_planners();

/// The innermost node of the file's normalised tree covering [start, end) once that range is
/// clamped to the tree's own; none when the file has no tree or the clamped range is empty.
/// Borrows the session.
[[nodiscard]] std::optional<lang::AstNode>
covering_tree_node(const pipeline::PipelineSession& session, std::uint32_t file_id,
                   std::uint64_t start_byte, std::uint64_t end_byte);

/// The plan for the cluster that `id` names (an exact id or a unique prefix of at least 7
/// bytes) in the session's current report. The only error of its own is `UnknownCluster`;
/// a planner's parse failure comes back as `Core`. Reads the session only.
[[nodiscard]] LiveResult<refactor::MergePlan>
plan_for_cluster(const LiveSession& session, std::string_view id, const MergePlanners& planners);

} // namespace kovrix::core::live
