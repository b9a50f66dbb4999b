// C# refactorings judged by mono's compiler: helpers that use the instance, static classes read
// by the copies, and defaults that would have to be constants.
#include "core/refactor/extract.h"
#include "core/refactor/merge.h"
#include "core/refactor/positions.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/core/refactor/compiler_check.h"
#include "tests/core/refactor/extract_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::cluster_of_sites;
using testing::parse_annotated;
using testing::with_edits_applied;

// The generated helper names end in the first six characters of this id, `0123ab`, and the tests
// search for those names literally, so changing the start of the id means changing the expected
// strings too.
constexpr std::string_view kCSharpCompileClusterId = "0123ab89cdef4567";

// Rebuilds the source by applying the plan's edits in list order. Only the first `documentChanges`
// entry is read, and `workspace_edit` is dereferenced unchecked, so callers first establish that
// the verdict is mechanical.
std::string merged(const testing::AnnotatedSource& src, const MergePlan& plan) {
  std::string edited = src.text;
  for (const auto& edit : (*plan.workspace_edit)["documentChanges"][0]["edits"]) {
    const auto& range = edit["range"];
    // Edits carry line and character pairs while `replace` counts bytes. Positions are resolved
    // against the text as already edited, so the result relies on an order in which earlier edits
    // do not move the later ones.
    const auto start =
        position_to_byte_offset(edited, range["start"]["line"], range["start"]["character"]);
    const auto end =
        position_to_byte_offset(edited, range["end"]["line"], range["end"]["character"]);
    // An edit whose start equals its end replaces zero bytes, which makes it a pure insertion.
    edited.replace(start, end - start, edit["newText"].get<std::string>());
  }
  return edited;
}

TEST(CSharpRefactorCompilesTest, AnExtractUsingTheInstanceAndStaticClassesBuilds) {
  // The marked blocks are the two copies. They reach the field both as `this.count` and as bare
  // `count`, so neither spelling may turn into a parameter. The trailing `Add(step)` lies outside
  // the second range.
  const auto source = parse_annotated("csharp", R"(using System;

public class Counter
{
    private int count;

    public void Add(int step)
    {
        ⟦this.count += step;
        Console.WriteLine(count);
        Console.WriteLine(Environment.NewLine);⟧
    }

    public void AddTwice(int step)
    {
        ⟦this.count += step;
        Console.WriteLine(count);
        Console.WriteLine(Environment.NewLine);⟧
        Add(step);
    }
}
)");
  const auto plan =
      plan_extract(cluster_of_sites(kCSharpCompileClusterId, "Counter.cs", source.ranges),
                   source.text, *source.language);
  // There are two layers to unwrap: the outer one holds the planning result, the inner one is
  // empty when no extract is offered.
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->has_value()) << "the extract was withheld";
  // Fields and static classes are in reach of a member of the same class: only locals pass.
  EXPECT_EQ((*plan)->parameters, (std::vector<std::string>{"step"}));
  const std::string edited = with_edits_applied(source.text, (*plan)->edits);
  // The body uses `this`, so the helper must be an instance method; `private static void` would
  // not match this text.
  EXPECT_NE(edited.find("private void ExtractedFromCluster_0123ab(int step)"), std::string::npos)
      << edited;
  const auto mcs = testing::program_on_path("mcs");
  // The skip comes after the text checks, so those still run on a machine without the compiler.
  if (!mcs)
    GTEST_SKIP() << "mcs is not on PATH: the extract was checked, not built";
  EXPECT_EQ(testing::mcs_errors(*mcs, edited), "") << edited;
}

