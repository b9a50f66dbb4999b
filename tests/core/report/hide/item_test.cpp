/*
 * Tests the item filter, which hides copies that make the same call and differ in the string
 * literals passed to it. The rule cases start from marked source and cover the way from tree to
 * verdict, while the last test feeds hand-made call summaries straight to string_arguments_differ.
 */
#include "core/report/hide/item.h"

#include "tests/core/report/hide/cluster_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;
using testing::expect_filter_cases;
using testing::FilterCase;

TEST(ItemFilterTest, Rules) {
  // Arguments that are not strings may differ freely, as F() and G() do. In a run of inserts each
  // key must change: a, b, c against d, e, f gives true, but a, b, c against d, b, f gives false
  // because b returns in second place. A variable or a C# named argument offers no string to
  // compare, so the answer is false.
  const std::vector<FilterCase> cases = {
      {"python register with differing strings",
       "python",
       {"⟦register(\"a\", handler_a)⟧\n", "⟦register(\"b\", handler_a)⟧\n"},
       true},
      {"python register without string arguments",
       "python",
       {"⟦register(name_a, h)⟧\n", "⟦register(name_b, h)⟧\n"},
       false},
      {"csharp Log.Info against Log.Warn",
       "csharp",
       {"class A { void M() { ⟦Log.Info(\"x\")⟧; } }",
        "class B { void M() { ⟦Log.Warn(\"x\")⟧; } }"},
       false},
      {"csharp Assert.AreEqual with string and call arguments",
       "csharp",
       {"class A { void M() { ⟦Assert.AreEqual(\"a\", F())⟧; } }",
        "class B { void M() { ⟦Assert.AreEqual(\"b\", G())⟧; } }"},
       true},
      {"csharp named argument is not a string entry",
       "csharp",
       {"class A { void M() { ⟦Go(name: \"a\")⟧; } }",
        "class B { void M() { ⟦Go(name: \"b\")⟧; } }"},
       false},
      {"rust insert runs, every key differs",
       "rust",
       {"fn f() { ⟦m.insert(\"a\", x); m.insert(\"b\", y); m.insert(\"c\", z);⟧ }",
        "fn g() { ⟦m.insert(\"d\", x); m.insert(\"e\", y); m.insert(\"f\", z);⟧ }"},
       true},
      {"rust insert runs, one key shared",
       "rust",
       {"fn f() { ⟦m.insert(\"a\", x); m.insert(\"b\", y); m.insert(\"c\", z);⟧ }",
        "fn g() { ⟦m.insert(\"d\", x); m.insert(\"b\", y); m.insert(\"f\", z);⟧ }"},
       false},
      {"rust println macros are never described",
       "rust",
       {"fn f() { ⟦println!(\"a\")⟧; }", "fn g() { ⟦println!(\"b\")⟧; }"},
       false},
      {"string in one copy, variable in the other",
       "python",
       {"⟦register(\"a\", h)⟧\n", "⟦register(name, h)⟧\n"},
       false},
      {"language without call kinds",
       "go",
       {"package a\nfunc f() { ⟦g(\"a\")⟧ }", "package b\nfunc f() { ⟦g(\"b\")⟧ }"},
       false},
  };
  expect_filter_cases(item_filter, cases);
}

TEST(ItemFilterTest, SingleOccurrenceIsKept) {
  ClusterFixture c("python");
  c.file("⟦register(\"a\", h)⟧\n");
  EXPECT_FALSE(item_filter(c.views()));
}

TEST(StringArgumentsDifferTest, PositionsOfTheFirstCallDecide) {
  // An empty optional stands for an argument that is not a string. The callee is the same in each
  // summary, so only the arguments can decide.
  const auto call = [](std::vector<std::optional<std::string>> args) {
    return CallSummary{.callee = "f", .string_arguments = args, .argument_count = args.size()};
  };
  using S = std::optional<std::string>;
  // The first call has a string in slot 0 only, so a is compared with b and the "x" in slot 1 is
  // ignored.
  EXPECT_TRUE(string_arguments_differ(std::vector{call({S("a"), {}}), call({S("b"), S("x")})}));
  EXPECT_FALSE(string_arguments_differ(std::vector{call({S("a")}), call({S("a")})}));
  EXPECT_FALSE(string_arguments_differ(std::vector{call({{}}), call({S("a")})}));
  // The second call has no arguments, so slot 0 has no counterpart, and that counts as no
  // difference.
  EXPECT_FALSE(string_arguments_differ(std::vector{call({S("a")}), call({})}));
  EXPECT_FALSE(string_arguments_differ(std::vector{call({S("a")})}));
}

} // namespace
} // namespace kovrix::core::cluster_filters
