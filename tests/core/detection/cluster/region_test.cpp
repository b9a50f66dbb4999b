#include "core/detection/cluster/region.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster {
namespace {

// The text with its span marked by "<|" and "|>", and whether the span reads as whole lines.
struct WholeLineCase {
  std::string name;
  std::string marked;
  bool whole;
};

TEST(OnWholeLinesTest, SpansThatStopInsideALineAreNotWholeLines) {
  const std::vector<WholeLineCase> cases{
      // Statements, members and blocks that share their lines only with punctuation.
      {"python statements", "def f(p):\n<|    x = g(p)\n    y = h(x)|>\n    return y\n", true},
      {"go function", "package p\n\n<|func f() int {\n\treturn g()\n}|>\n", true},
      {"javascript callback and its closing call", "run(<|function () {\n  go();\n}|>);\n", true},
      {"then-block before else", "if (a) <|{\n  go(a);\n}|> else {\n  stop();\n}\n", true},
      {"go entry before the next one's brace",
       "{\n\t<|{\n\t\tA: 1,\n\t}|>, {\n\t\tA: 2,\n\t},\n}\n", true},
      {"a trailing comment", "<|x = f(a, b)|>  // why\ny = 2\n", true},
      {"an assigned value", "const v = <|make(a,\n  b)|>;\n", true},
      {"a continued line taking its break along", "ok = (a and \\\n    <|b(c) and \\\n|>    d)\n",
       true},
      {"the last operand of a chain on its own line", "return a ||\n  <|b(c)|>;\n", true},
      // A prefix of a long chain on one line (the left operand of the next `||`).
      {"javascript || chain prefix",
       "  return <|kind === 220 /* A */ || kind === 209|> /* B */ || kind === 264;\n", false},
      {"a slice of a one-line python dict", "d = {'a': 1, <|'b': f(x), 'c': g(y)|>, 'd': 4}\n",
       false},
      {"the tail of a one-line go slice", "v := []int{a, <|f(b), g(c)|>}\n", false},
      {"the head of a one-line list", "v = [<|f(a), g(b)|>, h(c)]\n", false},
      {"two statements on a line", "<|a(); b();|> c();\n", false},
      {"a receiver chain prefix", "x = <|a.b(c)|>.d(e);\n", false},
  };
  for (const WholeLineCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.marked;
    const std::size_t start = text.find("<|");
    ASSERT_NE(start, std::string::npos);
    text.erase(start, 2);
    const std::size_t end = text.find("|>");
    ASSERT_NE(end, std::string::npos);
    text.erase(end, 2);
    EXPECT_EQ(on_whole_lines(text, start, end), c.whole) << text;
  }
}

} // namespace
} // namespace kovrix::core::cluster
