/*
 * Runs the signature and body filters over small clusters and checks the tree helpers that find
 * the function around an occurrence. Each ⟦ ⟧ pair in a source marks one occurrence; the fixture
 * turns the pairs into views, and a filter judges all views of a case together. True means the
 * cluster is hidden, false that it is kept.
 */
#include "core/report/hide/enclosing.h"

#include "tests/core/report/hide/cluster_fixture.h"
#include "tests/core/report/hide/signature_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;
using testing::expect_filter_cases;
using testing::FilterCase;
using testing::signature_filter_cases;

TEST(SignatureFilterTest, Rules) {
  expect_filter_cases(signature_filter, signature_filter_cases());
}

TEST(SignatureFilterTest, OneOccurrenceIsKept) {
  ClusterFixture c("go");
  c.file("package a\n⟦func (a A) String() string { return \"a\" }⟧\n");
  EXPECT_FALSE(signature_filter(c.views()));
  EXPECT_FALSE(body_filter(c.views()));
}

TEST(BodyFilterTest, Rules) {
  // Bodies are compared by shape, not by text: Run(a) and Go(x) count as alike and give false,
  // while a call against an if block gives true. In the second case the shapes differ too, but the
  // ranges run past the parameter list into the body, so the answer is false.
  const std::vector<FilterCase> cases = {
      {"parameter lists cloned, bodies of different shape",
       "csharp",
       {"class A { void M⟦(int a, string b, bool c)⟧ { Run(a); } }",
        "class B { void N⟦(int x, string y, bool z)⟧ { if (z) { return; } } }"},
       true},
      {"occurrence reaches into a body",
       "csharp",
       {"class A { void M⟦(int a, string b) { Run⟧(a); } }",
        "class B { void N⟦(int x, string y) { if⟧ (y) { return; } } }"},
       false},
      {"bodies of the same shape",
       "csharp",
       {"class A { void M⟦(int a, string b)⟧ { Run(a); } }",
        "class B { void N⟦(int x, string y)⟧ { Go(x); } }"},
       false},
      {"outside any function", "csharp", {"⟦class A { int f; }⟧", "⟦class B { long g; }⟧"}, false},
  };
  expect_filter_cases(body_filter, cases);
}

TEST(EnclosingFunctionTest, NameBodyAndMissingTree) {
  ClusterFixture c("python");
  c.file("def handler(x):\n    ⟦return x⟧\n");
  auto views = c.views();
  EXPECT_EQ(enclosing_function_name(views[0]), "handler");
  const auto body = enclosing_function_body(views[0]);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(node_text(*body, views[0].source), "return x");
  views[0].tree = nullptr;
  EXPECT_FALSE(enclosing_function(views[0]));
  EXPECT_FALSE(enclosing_function_name(views[0]));
}

TEST(DescendantKindsTest, PreorderWithoutTheNodeItself) {
  ClusterFixture c("python");
  const auto id = c.file("f(a)");
  const auto tree = c.trees.tree_for_file(id);
  const auto call = ts_node_named_child(ts_node_named_child(root_of(tree), 0), 0);
  // The argument list comes before its own child, which fixes the order. The call's own kind is
  // absent, and so are the parentheses, which are anonymous nodes.
  EXPECT_EQ(descendant_kinds(call),
            (std::vector<std::string_view>{"identifier", "argument_list", "identifier"}));
}

} // namespace
} // namespace kovrix::core::cluster_filters
