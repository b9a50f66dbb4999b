// The consolidation planner: identical Rust function definitions in sibling module files become
// one canonical definition (the first visible copy's), the other copies are removed and their
// files import the canonical one where they still use it. Plans only; never writes a file.
#pragma once

#include "core/base/error.h"
#include "core/lang/language.h"
#include "core/pipeline/session.h"
#include "core/refactor/plan.h"
#include "core/refactor/rust/definition_runs.h"
#include "core/report/records.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kovrix::core::refactor {

/// One edit of a duplicate file: `path` as the report holds it; an insertion has
/// `start_byte == end_byte`.
struct ConsolidationEdit {
  std::filesystem::path path;
  std::string new_text;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;

  bool operator==(const ConsolidationEdit&) const = default;
};

/// The plan for a cluster whose visible copies lie in two or more files: mechanical, with the
/// removals and `use` lines as a workspace edit annotated "kovrix.consolidate", or refused with
/// the sentence that names the failed gate (and an empty `language`). Only whole public
/// top-level Rust functions, byte-equivalent up to white space, in sibling modules under a
/// crate's `src/` directory, whose every name binds alike in all site files, are consolidated.
/// The one error is the `CoreError` of a parse that failed. Reads the session's root, file ids
/// and source bytes; each file is parsed afresh with a parser of its own.
[[nodiscard]] CoreResult<MergePlan> plan_consolidate(const report::ReportCluster& cluster,
                                                     const pipeline::PipelineSession& session);

/// Why a `use` line cannot join the copies: their crate directory has both `src/lib.rs` and
/// `src/main.rs` (two crates) and the copies' modules are not all declared by the same one of
/// them (a module's top component is looked up as a `mod` declaration in each root). None
/// otherwise, also when the files cannot be placed.
[[nodiscard]] std::optional<std::string> crate_split_reason(const std::filesystem::path& root,
                                                            const DefinitionGroups& groups);

/// One site per distinct path among all sites (component-wise), in order of first appearance
/// walking the groups in order. The pointers borrow `groups`.
[[nodiscard]] std::vector<const DefinitionSite*>
distinct_site_files(const DefinitionGroups& groups);

/// The edits of one duplicate copy's file, or a refusal sentence: the removal of each site's text
/// with the line feeds right after it, and, when the file still names a removed function, a
/// `use <module>::<names>;` line followed by an empty line after the file's inner attributes
/// and inner doc comments. Sorted from the end of the file (of two edits at one start, the
/// longer first). Refused when the file defines a moved name twice or would keep nothing but
/// white space. `sites` are the copy's sites in group order, all in this file.
[[nodiscard]] CoreResult<std::variant<std::vector<ConsolidationEdit>, std::string>>
duplicate_file_edits(std::span<const DefinitionSite* const> sites, std::string_view source,
                     const lang::LanguageProfile& language, std::string_view canonical_module);

/// The names of `sites` that an identifier of the file still spells outside the removal
/// ranges, in site order. Textual: whatever the identifier binds to counts.
[[nodiscard]] std::vector<std::string>
referenced_moved_names(std::span<const DefinitionSite* const> sites, TSNode root,
                       std::string_view source, const lang::LanguageProfile& language,
                       std::span<const std::pair<std::uint64_t, std::uint64_t>> removals);

} // namespace kovrix::core::refactor
