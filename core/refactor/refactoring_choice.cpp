/*
 * Sorts a cluster by the language of its first occurrence's path and by whether its copies share
 * one file, then asks the site check that fits. An empty cluster or a path without a language
 * profile ends in None before that.
 */
#include "core/refactor/refactoring_choice.h"

#include "core/lang/language.h"
#include "core/lang/shared.h"
#include "core/refactor/sites.h"

namespace kovrix::core::refactor {

PlannedRefactoring planned_refactoring(const report::ReportCluster& cluster) {
  if (cluster.occurrences.empty())
    return PlannedRefactoring::None;
  const lang::LanguageProfile* language =
      lang::language_support_for_path(cluster.occurrences.front().path);
  if (language == nullptr)
    return PlannedRefactoring::None;
  if (distinct_file_count(cluster) > 1) {
    // Only Rust's module paths let a removed definition be reached from its canonical one.
    const bool consolidates = language->id == lang::LanguageId::Rust;
    return consolidates && refactorable_occurrences(cluster) ? PlannedRefactoring::Consolidate
                                                             : PlannedRefactoring::None;
  }
  // The profile must carry both tables; if either is missing, merge_sites is not called.
  const bool merges = language->exit_tables != nullptr && language->scope_tables != nullptr;
  return merges && merge_sites(cluster) ? PlannedRefactoring::Merge : PlannedRefactoring::None;
}

} // namespace kovrix::core::refactor
