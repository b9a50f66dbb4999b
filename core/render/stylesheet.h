// The styling of the HTML report and the one HTML escaping that the page, the cluster cards and
// the snippet highlighter share. The stylesheets are constants: no @import, no web fonts, no
// outside file, so the page opens offline.
#pragma once

#include <string>
#include <string_view>

namespace kovrix::core::render {

/// Design tokens (custom properties for `:root` and `[data-theme="dark"]`) and element defaults.
/// The only stylesheet text of the page that holds line breaks.
extern const std::string_view kBaseStylesheet;

/// The rules for the classes that the page, the cards and the highlighted snippets write,
/// without blanks or line breaks. Later rules override earlier ones (modifiers, card kinds).
extern const std::string_view kReportStylesheet;

/// Replaces `&`, `<`, `>` and `"` with character references; everything else, the apostrophe
/// and all non-ASCII bytes included, is copied unchanged. Never fails.
[[nodiscard]] std::string escape_html(std::string_view text);

} // namespace kovrix::core::render
