// The refactoring engine's planning requests and their rendered helper. Only the pieces the
// language implementations already speak are declared here; the planners come later.
#pragma once

#include "core/lang/language_id.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovrix::core::refactor {

/// What the extract planner hands a language to render a shared helper.
struct ExtractRequest;
/// What the merge planner hands a language to render a parameterised helper.
struct MergeRequest;

/// A helper rendered by a language: its name (a language prefix plus the first 6 characters of
/// the cluster id), its text indented like its insertion line, one call text per site, and the
/// byte offset at which the helper text is inserted.
struct RenderedHelper {
  std::string helper_name;
  std::string helper_text;
  std::vector<std::string> call_texts;
  std::uint64_t insert_at = 0;
};

/// The shared helper `language` renders for an extract request; none where the language renders
/// no helpers (so far every language).
[[nodiscard]] std::optional<RenderedHelper> render_extract(lang::LanguageId language,
                                                           const ExtractRequest& request);

/// The parameterised helper `language` renders for a merge request; none where the language
/// renders no helpers (so far every language).
[[nodiscard]] std::optional<RenderedHelper> render_merge(lang::LanguageId language,
                                                         const MergeRequest& request);

} // namespace kovrix::core::refactor
