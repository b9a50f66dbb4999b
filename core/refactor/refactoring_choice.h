// Which refactoring a cluster gets: the one decision behind both the code actions offered for
// it and the planner that answers when one is resolved, so an offered action is never handed to
// a planner that is certain to refuse it.
#pragma once

#include "core/report/records.h"

#include <cstdint>

namespace kovrix::core::refactor {

enum class PlannedRefactoring : std::uint8_t {
  /// No planner can apply anything to the cluster; no action is offered.
  None,
  /// Copies in one file, replaced by calls of one parameterised helper.
  Merge,
  /// Whole definitions in several files, reduced to one canonical definition.
  Consolidate,
};

/// The refactoring a cluster can get, besides the verbatim extract (which is planned from the
/// file itself): consolidation when its visible copies lie in two or more files, are whole
/// occurrences and are of a language consolidation serves (Rust); a merge when its copies lie in
/// one file as merge sites and the language has the merge's tables (C#, Rust, Dart); none
/// otherwise. The language is that of the first occurrence's path.
[[nodiscard]] PlannedRefactoring planned_refactoring(const report::ReportCluster& cluster);

} // namespace kovrix::core::refactor
