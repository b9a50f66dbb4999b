/*
 * Pins decorator_filter on small clusters and the per-language kind lists of
 * type_definition_kinds. In the table the filter answers true where one occurrence is a whole type
 * definition and the other is not, provided the language lists such kinds.
 */
#include "core/report/hide/decorator.h"

#include "tests/core/report/hide/cluster_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;
using testing::expect_filter_cases;
using testing::FilterCase;

TEST(DecoratorFilterTest, Rules) {
  // Two decorated functions stay false because both sides are alike, and an impl around a method
  // does not count as a type definition.
  const std::vector<FilterCase> cases = {
      {"python decorated function against a class",
       "python",
       {"⟦@cache\ndef f():\n    return 1\n⟧", "⟦class C:\n    x = 1\n⟧"},
       true},
      {"two decorated functions",
       "python",
       {"⟦@cache\ndef f():\n    return 1\n⟧", "⟦@route('/')\ndef g():\n    return 2\n⟧"},
       false},
      {"rust free function against an impl method",
       "rust",
       {"fn f() { ⟦let x = 1;⟧ }", "impl A { fn g(&self) { ⟦let y = 2;⟧ } }"},
       false},
      {"rust whole struct against a function body",
       "rust",
       {"⟦struct S { a: u32 }⟧", "fn f() { ⟦let y = 2;⟧ }"},
       true},
      {"typescript has no type-definition kinds",
       "typescript",
       {"⟦class A { x = 1; }⟧", "function f() { ⟦return 1;⟧ }"},
       false},
      {"top level outside any definition",
       "python",
       {"⟦x = 1⟧\n", "def f():\n    ⟦return 2⟧\n"},
       false},
  };
  expect_filter_cases(decorator_filter, cases);
}

TEST(DecoratorFilterTest, SingleOccurrenceIsKept) {
  ClusterFixture c("python");
  c.file("⟦class C:\n    x = 1\n⟧");
  // A lone class has nothing to be mixed with, so the answer must be false.
  EXPECT_FALSE(decorator_filter(c.views()));
}

TEST(DecoratorFilterTest, TypeDefinitionKinds) {
  // The count is exact, so adding or removing a C# kind means updating this line.
  EXPECT_EQ(type_definition_kinds("csharp").size(), 3u);
  EXPECT_TRUE(type_definition_kinds("go").empty());
}

} // namespace
} // namespace kovrix::core::cluster_filters