TEST(CSharpRefactorCompilesTest, MergesUsingTheInstanceOrVariablesBuild) {
  // Copies differ in two places, the factor and the last logged value: A has 3 and `width`, B has
  // 4 and `width`, C has 5 and `height`. `width` is thus the commonest last value, yet C# accepts
  // only compile-time constants as parameter defaults.
  const auto copy = [](std::string_view first, std::string_view last) {
    return "⟦int total = this.Price() * " + std::string(first) +
           ";\n        Log(total);\n        Log(total + 1);\n        Log(total + 2);\n"
           "        Log(total + 3);\n        Log(" +
           std::string(last) + ");⟧";
  };
  const std::string source_text =
      "public class Report\n{\n    private int Price() { return 7; }\n\n"
      "    private void Log(int value) { }\n\n"
      "    public void A(int width, int height)\n    {\n        " +
      copy("3", "width") + "\n    }\n\n    public void B(int width, int height)\n    {\n        " +
      copy("4", "width") + "\n    }\n\n    public void C(int width, int height)\n    {\n        " +
      copy("5", "height") + "\n    }\n}\n";
  const auto src = parse_annotated("csharp", source_text);
  const auto tree = src.language->parse(src.text, 0);
  ASSERT_TRUE(tree.has_value());
  const auto plan = plan_merge(
      cluster_of_sites(kCSharpCompileClusterId, "Report.cs", src.ranges, "nearly_identical"),
      src.text, tree->root(), "/w/Report.cs", *src.language);
  ASSERT_TRUE(plan.has_value());
  // The reason is dereferenced only if the assertion fails, because gtest evaluates the streamed
  // message on failure alone.
  ASSERT_TRUE(plan->verdict.is_mechanical()) << *plan->verdict.reason;
  const std::string edited = merged(src, *plan);
  // Not static: the copies call an instance method. No default: `width` is no constant.
  EXPECT_NE(edited.find("private void MergedFromCluster_0123ab("), std::string::npos) << edited;
  EXPECT_EQ(edited.find(" = width"), std::string::npos) << edited;
  const auto mcs = testing::program_on_path("mcs");
  if (!mcs)
    GTEST_SKIP() << "mcs is not on PATH: the merge was checked, not built";
  EXPECT_EQ(testing::mcs_errors(*mcs, edited), "") << edited;
}

// A free variable is passed under one type: a copy whose method declares it `long` cannot pass
// it to a helper that takes the other copy's `int`.
TEST(CSharpRefactorCompilesTest, FreeVariablesTheCopiesDeclareDifferentlyWithholdTheMerge) {
  // `count` is used inside the marked block but declared by the enclosing method, which makes it
  // free. `Log` takes a `long`, so `Log(count)` accepts either declared type.
  const auto copy = [](std::string_view literal) {
    return "⟦int total = count * " + std::string(literal) +
           ";\n        Log(total);\n        Log(total + 1);\n        Log(total + 2);\n"
           "        Log(total + 3);\n        Log(count);⟧";
  };
  const auto source = [&](std::string_view left, std::string_view right) {
    return "public class Report\n{\n    private static void Log(long value) { }\n\n"
           "    public static void A(" +
           std::string(left) + " count)\n    {\n        " + copy("3") +
           "\n    }\n\n    public static void B(" + std::string(right) +
           " count)\n    {\n        " + copy("4") + "\n    }\n}\n";
  };
  // Looked up once and not acted on yet, so that a missing compiler does not prevent the verdict
  // checks below.
  const auto mcs = testing::program_on_path("mcs");
  struct FreeCase {
    std::string_view left;
    std::string_view right;
    std::optional<std::string_view> reason; // none when the merge is offered
  };
  // The second case is the control: its copies still differ in the literal, 3 against 4, so only
  // the declared types can explain the refusal in the first.
  const FreeCase cases[] = {
      {"int", "long", "free variable `count` is declared `int` in one copy and `long` in another"},
      {"int", "int", std::nullopt},
  };
  for (const FreeCase& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + std::string(c.right));
    const auto src = parse_annotated("csharp", source(c.left, c.right));
    const auto tree = src.language->parse(src.text, 0);
    ASSERT_TRUE(tree.has_value());
    const auto plan = plan_merge(
        cluster_of_sites(kCSharpCompileClusterId, "Report.cs", src.ranges, "nearly_identical"),
        src.text, tree->root(), "/w/Report.cs", *src.language);
    ASSERT_TRUE(plan.has_value());
    if (c.reason) {
      // Comparing whole optionals makes an absent reason a plain test failure. The merged text is
      // built only for a mechanical verdict, since `merged` needs a workspace edit.
      EXPECT_EQ(plan->verdict.reason, std::optional<std::string>(*c.reason))
          << (plan->verdict.is_mechanical() ? merged(src, *plan) : "");
      continue;
    }
    ASSERT_TRUE(plan->verdict.is_mechanical()) << *plan->verdict.reason;
    if (mcs) {
      EXPECT_EQ(testing::mcs_errors(*mcs, merged(src, *plan)), "") << merged(src, *plan);
    }
  }
  // Skipping only after the loop lets both cases have their verdicts checked first.
  if (!mcs)
    GTEST_SKIP() << "mcs is not on PATH: the merges were checked, not built";
}

} // namespace
} // namespace kovrix::core::refactor
