/*
 * Tests the filter that hides a cluster when its occurrences span several members of a class body,
 * along with the Dart tree helpers. Members are counted as children of the body node, so the
 * grammar decides what counts: a comment adds one in TypeScript, and a Dart method makes two.
 */
#include "core/report/hide/member_list.h"

#include "tests/core/report/hide/cluster_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;

TEST(MemberListFilterTest, Rules) {
  struct Case {
    const char* name;
    const char* language;
    std::string file;
    bool expected;
  };
  // Each file holds both copies, one per marker pair. In the Python method body, x = 1 and y = 2
  // are two nodes as well, but they are children of the method's block and not of the class, so
  // the answer is false.
  const std::vector<Case> cases = {
      {"two typescript fields per copy", "typescript",
       "class A {\n⟦  a = 1;\n  b = 2;⟧\n⟦  c = 3;\n  d = 4;⟧\n}\n", true},
      {"a single typescript method", "typescript",
       "class A {\n⟦  f() { return 1; }⟧\n⟦  g() { return 2; }⟧\n}\n", false},
      {"a comment counts as a member", "typescript",
       "class A {\n⟦  // one\n  f() { return 1; }⟧\n⟦  // two\n  g() { return 2; }⟧\n}\n", true},
      {"python range inside a method body", "python",
       "class A:\n    def f(self):\n⟦        x = 1\n        y = 2⟧\n    def g(self):\n"
       "⟦        x = 3\n        y = 4⟧\n",
       false},
      {"python ranges spanning two methods", "python",
       "class A:\n    ⟦def f(self):\n        return 1\n    def g(self):\n        return 2⟧\n"
       "    ⟦def h(self):\n        return 3\n    def i(self):\n        return 4⟧\n",
       true},
      {"csharp fields", "csharp", "class A {⟦ int a; int b; ⟧⟦ long c; long d; ⟧}", true},
      {"go is never hidden", "go", "package p\n⟦var a = 1\nvar b = 2⟧\n⟦var c = 3\nvar d = 4⟧\n",
       false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ClusterFixture c(t.language);
    c.file(t.file);
    EXPECT_EQ(member_list_filter(c.views()), t.expected);
  }
}

TEST(MemberListFilterTest, NoOccurrencesHides) {
  // The condition is asked of each copy, so an empty cluster meets it trivially. True therefore
  // does not prove that there was anything to hide.
  EXPECT_TRUE(member_list_filter({}));
}

TEST(MemberListFilterTest, DartMethodIsTwoClassBodyChildren) {
  // The vendored Dart grammar gives a method as two children of the class body, its signature
  // and its "function_body", so one method already spans two members.
  ClusterFixture c("dart");
  c.file("class A {\n  final B inner;\n⟦  int f() => inner.f();⟧\n⟦  int g() => inner.g();⟧\n}\n");
  EXPECT_TRUE(member_list_filter(c.views()));
  ClusterFixture d("dart");
  // These ranges cover only the expression after the arrow, which lies within one child of the
  // class body, so the same methods no longer span two members.
  d.file("class A {\n  final B inner;\n  int f() => ⟦inner.f()⟧;\n  int g() => ⟦inner.g()⟧;\n}\n");
  EXPECT_FALSE(member_list_filter(d.views()));
}

TEST(DartDelegationHelpersTest, SimpleSubtreeAndMentions) {
  ClusterFixture c("dart");
  const auto id = c.file("int f(int x) { if (x > 0) { return x; } return 0; }");
  const auto& src = c.source(id);
  const auto tree = c.trees.tree_for_file(id);
  const auto body = first_node_of_kind(root_of(tree), "function_body");
  ASSERT_TRUE(body);
  EXPECT_FALSE(is_simple_dart_subtree(*body)); // an if statement is outside the vocabulary
  // This finds the return inside the if, as the check for x shows; the later return 0 mentions no
  // identifier.
  const auto ret = first_node_of_kind(*body, "return_statement");
  ASSERT_TRUE(ret);
  EXPECT_TRUE(is_simple_dart_subtree(*ret));
  EXPECT_TRUE(mentions_identifier(*ret, src, "x"));
  EXPECT_FALSE(mentions_identifier(*ret, src, "y"));
  const auto block = first_node_of_kind(*body, "block");
  // The block's own children are the if statement and return 0. The nested return is not among
  // them, while the search from the root below finds both.
  EXPECT_EQ(non_comment_named_children(*block).size(), 2u);
  EXPECT_EQ(collect_nodes_of_kinds(root_of(tree), std::vector<std::string_view>{"return_statement"})
                .size(),
            2u);
}

} // namespace
} // namespace kovrix::core::cluster_filters
