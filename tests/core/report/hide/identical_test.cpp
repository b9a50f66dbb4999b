/*
 * Tests when the copies of a cluster count as equivalent. Two routes lead to true: the texts are
 * equal once whitespace runs are collapsed, or every file is C# and the methods inside the ranges
 * agree in text and order, whatever fields stand between them. The tests set up the fixture,
 * sometimes change its spans or file table, and then ask through the equivalent helper.
 */
#include "core/report/hide/identical.h"

#include "tests/core/report/hide/cluster_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;

TEST(CollapseWhitespaceTest, CollapsesAsciiRunsOnly) {
  EXPECT_EQ(collapse_whitespace("  a \t\n b  "), "a b");
  // Vertical tab and the no-break space are not among the collapsed characters and stay as they
  // are.
  EXPECT_EQ(collapse_whitespace("a\vb"), "a\vb");
  EXPECT_EQ(collapse_whitespace("a\u00A0b"), "a\u00A0b");
  EXPECT_EQ(collapse_whitespace(""), "");
  EXPECT_EQ(collapse_whitespace(" \r\f "), "");
}

bool equivalent(ClusterFixture& c) {
  return occurrences_equivalent(c.spans, c.files, c.trees);
}

TEST(OccurrencesEquivalentTest, TextRule) {
  struct Case {
    const char* name;
    const char* language;
    std::string a, b;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"indentation and line breaks", "python", "⟦if x:\n    y = 1\n⟧",
       "⟦if x:\n        y = 1   \n\n⟧", true},
      {"a comment is text", "go", "⟦x := 1 // one⟧", "⟦x := 1 // uno⟧", false},
      {"different code", "rust", "⟦let a = 1;⟧", "⟦let a = 2;⟧", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ClusterFixture c(t.language);
    c.file(t.a);
    c.file(t.b);
    EXPECT_EQ(equivalent(c), t.expected);
  }
}

TEST(OccurrencesEquivalentTest, RangeOutsideSourceFailsTextRule) {
  ClusterFixture c("python");
  const auto a = c.file("x = 1");
  c.file("⟦x = 1⟧");
  c.occurrence(a, 0, 99);
  // The marked range was added first, so the swap moves the bad one, 0 to 99 in a file of five
  // bytes, to the front. The pair must fail. Cut down to that first span alone, the check holds
  // although the range is bad, because there is no second text to compare.
  std::swap(c.spans[0], c.spans[1]);
  EXPECT_FALSE(occurrence_texts_equal(c.spans, c.files));
  EXPECT_FALSE(equivalent(c));
  EXPECT_TRUE(occurrence_texts_equal(std::span<const OccurrenceSpan>(c.spans).first(1), c.files));
}

TEST(OccurrencesEquivalentTest, CsharpMethodRule) {
  const std::string m1 = "void A() { Run(1); }";
  const std::string m2 = "int B(int x) { return x; }";
  struct Case {
    const char* name;
    std::string a, b;
    bool expected;
  };
  // In the first case the fields differ, so only the method rule can give true. In the last, the
  // range holds just "int B(int x)", the first 12 characters of m2; neither side then has a whole
  // method, and two empty method lists must not count as a match.
  const std::vector<Case> cases = {
      {"same methods, different fields",
       "class P {⟦ int f = 1;\n " + m1 + "\n string s;\n " + m2 + " ⟧}",
       "class Q {⟦ long g;\n  void A()  {\n   Run(1);\n }\n " + m2 + " ⟧}", true},
      {"swapped method order", "class P {⟦ " + m1 + " " + m2 + " ⟧}",
       "class Q {⟦ " + m2 + " " + m1 + " ⟧}", false},
      {"half a method gives no method", "class P { " + m1 + " int f; ⟦" + m2.substr(0, 12) + "⟧}",
       "class Q { " + m1 + " long g; ⟦" + m2.substr(0, 12) + "x⟧}", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ClusterFixture c("csharp");
    c.file(t.a);
    c.file(t.b);
    EXPECT_EQ(equivalent(c), t.expected);
  }
}

TEST(OccurrencesEquivalentTest, CsharpRuleNeedsEveryFileToBeCsharp) {
  ClusterFixture c("csharp");
  c.file("class P {⟦ int f; void A() {} ⟧}");
  const auto other = c.file("class Q {⟦ long g; void A() {} ⟧}");
  EXPECT_TRUE(equivalent(c));
  // The fields differ, so the first result rests on the method rule. Changing the language of one
  // file is enough to switch that rule off.
  c.files.analyse(other, lang::LanguageId::TypeScript);
  EXPECT_FALSE(equivalent(c));
}

TEST(CollectMethodTextsTest, WholeClassListsMethodsInSourceOrderWithNestedClasses) {
  ClusterFixture c("csharp");
  const auto id = c.file("⟦class P {\n  void A() { }\n  class N { int B() { return 1; } }\n  "
                         "void C() { int L() { return 2; } }\n}⟧");
  const auto& src = c.source(id);
  const auto tree = c.trees.tree_for_file(id);
  std::vector<std::string> out;
  collect_method_texts(root_of(tree), 0, src.size(), src, out);
  // The walk enters the nested class and lists B, but it does not enter methods: L appears only
  // within the text of C.
  EXPECT_EQ(out, (std::vector<std::string>{"void A() { }", "int B() { return 1; }",
                                           "void C() { int L() { return 2; } }"}));
}

} // namespace
} // namespace kovrix::core::cluster_filters
