/*
 * Covers helpers that cut a cluster id down to a helper name, find the line start and indentation
 * of a byte offset, indent a block, and tell whether a body returns a value. All but the last work
 * on plain strings; the last walks a parsed C# tree.
 */
#include "core/refactor/render_text.h"

#include "core/lang/language.h"
#include "core/lang/shared.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {
namespace {

// The six are bytes. An id that cannot be cut there is kept whole instead of being cut shorter, so
// the name stays valid UTF-8.
TEST(RenderTextTest, HelperNamesTakeSixCharactersOfTheClusterId) {
  const struct {
    std::string_view id;
    std::string expected;
  } cases[] = {
      {"0123456789abcdef", "Pre_012345"},
      {"012345", "Pre_012345"},
      {"0123", "Pre_0123"}, // shorter: whole
      {"", "Pre_"},
      {"01234\xC3\xA9xyz", "Pre_01234\xC3\xA9xyz"}, // the cut would split the é: whole
      {"0123\xC3\xA9xyz", "Pre_0123\xC3\xA9"},      // the é ends at byte 6: cut there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(generated_helper_name("Pre_", c.id), c.expected);
  }
}

TEST(RenderTextTest, LineIndentAndLineStart) {
  // The second line begins at byte 10, and its five white-space bytes, tab included, come back
  // unchanged, so `void` is at 15.
  const std::string_view source = "class A {\n  \t  void f() {}\n}\n";
  const struct {
    std::uint64_t offset;
    std::string indent;
    std::uint64_t line_start;
  } cases[] = {
      {0, "", 0},         {15, "  \t  ", 10}, // inside "void"
      {10, "  \t  ", 10},                     // at the line's first byte
      {9, "", 0},                             // the line feed belongs to the line it ends
      {27, "", 27},                           // the closing brace
      {99, "", 0},                            // beyond the source: as offset 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(line_indent_at(source, c.offset), c.indent);
    EXPECT_EQ(line_start_at(source, c.offset), c.line_start);
  }
}

// Empty lines get no trailing spaces, a carriage return before a line feed is dropped, and so is
// the last line feed.
TEST(RenderTextTest, IndentLinesIndentsEachNonEmptyLineByFourSpaces) {
  EXPECT_EQ(indent_lines("a = 1\n\nb = 2\n"), "    a = 1\n\n    b = 2");
  EXPECT_EQ(indent_lines("a\r\nb"), "    a\n    b");
  EXPECT_EQ(indent_lines(""), "");
  EXPECT_EQ(indent_lines("\n"), "");
}

TEST(RenderTextTest, ReturnsValueLooksPastNestedFunctionsOnly) {
  // Node kinds at which the search stops: a `return` inside one of them hands its value to the
  // nested function, not to the method.
  const std::array<std::string_view, 3> nested{"lambda_expression", "anonymous_method_expression",
                                               "local_function_statement"};
  const struct {
    std::string_view body;
    bool expected;
  } cases[] = {
      {"return x + 1;", true},
      {"if (a) { return 2; }", true},
      {"return;", false},
      {"yield break;", false},
      {"Func<int> g = () => { return 1; };", false},
      {"int h() { return 3; }", false},
      {"x = 1;", false},
  };
  const auto& csharp = lang::profile(lang::LanguageId::CSharp);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The method around the body lets it parse as statements; nothing is compiled, so `return;`
    // may stand in an `object` method.
    const std::string source = "class A { object M() { " + std::string(c.body) + " } }";
    auto tree = lang::parse_source(csharp.name, csharp.grammar(), source);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(returns_value(ts_tree_root_node(tree->get()), nested), c.expected);
  }
}

} // namespace
} // namespace kovrix::core::refactor
