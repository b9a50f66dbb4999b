// The per-language dispatch every refactoring shares: a refactoring lists the languages it has a
// renderer for, and a language missing from its list has none. Both the extract and the merge
// renderers are chosen this way, so adding a language to either is one entry.
#pragma once

#include "core/lang/language_id.h"

#include <optional>
#include <span>

namespace kovrix::core::refactor {

/// One language's renderer for a refactoring whose renderers take `Context` and answer `Answer`.
template <typename Context, typename Answer>
struct LanguageRenderer {
  lang::LanguageId language = lang::LanguageId::Unknown;
  Answer (*render)(const Context&) = nullptr;
};

/// What the renderer listed for `language` answers for `context`; none for a language the table
/// does not list.
template <typename Context, typename Answer>
[[nodiscard]] std::optional<Answer>
render_for_language(std::span<const LanguageRenderer<Context, Answer>> table,
                    lang::LanguageId language, const Context& context) {
  for (const auto& entry : table)
    if (entry.language == language && entry.render != nullptr)
      return entry.render(context);
  return std::nullopt;
}

} // namespace kovrix::core::refactor
