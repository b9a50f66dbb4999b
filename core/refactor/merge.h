// The merge planner: whether the near-identical copies of one file can be replaced, mechanically
// and without changing behaviour, by calls to one generated helper whose parameters carry what
// differs; and the plan that does it, or the sentence that says why it is left to a person.
// Plans only; nothing here applies an edit or logs.
#pragma once

#include "core/base/error.h"
#include "core/lang/language.h"
#include "core/lang/shared.h"
#include "core/refactor/plan.h"
#include "core/refactor/workspace_declarations.h"
#include "core/report/records.h"

#include <filesystem>
#include <string_view>

namespace kovrix::core::refactor {

/// The merge plan of a cluster whose copies lie in one file: mechanical with its helper,
/// parameters and workspace edit, or refused with the first failing gate's reason (the language,
/// the cluster's shape, statement alignment, a copy whose end cannot be reached, the residual
/// proof, the parameter gates and budgets, the renderer, a helper's place in another `#if`
/// branch than a copy). `source` is the file as analysed, `tree` its normalised tree, `path`
/// the document of the edit; `declarations`, borrowed for the call, what other files declare
/// (null: only the copies' file is known). The only error is a failed parse of `source`.
[[nodiscard]] CoreResult<MergePlan> plan_merge(const report::ReportCluster& cluster,
                                               std::string_view source, const lang::AstNode& tree,
                                               const std::filesystem::path& path,
                                               const lang::LanguageProfile& language,
                                               const WorkspaceDeclarations* declarations = nullptr);

} // namespace kovrix::core::refactor
