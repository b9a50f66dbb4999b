// Token-level syntax highlighting of one example snippet of the HTML report. Languages whose
// profile carries a highlight table are parsed with their grammars; every other language is only
// escaped.
#pragma once

#include <string>
#include <string_view>

namespace kovrix::core::render {

/// HTML for `snippet` in which recognised tokens are wrapped in `<span class="tok-...">`.
/// The text content equals `escape_html` of the snippet (ill-formed UTF-8 shown as U+FFFD) and
/// newlines stay in place, so callers may split the result into lines. `language` is a wire
/// name; a language without a highlight table, any other name, a grammar this runtime cannot
/// load or a failed parse gives the escaped snippet without spans. Never fails.
[[nodiscard]] std::string highlight_snippet(std::string_view snippet, std::string_view language);

} // namespace kovrix::core::render
