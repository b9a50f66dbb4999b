// The text side of a merge: the helper body made of the canonical copy, the call texts every
// renderer shares, the per-language dispatch to the helper renderers, and the mechanical plan
// with its workspace edit. Decides nothing about whether a merge is safe; the planner has.
#pragma once

#include "core/lang/language_id.h"
#include "core/refactor/holes.h"
#include "core/refactor/merge_parameters.h"
#include "core/refactor/plan.h"
#include "core/refactor/rust/scope_facts.h"
#include "core/refactor/sites.h"
#include "core/refactor/workspace_declarations.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {

/// What a language needs to write a merge helper. All fields borrow the planner's data for the
/// call; `parameters` are in their final order, `sites` in site order (the first is canonical).
struct MergeRenderContext {
  std::string_view source;
  std::string_view cluster_id;
  std::string_view helper_body;
  std::span<const HelperParameter> parameters;
  std::span<const MergeSite> sites;
  /// Rust only: the scope facts of `sites`, in site order, as the planner read them to gate the
  /// merge; the helper is placed by the same facts.
  std::span<const RustScopeFacts> rust_facts;
  /// The declarations of the whole workspace, borrowed for the call; null: only the copies'
  /// file is known.
  const WorkspaceDeclarations* declarations = nullptr;
};

/// A helper rendered by a language: its name, the complete text to insert at `insert_at` (a
/// byte offset of the source), and one call statement per site, in site order.
struct RenderedHelper {
  std::string helper_name;
  std::string helper_text;
  std::vector<std::string> call_texts;
  std::uint64_t insert_at = 0;

  bool operator==(const RenderedHelper&) const = default;
};

/// The helper `language` writes for the context; none for a language without a merge renderer
/// and where that language's renderer declines (see merge/<language>.h).
[[nodiscard]] std::optional<RenderedHelper> render_merge(lang::LanguageId language,
                                                         const MergeRenderContext& context);

/// The canonical span's text with each parameterised hole renamed to its parameter; holes
/// without a parameter keep the canonical text. None without a span, for a span that does not
/// fit the source or is not UTF-8, and for a covered hole without a canonical site inside it.
[[nodiscard]] std::optional<std::string>
render_helper_body(std::string_view source, std::optional<SiteRange> canonical_span,
                   std::span<const Hole> holes, std::span<const HoleParameter> parameters);

/// Each parameter's argument at site `site`, in parameter order; a parameter without one for
/// that site is left out.
[[nodiscard]] std::vector<std::string> site_arguments(std::span<const HelperParameter> parameters,
                                                      std::size_t site);

/// "name(arguments);" with the site's arguments joined by ", ".
[[nodiscard]] std::string render_call_statement(std::span<const HelperParameter> parameters,
                                                std::string_view helper_name, std::size_t site);

/// The mechanical plan: each span replaced by its call text, the helper inserted, the edits
/// sorted from the end and written as one file's workspace edit under the merge annotation.
/// A source that is not UTF-8 keeps the plan mechanical without a workspace edit.
[[nodiscard]] MergePlan
assemble_merge_edit(std::string_view cluster_id, std::string_view language_name,
                    const std::filesystem::path& path, std::string_view source,
                    std::span<const SiteRange> spans, std::span<const HelperParameter> parameters,
                    std::string_view helper_body, const RenderedHelper& rendered);

} // namespace kovrix::core::refactor
