/*
 * Pins when is_data_cluster answers true for a cluster and how subtree_has_kind searches a syntax
 * tree. The cluster tests mark ranges in small snippets, let the fixture turn them into views and
 * pass those on with a literal share picked by the test.
 */
#include "core/report/hide/data.h"

#include "tests/core/report/hide/cluster_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;

TEST(IsDataClusterTest, LiteralShareRule) {
  struct Case {
    const char* name;
    const char* language;
    std::string a, b;
    double share;
    bool expected;
  };
  // The limit is inclusive: on the same texts 0.8 passes and 0.79 fails. Equal texts fail even at
  // 0.95, and NaN must fail although every ordered comparison with it is false.
  const std::vector<Case> cases = {
      {"share 0.8, texts differ", "python", "⟦x = [1, 2]⟧", "⟦x = [3, 4]⟧", 0.8, true},
      {"share 0.79", "python", "⟦x = [1, 2]⟧", "⟦x = [3, 4]⟧", 0.79, false},
      {"identical texts", "go", "⟦var x = 1⟧", "⟦var x = 1⟧", 0.95, false},
      {"NaN share", "python", "⟦x = [1, 2]⟧", "⟦x = [3, 4]⟧", std::nan(""), false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ClusterFixture c(t.language);
    c.file(t.a);
    c.file(t.b);
    EXPECT_EQ(is_data_cluster(t.language, c.views(), t.share), t.expected);
  }
}

TEST(IsDataClusterTest, SingleOccurrenceIsLogic) {
  ClusterFixture c("python");
  c.file("⟦x = [1, 2]⟧");
  EXPECT_FALSE(is_data_cluster("python", c.views(), 1.0));
}

TEST(IsDataClusterTest, FirstRangePastSourceIsLogic) {
  ClusterFixture c("dart");
  const auto a = c.file("const a = [1, 2];");
  c.file("const b = [⟦3, 4⟧];");
  c.occurrence(a, 11, 999);
  // The marked range was recorded first, so the swap moves the explicit one, 11 to 999 in a
  // 17-byte text, to the front.
  std::swap(c.spans[0], c.spans[1]);
  EXPECT_FALSE(is_data_cluster("dart", c.views(), 1.0));
}

TEST(IsDataClusterTest, DartCollectionRule) {
  struct Case {
    const char* name;
    std::string a, b;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"const rows of numbers", "const rows = const [⟦[1, 2, 3], [4, 5, 6]⟧];",
       "const rows = const [⟦[7, 8, 9], [1, 1, 1]⟧];", true},
      {"identical rows", "const rows = const [⟦[1, 2]⟧];", "const rows = const [⟦[1, 2]⟧];", false},
      {"closure values", "final m = {⟦'a': () => 1, 'b': () => 2⟧};",
       "final m = {⟦'c': () => 3, 'd': () => 4⟧};", false},
      {"type arguments are not searched", "final l = ⟦<int>[1, 2]⟧;", "final l = ⟦<int>[3, 4]⟧;",
       true},
      {"no collection around the range", "⟦void f() { g(1); }⟧", "⟦void f() { g(2); }⟧", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ClusterFixture c("dart");
    c.file(t.a);
    c.file(t.b);
    // A share of 0.1 fails the literal-share limit, so a true result has to come from the
    // collection rule.
    EXPECT_EQ(is_data_cluster("dart", c.views(), 0.1), t.expected);
  }
}

TEST(SubtreeHasKindTest, FindsNodeItselfAndDescendants) {
  ClusterFixture c("python");
  const auto id = c.file("def f():\n    return g(1)\n");
  const auto tree = c.trees.tree_for_file(id);
  // The root is itself the module node, so the search must include its starting node.
  EXPECT_TRUE(subtree_has_kind(root_of(tree), "module"));
  EXPECT_TRUE(subtree_has_kind(root_of(tree), "call"));
  EXPECT_FALSE(subtree_has_kind(root_of(tree), "class_definition"));
}

} // namespace
} // namespace kovrix::core::cluster_filters
