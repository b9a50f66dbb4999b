/*
 * Checks how highlight_snippet() turns Rust, C# and Python snippets into HTML spans by token
 * class, and that the other language keys tried here get escaping alone. Expected markup is built
 * with span() and compared whole or searched for in the result. without_spans() then strips the
 * tags again, so that token classes and the preservation of the text are checked separately.
 */
#include "core/render/highlight.h"

#include "core/render/stylesheet.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kovrix::core::render {
namespace {

// The text goes in as given, so a caller has to pass it already escaped, for example &quot; for a
// quote.
std::string span(std::string_view cls, std::string_view text) {
  return "<span class=\"tok-" + std::string(cls) + "\">" + std::string(text) + "</span>";
}

// The text a browser shows: the markup of the spans removed.
std::string without_spans(const std::string& html) {
  // Only lower-case class names match. A tag of another shape would stay in the text and fail the
  // comparison with the escaped input.
  static const std::regex tags(R"(<span class="tok-[a-z]+">|</span>)");
  return std::regex_replace(html, tags, "");
}

TEST(HighlightTest, RustFunctionItemIsClassedTokenByToken) {
  // Comparing the whole string also pins the boundaries: "{}" gives two spans, not one, and the
  // blanks stand between spans without a class.
  EXPECT_EQ(highlight_snippet("fn a() {}", "rust"),
            span("keyword", "fn") + " " + span("function", "a") + span("punctuation", "(") +
                span("punctuation", ")") + " " + span("punctuation", "{") +
                span("punctuation", "}"));
}

TEST(HighlightTest, LanguageTablesAndIdentifierClasses) {
  struct Case {
    const char* name;
    const char* language;
    const char* snippet;
    // Each entry is searched for on its own, so the order and number of the spans are not checked.
    std::vector<std::string> expected_spans; // must all appear
    std::vector<std::string> absent;         // must not appear
  };
  const Case cases[] = {
      {"rust literals, primitive type, self call",
       "rust",
       "let x: u32 = 42; // n\nfoo(true);",
       {span("keyword", "let"), span("identifier", "x"), span("type", "u32"), span("number", "42"),
        span("comment", "// n"), span("function", "foo"), span("keyword", "true"),
        span("punctuation", ";"), span("operator", "=")},
       {}},
      {"rust capitalised identifier outside a call is a type",
       "rust",
       "let v = Foo;",
       {span("type", "Foo")},
       {}},
      {"rust escape sequence stays plain inside string spans",
       "rust",
       R"(let s = "a\nb";)",
       {span("string", "&quot;"), span("string", "a"), span("string", "b")},
       {span("string", R"(\n)"), "tok-escape"}},
      {"csharp keywords, predefined type, invocation",
       "csharp",
       "public class A { void M() { int x = Run(1); } }",
       {span("keyword", "public"), span("keyword", "class"), span("type", "A"),
        span("type", "void"), span("function", "M"), span("type", "int"), span("function", "Run"),
        span("number", "1")},
       {}},
      {"python def, call, none and comment",
       "python",
       "def f(x):\n    return g(x) or None  # hi\n",
       {span("keyword", "def"), span("function", "f"), span("keyword", "return"),
        span("function", "g"), span("keyword", "or"), span("keyword", "None"),
        span("comment", "# hi"), span("punctuation", ":")},
       {}},
      {"python lower-case, underscore and non-ascii identifiers",
       "python",
       "_a = b\n\xC3\xA9t\xC3\xA9 = 1\n",
       {span("identifier", "_a"), span("identifier", "b"), span("identifier", "\xC3\xA9t\xC3\xA9")},
       {}},
      {"rust two-character symbols that are not operators stay plain",
       "rust",
       "let r = 0..n << 2;",
       {span("operator", "=")},
       {span("operator", ".."), span("operator", "&lt;&lt;")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = highlight_snippet(c.snippet, c.language);
    for (const std::string& s : c.expected_spans)
      EXPECT_NE(html.find(s), std::string::npos) << s << "\nin: " << html;
    for (const std::string& s : c.absent)
      EXPECT_EQ(html.find(s), std::string::npos) << s << "\nin: " << html;
    // Whatever the classes, no character may be lost, added or moved. The Rust escape sequence,
    // for one, gets no span but must still be in the text.
    EXPECT_EQ(without_spans(html), escape_html(c.snippet));
  }
}

TEST(HighlightTest, OtherLanguagesAreOnlyEscaped) {
  // "Rust" is in the list because the key is case-sensitive. The snippet holds all four characters
  // that need escaping.
  for (const char* language : {"javascript", "typescript", "go", "php", "Rust", "", "tsx"}) {
    SCOPED_TRACE(language);
    EXPECT_EQ(highlight_snippet("if (a < b && c > \"d\") {}", language),
              "if (a &lt; b &amp;&amp; c &gt; &quot;d&quot;) {}");
  }
}

TEST(HighlightTest, EdgeSnippets) {
  // Empty input gives empty output, with no wrapping element.
  EXPECT_EQ(highlight_snippet("", "rust"), "");
  // A block comment over several lines is one span holding the newlines.
  for (const char* language : {"rust", "csharp"})
    EXPECT_EQ(highlight_snippet("/* a\n b */", language), span("comment", "/* a\n b */"))
        << language;
  EXPECT_EQ(highlight_snippet("/// doc", "rust"), span("comment", "/// doc"));
  // A fragment with a missing closing brace still highlights what the parser recognised,
  // and the inserted zero-width token adds no empty span.
  const std::string html = highlight_snippet("fn a() { let x = 1;", "rust");
  // A token of zero width would show up as an opening tag followed at once by its closing tag.
  EXPECT_EQ(html.find("\"></span>"), std::string::npos) << html;
  EXPECT_NE(html.find(span("keyword", "let")), std::string::npos) << html;
  // The brace that the parser supplies must not reach the reader: the text ends where the snippet
  // ended.
  EXPECT_EQ(without_spans(html), "fn a() { let x = 1;");
}

TEST(HighlightTest, IllFormedUtf8IsShownAsReplacementCharacter) {
  // The byte FF cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The "<" behind it
  // must not be swallowed with it and is still escaped.
  const std::string html = highlight_snippet("x = \"\xFF<\"\n", "python");
  EXPECT_EQ(without_spans(html), "x = &quot;\xEF\xBF\xBD&lt;&quot;\n");
  // The replacement also applies on the path that only escapes.
  EXPECT_EQ(highlight_snippet("a\xFF", "go"), "a\xEF\xBF\xBD");
}

} // namespace
} // namespace kovrix::core::render
