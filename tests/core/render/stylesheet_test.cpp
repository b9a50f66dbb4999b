/*
 * Checks escape_html() and the two stylesheet constants purely as text, without a CSS parser. The
 * sheets are scanned for anything that would load a resource, for the shape and order of the
 * report rules, and for custom properties that the report sheet uses but the base sheet does not
 * declare.
 */
#include "core/render/stylesheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace kovrix::core::render {
namespace {

TEST(StylesheetTest, EscapeHtmlReplacesOnlyTheFourMarkupCharacters) {
  struct Case {
    const char* name;
    std::string_view input;
    std::string_view expected;
  };
  // Escaping is not idempotent: "&amp;" becomes "&amp;amp;", so text must pass through exactly
  // once. The last case gives its length, 5, because a view built from a plain literal would end
  // at the NUL.
  const Case cases[] = {
      {"empty", "", ""},
      {"markup", R"(<a href="x">&</a>)", "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
      {"apostrophe stays", "it's", "it's"},
      {"non-ascii stays", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {"already escaped is escaped again", "&amp;", "&amp;amp;"},
      {"nul and control bytes stay", std::string_view("a\0b\tc", 5),
       std::string_view("a\0b\tc", 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_html(c.input), c.expected);
  }
}

TEST(StylesheetTest, StylesheetsLoadNothingFromOutside) {
  // Banning "url(" also rules out embedded data, not just remote files.
  for (const std::string_view sheet : {kBaseStylesheet, kReportStylesheet}) {
    for (const std::string_view banned : {"@import", "url(", "http:", "https:", "@font-face"})
      EXPECT_EQ(sheet.find(banned), std::string_view::npos) << banned;
  }
}

TEST(StylesheetTest, ReportStylesheetIsOneLineOfRulesWithModifiersAfterTheirBase) {
  const std::string_view sheet = kReportStylesheet;
  EXPECT_EQ(sheet.find('\n'), std::string_view::npos);
  // The loop below would take a blank after a rule as the start of the next selector, so it is
  // ruled out here.
  EXPECT_EQ(sheet.find("} "), std::string_view::npos);
  // Every rule is a selector and a non-empty declaration list ending in ';': no nesting, no
  // rule left open, nothing between rules.
  std::size_t pos = 0;
  // For "a{b:c;}" the braces are at 1 and 6, the body is "b:c;", and the next round would start at
  // 7, the end of the sheet.
  while (pos < sheet.size()) {
    const std::size_t open = sheet.find('{', pos);
    ASSERT_NE(open, std::string_view::npos) << "text after the last rule at " << pos;
    const std::size_t close = sheet.find('}', open);
    ASSERT_NE(close, std::string_view::npos) << "rule left open at " << open;
    EXPECT_GT(open, pos) << "rule without a selector at " << pos;
    const std::string_view body = sheet.substr(open + 1, close - open - 1);
    EXPECT_EQ(body.find('{'), std::string_view::npos) << "nested rule at " << open;
    EXPECT_TRUE(!body.empty() && body.back() == ';') << sheet.substr(pos, close + 1 - pos);
    pos = close + 1;
  }
  // Later rules override earlier ones of equal specificity, so the order is the contract.
  EXPECT_LT(sheet.find(".metrics-banner{"), sheet.find(".metrics-banner--breached{"));
  EXPECT_LT(sheet.find(".cluster-card{"), sheet.find(".cluster-card.kind-same-behavior{"));
  // The raw string keeps the backslash, so the sheet has to contain the CSS escape itself and not
  // the character it stands for.
  EXPECT_NE(sheet.find(R"(.bucket-group[open]>summary::after{content:"\25BE";})"),
            std::string_view::npos);
}

TEST(StylesheetTest, BaseStylesheetDeclaresEveryTokenTheReportRulesUse) {
  const std::string_view report = kReportStylesheet;
  std::size_t pos = 0;
  while ((pos = report.find("var(--", pos)) != std::string_view::npos) {
    // Skips "var(" but keeps the two dashes: "var(--x)" gives "--x". The name ends at the bracket
    // or at the comma before a fallback value.
    const std::size_t name_start = pos + 4;
    const std::size_t name_end = report.find_first_of(",)", name_start);
    const std::string token(report.substr(name_start, name_end - name_start));
    // The added colon demands a declaration; a mere use in the base sheet, or a longer name that
    // starts the same way, does not count.
    EXPECT_NE(kBaseStylesheet.find(token + ":"), std::string_view::npos) << token;
    // Going on from the end of the name means that a var() inside a fallback value is checked too.
    pos = name_end;
  }
}

} // namespace
} // namespace kovrix::core::render
