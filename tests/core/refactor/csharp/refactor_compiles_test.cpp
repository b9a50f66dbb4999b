// C# refactorings judged by mono's compiler and runtime: helpers that use the instance, static
// classes read by the copies, defaults that would have to be constants, copies that declare a
// variable differently, copies in static and instance members, structs the copies change, and
// locals the copies declare that their methods read afterwards.
#include "core/base/log.h"
#include "core/refactor/extract.h"
#include "core/refactor/merge.h"
#include "core/refactor/positions.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/core/refactor/compiler_check.h"
#include "tests/core/refactor/extract_fixture.h"

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::cluster_of_sites;
using testing::parse_annotated;
using testing::with_edits_applied;

constexpr std::string_view kCSharpCompileClusterId = "0123ab89cdef4567";

std::string merged(const testing::AnnotatedSource& src, const MergePlan& plan) {
  std::string edited = src.text;
  for (const auto& edit : (*plan.workspace_edit)["documentChanges"][0]["edits"]) {
    const auto& range = edit["range"];
    const auto start =
        position_to_byte_offset(edited, range["start"]["line"], range["start"]["character"]);
    const auto end =
        position_to_byte_offset(edited, range["end"]["line"], range["end"]["character"]);
    edited.replace(start, end - start, edit["newText"].get<std::string>());
  }
  return edited;
}

TEST(CSharpRefactorCompilesTest, AnExtractUsingTheInstanceAndStaticClassesBuilds) {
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
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->has_value()) << "the extract was withheld";
  // Fields and static classes are in reach of a member of the same class: only locals pass.
  EXPECT_EQ((*plan)->parameters, (std::vector<std::string>{"step"}));
  const std::string edited = with_edits_applied(source.text, (*plan)->edits);
  EXPECT_NE(edited.find("private void ExtractedFromCluster_0123ab(int step)"), std::string::npos)
      << edited;
  const auto mcs = testing::program_on_path("mcs");
  if (!mcs)
    GTEST_SKIP() << "mcs is not on PATH: the extract was checked, not built";
  EXPECT_EQ(testing::mcs_errors(*mcs, edited), "") << edited;
}

TEST(CSharpRefactorCompilesTest, MergesUsingTheInstanceOrVariablesBuild) {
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

// A class `Report` with a static `Log(log_type value)` and two static methods, `A(a_parameters)`
// holding `a_copy` and `B(b_parameters)` holding `b_copy`.
std::string two_copy_report(std::string_view log_type, std::string_view a_parameters,
                            const std::string& a_copy, std::string_view b_parameters,
                            const std::string& b_copy) {
  return "public class Report\n{\n    private static void Log(" + std::string(log_type) +
         " value) { }\n\n    public static void A(" + std::string(a_parameters) +
         ")\n    {\n        " + a_copy + "\n    }\n\n    public static void B(" +
         std::string(b_parameters) + ")\n    {\n        " + b_copy + "\n    }\n}\n";
}

// A marked copy for `two_copy_report`: `first`, which declares `total`, four logs of `total` and
// a log of `last`.
std::string report_copy(std::string_view first, std::string_view last) {
  return "⟦" + std::string(first) +
         "\n        Log(total);\n        Log(total + 1);\n        Log(total + 2);\n"
         "        Log(total + 3);\n        Log(" +
         std::string(last) + ");⟧";
}

// The merge of the marked copies of the C# file `program`: the edited file when it is offered,
// which must build where `mcs` is given; the verdict's reason when it is withheld.
std::expected<std::string, std::string>
merged_report(const std::string& program, const std::optional<std::filesystem::path>& mcs) {
  const auto src = parse_annotated("csharp", program);
  const auto tree = src.language->parse(src.text, 0);
  if (!tree) {
    ADD_FAILURE() << "the program does not parse";
    return std::unexpected("no tree");
  }
  const auto plan = plan_merge(
      cluster_of_sites(kCSharpCompileClusterId, "Report.cs", src.ranges, "nearly_identical"),
      src.text, tree->root(), "/w/Report.cs", *src.language);
  if (!plan) {
    ADD_FAILURE() << "the merge was not planned: " << plan.error().message();
    return std::unexpected("no plan");
  }
  if (!plan->verdict.is_mechanical())
    return std::unexpected(plan->verdict.reason.value_or(""));
  const std::string edited = merged(src, *plan);
  if (mcs) {
    EXPECT_EQ(testing::mcs_errors(*mcs, edited), "") << edited;
  }
  return edited;
}

// A free variable is passed under one type: a copy whose method declares it `long` cannot pass
// it to a helper that takes the other copy's `int`.
TEST(CSharpRefactorCompilesTest, FreeVariablesTheCopiesDeclareDifferentlyWithholdTheMerge) {
  const auto copy = [](std::string_view literal) {
    return report_copy("int total = count * " + std::string(literal) + ";", "count");
  };
  const auto mcs = testing::program_on_path("mcs");
  struct FreeCase {
    std::string_view left;
    std::string_view right;
    std::optional<std::string_view> reason; // none when the merge is offered
  };
  const FreeCase cases[] = {
      {"int", "long", "free variable `count` is declared `int` in one copy and `long` in another"},
      {"int", "int", std::nullopt},
  };
  for (const FreeCase& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + std::string(c.right));
    const auto edited =
        merged_report(two_copy_report("long", std::string(c.left) + " count", copy("3"),
                                      std::string(c.right) + " count", copy("4")),
                      mcs);
    if (c.reason) {
      EXPECT_EQ(edited.has_value() ? std::string() : edited.error(), *c.reason)
          << edited.value_or("");
      continue;
    }
    ASSERT_TRUE(edited.has_value()) << edited.error();
  }
  if (!mcs)
    GTEST_SKIP() << "mcs is not on PATH: the merges were checked, not built";
}

TEST(CSharpRefactorCompilesTest, ANumberParameterTakesTheTypeItsLiteralsSuffixGives) {
  const auto copy = [](std::string_view literal) {
    return report_copy("var total = " + std::string(literal) + ";", "total + 4");
  };
  struct NumberCase {
    std::string_view left;
    std::string_view right;
    std::optional<std::string_view> type; // the parameter's type; none when withheld
  };
  const NumberCase cases[] = {
      {"3", "4", "int"},           {"3L", "4L", "long"},
      {"7u", "8u", "uint"},        {"7UL", "8UL", "ulong"},
      {"1.5", "2.5", "double"},    {"1.5f", "2.5F", "float"},
      {"1.5m", "2.5m", "decimal"}, {"3000000000", "4000000000", std::nullopt},
  };
  const auto mcs = testing::program_on_path("mcs");
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + std::string(c.right));
    const auto edited =
        merged_report(two_copy_report("object", "", copy(c.left), "", copy(c.right)), mcs);
    if (!c.type) {
      EXPECT_FALSE(edited.has_value()) << *edited;
      continue;
    }
    ASSERT_TRUE(edited.has_value()) << edited.error();
    EXPECT_NE(edited->find("(" + std::string(*c.type) + " "), std::string::npos) << *edited;
  }
  if (!mcs)
    GTEST_SKIP() << "mcs is not on PATH: the merges were checked, not built";
}

// The reasons of the "refactoring withheld" lines logged while the capture was alive.
std::vector<std::string> csharp_withheld_reasons(const log::ScopedCapture& capture) {
  std::vector<std::string> reasons;
  for (const auto& event : capture.events())
    if (event.message == "refactoring withheld")
      if (const auto* reason = event.field("reason"))
        reasons.push_back(reason->value.render());
  return reasons;
}

// A program's marked copies and what must become of them: an edit that builds, prints what the
// program printed and holds `shows`, or a refusal for `withheld_for`.
struct CSharpProgramCase {
  std::string_view name;
  std::string_view program;
  std::optional<std::string_view> withheld_for;
  std::string_view shows;
};

// The program runs; the edit of an offered refactoring builds and the program prints what it
// printed before; a withheld one is logged with the case's reason. `other_file` is another file
// of the program, built beside it.
void expect_same_program_or_withheld(const CSharpProgramCase& c,
                                     const std::optional<std::string>& edited,
                                     const std::vector<std::string>& reasons,
                                     std::string_view original, std::string_view other_file = {}) {
  const auto mcs = testing::program_on_path("mcs");
  const auto mono = testing::program_on_path("mono");
  const bool runnable = mcs && mono && original.find("static void Main()") != std::string::npos;
  std::string before;
  if (runnable) {
    ASSERT_EQ(testing::mono_run_errors(*mcs, *mono, original, before, other_file), "") << original;
  }
  if (c.withheld_for) {
    EXPECT_FALSE(edited.has_value()) << *edited;
    EXPECT_EQ(reasons, std::vector<std::string>{"\"" + std::string(*c.withheld_for) + "\""});
    return;
  }
  ASSERT_TRUE(edited.has_value()) << (reasons.empty() ? "" : reasons.front());
  EXPECT_NE(edited->find(c.shows), std::string::npos) << *edited;
  if (!mcs || !mono)
    GTEST_SKIP() << "mcs or mono is not on PATH: the edit was checked, not built and run";
  // A case with no program to run is still built, before and after.
  if (!runnable) {
    if (other_file.empty()) {
      EXPECT_EQ(testing::mcs_errors(*mcs, original), "") << original;
      EXPECT_EQ(testing::mcs_errors(*mcs, *edited), "") << *edited;
    }
    return;
  }
  std::string after;
  EXPECT_EQ(testing::mono_run_errors(*mcs, *mono, *edited, after, other_file), "") << *edited;
  EXPECT_EQ(after, before) << *edited;
}

// A struct whose field the copies assign and whose method changes it.
constexpr std::string_view kTallyStruct = R"(using System;

public struct Tally
{
    public int Total;
    public void Add(int n) { Total += n; }
}

public class Box
{
    public int Count;
}

)";

const CSharpProgramCase kCSharpExtractProgramCases[] = {
    {"a variable declared int at one copy and long at another", R"(using System;

public class Totals
{
    public static void Main()
    {
        int n = 3;
        ⟦Console.WriteLine(n * 2);
        Console.WriteLine(n + 1);⟧
        Wide();
    }

    static void Wide()
    {
        long n = 5000000000;
        ⟦Console.WriteLine(n * 2);
        Console.WriteLine(n + 1);⟧
    }
}
)",
     "type_disagrees", ""},
    {"a list at one copy and an array at another", R"(using System;
using System.Collections.Generic;

public class Totals
{
    public static void Main()
    {
        List<int> xs = new List<int> { 1, 2 };
        ⟦foreach (var x in xs)
            Console.WriteLine(x);⟧
        Fixed();
    }

    static void Fixed()
    {
        int[] xs = { 3, 4 };
        ⟦foreach (var x in xs)
            Console.WriteLine(x);⟧
    }
}
)",
     "type_disagrees", ""},
    {"a name that is a field at one copy and a local at another", R"(using System;

public class Counter
{
    private int step = 10;

    public void Bump()
    {
        ⟦Console.WriteLine(step);
        Console.WriteLine(step + 1);⟧
    }

    public static void Main()
    {
        int step = 1;
        ⟦Console.WriteLine(step);
        Console.WriteLine(step + 1);⟧
        new Counter().Bump();
    }
}
)",
     "type_disagrees", ""},
    {"declarations that differ only in white space", R"(using System;
using System.Collections.Generic;

public class Totals
{
    public static void Main()
    {
        Dictionary<int, string> names = new Dictionary<int, string> { { 1, "one" } };
        ⟦Console.WriteLine(names[1]);
        Console.WriteLine(names.Count);⟧
        Again();
    }

    static void Again()
    {
        Dictionary<int,   string> names = new Dictionary<int, string> { { 1, "uno" } };
        ⟦Console.WriteLine(names[1]);
        Console.WriteLine(names.Count);⟧
    }
}
)",
     std::nullopt, "(Dictionary<int, string> names)"},
    // The first copy sits in an instance method, the second in a static one; the helper uses
    // nothing of the instance, so it is static and both can call it.
    {"copies in an instance and a static method", R"(using System;

public class Greeter
{
    public void Greet(string name)
    {
        ⟦Console.WriteLine("Hello");
        Console.WriteLine(name);⟧
    }

    public static void Main()
    {
        string name = "static";
        ⟦Console.WriteLine("Hello");
        Console.WriteLine(name);⟧
        new Greeter().Greet("instance");
    }
}
)",
     std::nullopt, "private static void ExtractedFromCluster_0123ab(string name)"},
    // A base class may declare `Note` as an instance method: that cannot be told from the type.
    {"copies in an instance and a static method calling what a base class may declare",
     R"(using System;

public class Base
{
    protected static void Note(string s) { Console.WriteLine(s); }
}

public class Greeter : Base
{
    public void Greet(string name)
    {
        ⟦Note("Hello");
        Note(name);⟧
    }

    public static void Main()
    {
        string name = "static";
        ⟦Note("Hello");
        Note(name);⟧
        new Greeter().Greet("instance");
    }
}
)",
     "static_context", ""},
    {"copies that use the instance in instance methods", R"(using System;

public class Counter
{
    private int count;

    public void Add(int step)
    {
        ⟦count += step;
        Console.WriteLine(count);⟧
    }

    public void AddTwice(int step)
    {
        ⟦count += step;
        Console.WriteLine(count);⟧
        Add(step);
    }

    public static void Main()
    {
        new Counter().AddTwice(3);
    }
}
)",
     std::nullopt, "private void ExtractedFromCluster_0123ab(int step)"},
    // The helper would go to the top of the class, where `hidden` does not exist.
    {"copies inside a false #if", R"(using System;

public class Probe
{
    public static void Main()
    {
        Console.WriteLine("live");
    }

#if false
    static int hidden = 1;

    static void First()
    {
        ⟦Console.WriteLine(hidden);
        Console.WriteLine(hidden + 1);⟧
    }

    static void Second()
    {
        ⟦Console.WriteLine(hidden);
        Console.WriteLine(hidden + 1);⟧
    }
#endif
}
)",
     "conditional_region", ""},
    // The helper's place and the copies lie in the same branch: what is compiled stays the same.
    {"copies and the helper's place in one #if branch", R"(using System;

#if !NO_PROBE
public class Probe
{
    static int shown = 2;

    public static void Main()
    {
        ⟦Console.WriteLine(shown);
        Console.WriteLine(shown + 1);⟧
        Again();
    }

    static void Again()
    {
        ⟦Console.WriteLine(shown);
        Console.WriteLine(shown + 1);⟧
    }
}
#endif
)",
     std::nullopt, "private static void ExtractedFromCluster_0123ab()"},
    // `Main` needs no return after an endless loop; after a call of a helper it would.
    {"a run that ends in an endless loop in a method that returns a value", R"(using System;

public class Poller
{
    public static void Main()
    {
        try { Poll(3); } catch (InvalidOperationException e) { Console.WriteLine(e.Message); }
        try { PollTwice(4); } catch (InvalidOperationException e) { Console.WriteLine(e.Message); }
    }

    static int Poll(int limit)
    {
        ⟦int n = 0;
        while (true)
        {
            n++;
            for (int i = 0; i < n; i++)
                if (i > 1)
                    break;
            if (n > limit)
                throw new InvalidOperationException("done " + n);
        }⟧
    }

    static int PollTwice(int limit)
    {
        Console.WriteLine("twice");
        ⟦int n = 0;
        while (true)
        {
            n++;
            for (int i = 0; i < n; i++)
                if (i > 1)
                    break;
            if (n > limit)
                throw new InvalidOperationException("done " + n);
        }⟧
    }
}
)",
     "never_completes", ""},
    {"a run that ends in a loop a break ends", R"(using System;

public class Poller
{
    public static void Main()
    {
        Console.WriteLine(Poll(3) + PollTwice(4));
    }

    static int Poll(int limit)
    {
        ⟦int n = 0;
        while (true)
        {
            n++;
            Console.WriteLine(n);
            if (n > limit)
                break;
        }⟧
        return limit;
    }

    static int PollTwice(int limit)
    {
        Console.WriteLine("twice");
        ⟦int n = 0;
        while (true)
        {
            n++;
            Console.WriteLine(n);
            if (n > limit)
                break;
        }⟧
        return limit * 2;
    }
}
)",
     std::nullopt, "private static void ExtractedFromCluster_0123ab(int limit)"},
    // The helper hands the local back; the caller declares it from the call, so its later
    // reads and writes see the value the copy left.
    {"a local the method reads after the copy", R"(using System;

public class Totals
{
    public static void Main()
    {
        int a = 3;
        ⟦int total = a * 2;
        Console.WriteLine(total);⟧
        total += 1;
        Console.WriteLine(total);
        Again(5);
    }

    static void Again(int a)
    {
        ⟦int total = a * 2;
        Console.WriteLine(total);⟧
        Console.WriteLine(total - 1);
    }
}
)",
     std::nullopt, "int total = ExtractedFromCluster_0123ab(a);"},
    {"a var local made by new that the method reads after the copy", R"(using System;
using System.Collections.Generic;

public class Names
{
    public static void Main()
    {
        string first = "ada";
        ⟦var names = new List<string>();
        names.Add(first);
        names.Add(first.ToUpper());⟧
        Console.WriteLine(string.Join(",", names));
        Other();
    }

    static void Other()
    {
        string first = "bob";
        ⟦var names = new List<string>();
        names.Add(first);
        names.Add(first.ToUpper());⟧
        names.Add("!");
        Console.WriteLine(names.Count);
    }
}
)",
     std::nullopt, "var names = ExtractedFromCluster_0123ab(first);"},
    // Several locals come back through `out` parameters: their declarations become assignments.
    {"several locals the method reads after the copy", R"(using System;

public class Range
{
    public static void Main()
    {
        int a = 4;
        ⟦int lo = a - 1;
        var hi = 10;
        string label = "around " + a;
        hi -= a;⟧
        Console.WriteLine(label + ": " + lo + ".." + hi);
        Wider(7);
    }

    static void Wider(int a)
    {
        ⟦int lo = a - 1;
        var hi = 10;
        string label = "around " + a;
        hi -= a;⟧
        Console.WriteLine(lo * hi);
        Console.WriteLine(label);
    }
}
)",
     std::nullopt, "ExtractedFromCluster_0123ab(a, out int lo, out var hi, out string label);"},
    // Declared bare and assigned by a statement of the copy: every run leaves it assigned.
    {"a local declared without a value and assigned in the copy", R"(using System;
using System.Text;

public class Labels
{
    public static void Main()
    {
        string name = "cytosol";
        ⟦StringBuilder label;
        string prefix = "c:";
        label = new StringBuilder(prefix);
        label.Append(name);⟧
        Console.WriteLine(label.ToString() + " " + prefix.Length);
        Again("nucleus");
    }

    static void Again(string name)
    {
        ⟦StringBuilder label;
        string prefix = "c:";
        label = new StringBuilder(prefix);
        label.Append(name);⟧
        Console.WriteLine(label.Length);
    }
}
)",
     std::nullopt,
     "ExtractedFromCluster_0123ab(name, out StringBuilder label, out string prefix);"},
    // A struct comes back as a copy that the caller then owns: changing it later changes only
    // the caller's, as it did before.
    {"a struct local the method changes after the copy", R"(using System;

public struct Point
{
    public int X;
    public int Y;
    public void Shift(int by) { X += by; Y -= by; }
}

public class Walk
{
    public static void Main()
    {
        int step = 2;
        ⟦Point p = new Point();
        p.X = step;
        p.Shift(step * 3);⟧
        p.Shift(1);
        Console.WriteLine(p.X + "," + p.Y);
        Again(5);
    }

    static void Again(int step)
    {
        ⟦Point p = new Point();
        p.X = step;
        p.Shift(step * 3);⟧
        Point q = p;
        q.X = 100;
        Console.WriteLine(p.X + "," + p.Y + " " + q.X);
    }
}
)",
     std::nullopt, "Point p = ExtractedFromCluster_0123ab(step);"},
    // Bound only where the pattern matches; the caller could not be handed it on every path.
    {"a pattern variable the method reads after the copy", R"(using System;

public class Parse
{
    public static void Main()
    {
        object o = "abc";
        ⟦if (!(o is string s))
            s = "none";
        Console.WriteLine(s);⟧
        Console.WriteLine(s.Length);
        Again(4);
    }

    static void Again(object o)
    {
        ⟦if (!(o is string s))
            s = "none";
        Console.WriteLine(s);⟧
        Console.WriteLine(s.Length);
    }
}
)",
     "escaping_local", ""},
    // The engine cannot tell the type of `Count(...)` that the helper would have to return.
    {"a var local whose value is a call", R"(using System;

public class Counts
{
    static long Count(int n) { return n * 3000000000L; }

    public static void Main()
    {
        int a = 1;
        ⟦var total = Count(a);
        Console.WriteLine(total);⟧
        Console.WriteLine(total + 1);
        Again(2);
    }

    static void Again(int a)
    {
        ⟦var total = Count(a);
        Console.WriteLine(total);⟧
        Console.WriteLine(total + 1);
    }
}
)",
     "escaping_local", ""},
    // A lambda made in the copy keeps the helper's variable: after the call it would change that
    // one, and the caller's copy would no longer follow.
    {"a local a lambda in the copy changes after it", R"(using System;

public class Ticks
{
    public static void Main()
    {
        int start = 1;
        ⟦int ticks = start;
        Action tick = () => ticks++;⟧
        tick();
        Console.WriteLine(ticks);
        Again(5);
    }

    static void Again(int start)
    {
        ⟦int ticks = start;
        Action tick = () => ticks++;⟧
        tick();
        tick();
        Console.WriteLine(ticks);
    }
}
)",
     "escaping_local", ""},
    // `T` means nothing among the type's members, where the helper would take `T[] items`.
    {"a variable whose type is the method's type parameter", R"(using System;

public class Shelf
{
    public static void Main()
    {
        Show(new[] { 1, 2 });
        Again(new[] { "a", "b" });
    }

    static void Show<T>(T[] items)
    {
        ⟦Console.WriteLine(items.Length);
        Console.WriteLine(items[0]);⟧
    }

    static void Again<T>(T[] items)
    {
        ⟦Console.WriteLine(items.Length);
        Console.WriteLine(items[0]);⟧
    }
}
)",
     "type_parameter", ""},
    // The copies assign a parameter, a typed local and a `var` local of the caller: by `ref`,
    // the caller's variables take the writes, which it reads after the copy.
    {"variables of the caller that the copy assigns", R"(using System;

public class Tally
{
    public static void Main()
    {
        int count = 1;
        Step(3, ref count);
        Console.WriteLine(count);
        Again(4);
    }

    static void Step(int by, ref int count)
    {
        var total = 10L;
        ⟦count += by;
        total = total * 2 + count;
        by--;
        Console.WriteLine(by);⟧
        Console.WriteLine(by + " " + total);
    }

    static void Again(int by)
    {
        int count = 5;
        var total = 0L;
        ⟦count += by;
        total = total * 2 + count;
        by--;
        Console.WriteLine(by);⟧
        Console.WriteLine(by + count + total);
    }
}
)",
     std::nullopt, "ExtractedFromCluster_0123ab(ref count, ref by, ref total);"},
    // A lambda cannot use a `ref` parameter.
    {"a variable the copy assigns that a lambda of the copy uses", R"(using System;

public class Tally
{
    public static void Main()
    {
        int count = 1;
        ⟦count++;
        Func<int> read = () => count;
        Console.WriteLine(read());⟧
        Console.WriteLine(count);
        Again();
    }

    static void Again()
    {
        int count = 7;
        ⟦count++;
        Func<int> read = () => count;
        Console.WriteLine(read());⟧
        Console.WriteLine(count);
    }
}
)",
     "writes_free_name", ""},
    // `ref` needs a value before the call; the copy's own assignment may be the first.
    {"a variable the copy assigns that is declared without a value", R"(using System;

public class Tally
{
    public static void Main()
    {
        int count;
        Console.WriteLine("start");
        ⟦count = 2;
        count *= 3;⟧
        Console.WriteLine(count);
        Again();
    }

    static void Again()
    {
        int count;
        ⟦count = 2;
        count *= 3;⟧
        Console.WriteLine(count + 1);
    }
}
)",
     "writes_free_name", ""},
    // Declared bare and used by nothing but the copy, the variable goes by `out`; the helper
    // gives it a value first, since the copy sets it on one path only.
    {"a variable declared without a value that only the copy uses", R"(using System;

public class Labels
{
    public static void Main()
    {
        Show(2);
        Show(-1);
    }

    static void Show(int n)
    {
        string label;
        Console.WriteLine("show");
        ⟦if (n > 0)
        {
            label = "positive " + n;
            Console.WriteLine(label);
        }
        Console.WriteLine(n);⟧
        Again(n + 1);
    }

    static void Again(int n)
    {
        string label;
        ⟦if (n > 0)
        {
            label = "positive " + n;
            Console.WriteLine(label);
        }
        Console.WriteLine(n);⟧
    }
}
)",
     std::nullopt, "ExtractedFromCluster_0123ab(n, out label);"},
    // The helper says whether the copy returned; the caller returns then, and goes on otherwise.
    {"a copy that returns early from a void method", R"(using System;

public class Guard
{
    public static void Main()
    {
        Check(-1);
        Check(3);
        Twice(0);
        Twice(2);
    }

    static void Check(int n)
    {
        ⟦Console.WriteLine("checking " + n);
        if (n <= 0)
            return;
        Console.WriteLine("positive");⟧
        Console.WriteLine("checked " + n);
    }

    static void Twice(int n)
    {
        ⟦Console.WriteLine("checking " + n);
        if (n <= 0)
            return;
        Console.WriteLine("positive");⟧
        Console.WriteLine("twice " + n * 2);
    }
}
)",
     std::nullopt, "if (ExtractedFromCluster_0123ab(n)) return;"},
    // The value goes out through an `out` parameter whose name no copy uses; the variable the
    // copy assigns goes by `ref`, and the local the method reads after the copy comes back too.
    {"a copy that returns a value from its method", R"(using System;

public class Lookup
{
    static int result = 100;

    public static void Main()
    {
        Console.WriteLine(Find(new[] { 4, 9, 2 }, 9));
        Console.WriteLine(Find(new[] { 4, 9, 2 }, 5));
        Console.WriteLine(Again(new[] { 1 }, 1));
        Console.WriteLine(Again(new[] { 1 }, 3));
    }

    static int Find(int[] xs, int wanted)
    {
        int seen = 0;
        ⟦foreach (int x in xs)
        {
            seen++;
            if (x == wanted)
                return seen * 10;
        }
        int last = xs[xs.Length - 1];⟧
        Console.WriteLine("not found after " + seen + ", last " + last);
        return result + last;
    }

    static int Again(int[] xs, int wanted)
    {
        int seen = 2;
        ⟦foreach (int x in xs)
        {
            seen++;
            if (x == wanted)
                return seen * 10;
        }
        int last = xs[xs.Length - 1];⟧
        return -seen - last;
    }
}
)",
     std::nullopt,
     "if (ExtractedFromCluster_0123ab(xs, ref seen, wanted, out int last, out var result2)) "
     "return result2;"},
    // Copies that end in a return: the call returns what the helper returns.
    {"copies that end in a return", R"(using System;

public class Tail
{
    public static void Main()
    {
        Console.WriteLine(Describe(2));
        Console.WriteLine(Describe(-2));
        Console.WriteLine(Other(5));
    }

    static string Describe(int n)
    {
        Console.WriteLine("describing");
        ⟦if (n < 0)
            return "negative";
        string s = "n=" + n;
        return s;⟧
    }

    static string Other(int n)
    {
        ⟦if (n < 0)
            return "negative";
        string s = "n=" + n;
        return s;⟧
    }
}
)",
     std::nullopt, "return ExtractedFromCluster_0123ab(n);"},
    // Each call declares the value's variable: two calls in one method keep theirs apart.
    {"two copies in one method that return a value", R"(using System;

public class Pair
{
    public static void Main()
    {
        Console.WriteLine(Pick(1, 2));
        Console.WriteLine(Pick(-1, 2));
        Console.WriteLine(Pick(3, -4));
    }

    static int Pick(int a, int b)
    {
        ⟦if (a < 0)
            return a;
        Console.WriteLine(a);⟧
        a = b;
        ⟦if (a < 0)
            return a;
        Console.WriteLine(a);⟧
        return a + b;
    }
}
)",
     std::nullopt, "{ if (ExtractedFromCluster_0123ab(a, out var result)) return result; }"},
    // A return in a lambda leaves the lambda, whose type the helper could not write.
    {"a copy that returns from a lambda", R"(using System;

public class Lambdas
{
    public static void Main()
    {
        Func<int, int> f = n =>
        {
            ⟦Console.WriteLine(n);
            if (n > 1)
                return n;⟧
            return 0;
        };
        Func<int, int> g = n =>
        {
            ⟦Console.WriteLine(n);
            if (n > 1)
                return n;⟧
            return 1;
        };
        Console.WriteLine(f(2) + g(0));
    }
}
)",
     "control_exit", ""},
    // Every path of the copies returns: the helper keeps the returns, and the call returns its
    // value, so the methods still cannot reach their end.
    {"a copy that returns on every path", R"(using System;

public class Signs
{
    public static void Main()
    {
        Console.WriteLine(Sign(3) + Other(-3));
    }

    static int Sign(int n)
    {
        ⟦Console.WriteLine(n);
        if (n < 0)
            return -1;
        else
        {
            Console.WriteLine("not negative");
            return 1;
        }⟧
    }

    static int Other(int n)
    {
        Console.WriteLine("other");
        ⟦Console.WriteLine(n);
        if (n < 0)
            return -1;
        else
        {
            Console.WriteLine("not negative");
            return 1;
        }⟧
    }
}
)",
     std::nullopt, "return ExtractedFromCluster_0123ab(n);"},
    // The compiler sees that the switch never ends, which a shape alone cannot tell surely: a
    // call that could complete would leave `Sign` without a return.
    {"a copy that ends in a switch whose every section returns", R"(using System;

public class Signs
{
    public static void Main()
    {
        Console.WriteLine(Sign(3) + Other(0));
    }

    static int Sign(int n)
    {
        ⟦Console.WriteLine(n);
        switch (n)
        {
            case 0:
                Console.WriteLine("zero");
                return 0;
            default:
                return n < 0 ? -1 : 1;
        }⟧
    }

    static int Other(int n)
    {
        Console.WriteLine("other");
        ⟦Console.WriteLine(n);
        switch (n)
        {
            case 0:
                Console.WriteLine("zero");
                return 0;
            default:
                return n < 0 ? -1 : 1;
        }⟧
    }
}
)",
     "never_completes", ""},
    // A delegate the copies only call is a variable they read: the helper is passed it.
    {"a delegate local and parameter the copies call", R"(using System;

public class Calls
{
    public static void Main()
    {
        Action<int> show = n => Console.WriteLine(n);
        ⟦show(1);
        show(2);⟧
        Again(m => Console.WriteLine(m * 10));
    }

    static void Again(Action<int> show)
    {
        ⟦show(1);
        show(2);⟧
    }
}
)",
     std::nullopt, "private static void ExtractedFromCluster_0123ab(Action<int> show)"},
    // Called after the copy, a delegate the copy declares is read there: it is handed back.
    {"a delegate the copy declares and its method calls after it", R"(using System;

public class Calls
{
    public static void Main()
    {
        int k = 3;
        ⟦Func<int, int> twice = n => n * 2;
        Console.WriteLine(k);⟧
        Console.WriteLine(twice(4));
        Again();
    }

    static void Again()
    {
        int k = 5;
        ⟦Func<int, int> twice = n => n * 2;
        Console.WriteLine(k);⟧
        Console.WriteLine(twice(1));
    }
}
)",
     std::nullopt, "Func<int, int> twice = ExtractedFromCluster_0123ab(k);"},
    {"a copy that names its method's type parameter", R"(using System;

public class Generic
{
    public static void Main()
    {
        Show<int>();
        Again<string>();
    }

    static void Show<T>()
    {
        ⟦Console.WriteLine(typeof(T).Name);
        Console.WriteLine(typeof(T[]).Name);⟧
    }

    static void Again<T>()
    {
        ⟦Console.WriteLine(typeof(T).Name);
        Console.WriteLine(typeof(T[]).Name);⟧
    }
}
)",
     "type_parameter", ""},
    // Without DEBUG, `twice` is not declared: the call could not pass it.
    {"a copy holding code under a condition", R"(using System;

public class Checks
{
    public static void Main()
    {
        int n = 2;
#if DEBUG
        int twice = n * 2;
#endif
        ⟦Console.WriteLine(n);
#if DEBUG
        Console.WriteLine(twice);
#endif⟧
        Again();
    }

    static void Again()
    {
        int n = 3;
#if DEBUG
        int twice = n * 2;
#endif
        ⟦Console.WriteLine(n);
#if DEBUG
        Console.WriteLine(twice);
#endif⟧
    }
}
)",
     "conditional_region", ""},
    // Which declaration the parameter's type is read from depends on the configuration.
    {"a variable declared differently under each branch of a condition", R"(using System;

public class Checks
{
    public static void Main()
    {
#if DEBUG
        int total = 5;
#else
        long total = 5;
#endif
        ⟦Console.WriteLine(total);
        Console.WriteLine(total + 1);⟧
        Again();
    }

    static void Again()
    {
#if DEBUG
        int total = 7;
#else
        long total = 7;
#endif
        ⟦Console.WriteLine(total);
        Console.WriteLine(total + 1);⟧
    }
}
)",
     "conditional_region", ""},
    // A callee that is a local function of the method is no variable the helper can be passed.
    // (mono's compiler predates local functions: this program is not built.)
    {"a local function the copies call", R"(using System;

public class Locals
{
    public static void Run()
    {
        int Twice(int n) => n * 2;
        int k = 3;
        ⟦Console.WriteLine(Twice(k));
        Console.WriteLine(k);⟧
        Again();
    }

    static void Again()
    {
        int Twice(int n) => n * 2;
        int k = 4;
        ⟦Console.WriteLine(Twice(k));
        Console.WriteLine(k);⟧
    }
}
)",
     "local_function", ""},
    // The parser reads `row * Width` in an argument as a pointer declaration of `Width`: the
    // constant would be passed as a variable of the method, of no written type.
    {"a product in an argument that reads like a pointer declaration", R"(using System;

public class Blocks
{
    const int Width = 4;

    public static void Main()
    {
        int row = 2;
        int[] cells = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
        ⟦Console.WriteLine(Pick(cells, row * Width));
        Console.WriteLine(row);⟧
        Again(cells);
    }

    static void Again(int[] cells)
    {
        int row = 3;
        ⟦Console.WriteLine(Pick(cells, row * Width));
        Console.WriteLine(row);⟧
    }

    static int Pick(int[] cells, int at) { return cells[at % cells.Length]; }
}
)",
     "parse_ambiguity", ""},
    // A name declared under a condition in another member is none of the copies' business.
    {"a name declared under a condition in another method", R"(using System;

public class Checks
{
    public static void Main()
    {
        int total = 5;
        ⟦Console.WriteLine(total);
        Console.WriteLine(total + 1);⟧
        Again();
    }

    static void Again()
    {
        int total = 7;
        ⟦Console.WriteLine(total);
        Console.WriteLine(total + 1);⟧
    }

#if DEBUG
    static void Traced(long total) { Console.WriteLine(total); }
#endif
}
)",
     std::nullopt, "private static void ExtractedFromCluster_0123ab(int total)"},
    // Pointers need an unsafe context: the helper is declared `unsafe` as the copy's method or
    // block was.
    {"copies in an unsafe method and an unsafe block", R"(using System;

public class Pointers
{
    public static void Main()
    {
        int[] values = { 1, 2, 3 };
        Sum(values);
        Again(values);
    }

    static unsafe void Sum(int[] values)
    {
        fixed (int* p = values)
        {
            ⟦int* q = p + 1;
            Console.WriteLine(*q);⟧
        }
    }

    static void Again(int[] values)
    {
        unsafe
        {
            fixed (int* p = values)
            {
                ⟦int* q = p + 1;
                Console.WriteLine(*q);⟧
            }
        }
    }
}
)",
     std::nullopt, "private static unsafe void ExtractedFromCluster_0123ab(int* p)"},
};

TEST(CSharpRefactorCompilesTest, ExtractsBuildAndKeepWhatTheProgramPrintsOrSayWhyNot) {
  for (const auto& c : kCSharpExtractProgramCases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("csharp", c.program);
    const log::ScopedCapture capture(log::Level::Debug);
    const auto plan =
        plan_extract(cluster_of_sites(kCSharpCompileClusterId, "Program.cs", source.ranges),
                     source.text, *source.language);
    ASSERT_TRUE(plan.has_value());
    const std::optional<std::string> edited =
        plan->has_value() ? std::optional(with_edits_applied(source.text, (*plan)->edits))
                          : std::nullopt;
    expect_same_program_or_withheld(c, edited, csharp_withheld_reasons(capture), source.text);
  }
}

// A struct the copies change reaches the helper by `ref`: by value the helper would change its
// own copy, and the caller would print what it printed before the copies ran. A class goes by
// value, since a copy of the reference reaches the same object.
TEST(CSharpRefactorCompilesTest, AStructTheCopiesChangeIsPassedByRef) {
  const CSharpProgramCase cases[] = {
      {"a local and a parameter whose field is assigned and method called",
       R"(public class Program
{
    public static void Main()
    {
        Tally tally = new Tally();
        Box box = new Box();
        tally.Total = 1;
        ⟦tally.Total += 20;
        tally.Add(5);
        box.Count += 1;⟧
        Console.WriteLine(tally.Total);
        Console.WriteLine(box.Count);
        Again(tally);
    }

    static void Again(Tally tally)
    {
        Box box = new Box();
        ⟦tally.Total += 20;
        tally.Add(5);
        box.Count += 1;⟧
        Console.WriteLine(tally.Total);
        Console.WriteLine(box.Count);
    }
}
)",
       std::nullopt, "(ref Tally tally, Box box)"},
      // Spelled as ValueTuple: mono's compiler fails on a `ref` of the `(int, int)` syntax.
      {"a tuple whose element is assigned", R"(public class Program
{
    public static void Main()
    {
        ValueTuple<int, int> range = new ValueTuple<int, int>(1, 2);
        ⟦range.Item2 += 40;
        Console.WriteLine(range.Item1);⟧
        Console.WriteLine(range.Item2);
    }

    static void Again()
    {
        ValueTuple<int, int> range = new ValueTuple<int, int>(3, 4);
        ⟦range.Item2 += 40;
        Console.WriteLine(range.Item1);⟧
    }
}
)",
       std::nullopt, "ExtractedFromCluster_0123ab(ref range);"},
      {"a struct whose method is called only reads it", R"(public class Program
{
    public static void Main()
    {
        DateTime start = new DateTime(2020, 1, 2);
        ⟦Console.WriteLine(start.AddDays(1).Day);
        Console.WriteLine(start.Day);⟧
        Console.WriteLine(start.Day);
    }

    static void Again()
    {
        DateTime start = new DateTime(2021, 1, 2);
        ⟦Console.WriteLine(start.AddDays(1).Day);
        Console.WriteLine(start.Day);⟧
    }
}
)",
       std::nullopt, "(DateTime start)"},
      // A list's enumerator is a struct the file does not declare: by value, the helper would
      // step its own copy and the caller would print the first element again.
      {"a variable of a type the file does not declare", R"(public class Program
{
    public static void Main()
    {
        System.Collections.Generic.List<int> list = new System.Collections.Generic.List<int> { 4, 5 };
        System.Collections.Generic.List<int>.Enumerator walk = list.GetEnumerator();
        walk.MoveNext();
        ⟦walk.MoveNext();
        Console.WriteLine(walk.Current);⟧
        Console.WriteLine(walk.Current);
        Again();
    }

    static void Again()
    {
        System.Collections.Generic.List<int> list = new System.Collections.Generic.List<int> { 6, 7 };
        System.Collections.Generic.List<int>.Enumerator walk = list.GetEnumerator();
        walk.MoveNext();
        ⟦walk.MoveNext();
        Console.WriteLine(walk.Current);⟧
        Console.WriteLine(walk.Current);
    }
}
)",
       std::nullopt, "(ref walk);"},
      {"a foreach variable, which cannot be passed by ref", R"(public class Program
{
    static void First(Tally[] tallies)
    {
        foreach (Tally tally in tallies)
        {
            ⟦tally.Add(2);
            Console.WriteLine(tally.Total);⟧
        }
    }

    static void Second(Tally[] tallies)
    {
        foreach (Tally tally in tallies)
        {
            ⟦tally.Add(2);
            Console.WriteLine(tally.Total);⟧
        }
    }
}
)",
       "value_type_write", ""},
      {"a struct a lambda of the copy changes", R"(public class Program
{
    static void First()
    {
        Tally tally = new Tally();
        ⟦Action add = () => tally.Add(2);
        add();⟧
        Console.WriteLine(tally.Total);
    }

    static void Second()
    {
        Tally tally = new Tally();
        ⟦Action add = () => tally.Add(2);
        add();⟧
        Console.WriteLine(tally.Total);
    }
}
)",
       "value_type_write", ""},
      // Assigned as a whole, the variable goes by `ref` all the same.
      {"a struct the copy assigns as a whole", R"(public class Program
{
    static void First()
    {
        Tally tally = new Tally();
        ⟦tally = new Tally();
        tally.Add(2);⟧
        Console.WriteLine(tally.Total);
    }

    static void Second()
    {
        Tally tally = new Tally();
        ⟦tally = new Tally();
        tally.Add(2);⟧
        Console.WriteLine(tally.Total);
    }
}
)",
       std::nullopt, "(ref Tally tally)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source =
        parse_annotated("csharp", std::string(kTallyStruct) + std::string(c.program));
    const log::ScopedCapture capture(log::Level::Debug);
    const auto plan =
        plan_extract(cluster_of_sites(kCSharpCompileClusterId, "Program.cs", source.ranges),
                     source.text, *source.language);
    ASSERT_TRUE(plan.has_value());
    const std::optional<std::string> edited =
        plan->has_value() ? std::optional(with_edits_applied(source.text, (*plan)->edits))
                          : std::nullopt;
    expect_same_program_or_withheld(c, edited, csharp_withheld_reasons(capture), source.text);
  }
}

// A merge's marked copy: `first` and five more statements, the second of which prints `number`.
std::string csharp_merge_copy(std::string_view first, std::string_view number) {
  return "⟦" + std::string(first) + "\n        Console.WriteLine(" + std::string(number) +
         ");\n        Console.WriteLine(1);\n        Console.WriteLine(2);\n"
         "        Console.WriteLine(3);\n        Console.WriteLine(4);⟧";
}

TEST(CSharpRefactorCompilesTest, MergesAreStaticWhereTheyCanBeAndPassChangedStructsByRef) {
  const std::string instance_then_static =
      "using System;\n\npublic class Program\n{\n    public void Greet(string name)\n    {\n"
      "        " +
      csharp_merge_copy("Console.WriteLine(name);", "20") +
      "\n    }\n\n    public static void Main()\n    {\n        string name = \"static\";\n"
      "        " +
      csharp_merge_copy("Console.WriteLine(name);", "30") +
      "\n        new Program().Greet(\"instance\");\n    }\n}\n";
  const std::string changed_struct =
      std::string(kTallyStruct) +
      "public class Program\n{\n    public static void Main()\n    {\n"
      "        Tally tally = new Tally();\n        tally.Total = 1;\n"
      "        " +
      csharp_merge_copy("tally.Add(5);", "20") +
      "\n        Console.WriteLine(tally.Total);\n        Again();\n    }\n\n"
      "    static void Again()\n    {\n        Tally tally = new Tally();\n"
      "        " +
      csharp_merge_copy("tally.Add(5);", "30") +
      "\n        Console.WriteLine(tally.Total);\n    }\n}\n";
  // A list's enumerator is a struct the file does not declare, which the copies step.
  const std::string enumerator = "        var list = new System.Collections.Generic.List<int> "
                                 "{ 4, 5 };\n        System.Collections.Generic.List<int>."
                                 "Enumerator walk = list.GetEnumerator();\n        ";
  const std::string unknown_type =
      "using System;\n\npublic class Program\n{\n    public static void Main()\n    {\n" +
      enumerator + csharp_merge_copy("walk.MoveNext();", "20") +
      "\n        Console.WriteLine(walk.Current);\n        Again();\n    }\n\n"
      "    static void Again()\n    {\n" +
      enumerator + csharp_merge_copy("walk.MoveNext();", "30") +
      "\n        Console.WriteLine(walk.Current);\n    }\n}\n";
  // `step` is the field at the first copy and a local at the second, which a helper made of the
  // first copy would not read.
  const std::string field_and_local =
      "using System;\n\npublic class Program\n{\n    int step = 10;\n\n"
      "    public void Bump()\n    {\n        " +
      csharp_merge_copy("Console.WriteLine(step);", "20") +
      "\n    }\n\n    public void Other()\n    {\n        int step = 1;\n        " +
      csharp_merge_copy("Console.WriteLine(step);", "30") +
      "\n    }\n\n    public static void Main()\n    {\n        new Program().Bump();\n"
      "        new Program().Other();\n    }\n}\n";
  const std::string in_unsafe_methods =
      "using System;\n\npublic class Program\n{\n    static unsafe void Show(int* p)\n    {\n"
      "        " +
      csharp_merge_copy("Console.WriteLine(*p);", "20") +
      "\n    }\n\n    static unsafe void Again(int* p)\n    {\n        " +
      csharp_merge_copy("Console.WriteLine(*p);", "30") +
      "\n    }\n\n    public static unsafe void Main()\n    {\n        int n = 7;\n"
      "        Show(&n);\n        Again(&n);\n    }\n}\n";
  // Without DEBUG, the helper's call would pass a `twice` that is not declared.
  const std::string conditional_copy = "        int twice = n * 2;\n#endif\n        ";
  const std::string under_condition =
      "using System;\n\npublic class Program\n{\n    public static void Main()\n    {\n"
      "        int n = 2;\n#if DEBUG\n" +
      conditional_copy +
      csharp_merge_copy("Console.WriteLine(n);\n#if DEBUG\n        "
                        "Console.WriteLine(twice);\n#endif\n       ",
                        "20") +
      "\n        Again();\n    }\n\n    static void Again()\n    {\n        int n = 3;\n"
      "#if DEBUG\n" +
      conditional_copy +
      csharp_merge_copy("Console.WriteLine(n);\n#if DEBUG\n        "
                        "Console.WriteLine(twice);\n#endif\n       ",
                        "30") +
      "\n    }\n}\n";
  const CSharpProgramCase cases[] = {
      {"a name that is a field at one copy and a local at another", field_and_local,
       "type_disagrees", ""},
      {"copies in unsafe methods", in_unsafe_methods, std::nullopt,
       "private static unsafe void MergedFromCluster_0123ab(int* p, int arg0)"},
      {"copies holding code under a condition", under_condition, "conditional_region", ""},
      {"copies in an instance and a static method", instance_then_static, std::nullopt,
       "private static void MergedFromCluster_0123ab(string name, int arg0)"},
      {"a struct the copies change", changed_struct, std::nullopt,
       "MergedFromCluster_0123ab(ref tally, 20);"},
      {"a variable of a type the file does not declare", unknown_type, std::nullopt,
       "MergedFromCluster_0123ab(ref walk, 20);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated("csharp", c.program);
    const auto tree = src.language->parse(src.text, 0);
    ASSERT_TRUE(tree.has_value());
    const log::ScopedCapture capture(log::Level::Debug);
    const auto plan = plan_merge(
        cluster_of_sites(kCSharpCompileClusterId, "Program.cs", src.ranges, "nearly_identical"),
        src.text, tree->root(), "/w/Program.cs", *src.language);
    ASSERT_TRUE(plan.has_value());
    const std::optional<std::string> edited =
        plan->verdict.is_mechanical() ? std::optional(merged(src, *plan)) : std::nullopt;
    expect_same_program_or_withheld(c, edited, csharp_withheld_reasons(capture), src.text);
  }
}

// Types another file of the program declares, read from the workspace's declarations.
constexpr std::string_view kOtherFileTypes = R"(public class Meter
{
    public int Level;
}

public struct Gauge
{
    public int Level;
    public void Raise(int by) { Level += by; }
}

namespace Left
{
    public class Dial { public int Level; }
}

namespace Right
{
    public struct Dial { public int Level; }
}

public class Base
{
    protected static void Note(string s) { System.Console.WriteLine(s); }
}

public interface IGreeting { }

public class Middle : Base, IGreeting { }

public class Loose : System.Collections.ArrayList
{
    protected static void Note(string s) { System.Console.WriteLine(s); }
}
)";

// A program whose two copies change `variable`, of type `type`, through a member, and print it
// after each copy.
std::string changing_program(std::string_view type, std::string_view variable,
                             std::string_view change) {
  const std::string v(variable);
  const std::string copy = "⟦" + std::string(change) + "\n        Console.WriteLine(" + v +
                           ".Level);⟧\n        Console.WriteLine(" + v + ".Level);";
  const std::string declare = std::string(type) + " " + v + " = new " + std::string(type) + "();";
  return "using System;\n\npublic class Program\n{\n    public static void Main()\n    {\n       "
         " " +
         declare + "\n        " + copy + "\n        Again();\n    }\n\n    static void Again()\n" +
         "    {\n        " + declare + "\n        " + copy + "\n    }\n}\n";
}

// The copies' class or struct is declared in another file: with the workspace's declarations the
// extract is offered, a class by value and a struct by `ref`, and the program prints what it
// printed. Where the kind is not known (a name two files declare as a class and a struct, or no
// workspace) the variable goes by `ref`, which keeps a struct's changes and builds for a class.
TEST(CSharpRefactorCompilesTest, ATypeAnotherFileDeclaresIsKnownFromTheWorkspace) {
  struct WorkspaceCase {
    CSharpProgramCase program;
    bool with_workspace;
  };
  const std::string meter = changing_program("Meter", "meter", "meter.Level += 3;");
  const std::string gauge = changing_program("Gauge", "gauge", "gauge.Raise(4);");
  const std::string dial = "using Left;\n" + changing_program("Dial", "dial", "dial.Level += 5;");
  // `Note` is a static member of a base class another file declares; `ArrayList` is no class
  // the workspace declares, so what it brings is not known.
  const auto greeter = [](std::string_view bases) {
    return "using System;\n\npublic class Greeter : " + std::string(bases) +
           "\n{\n    public void Greet(string name)\n    {\n        ⟦Note(\"Hello\");\n"
           "        Note(name);⟧\n    }\n\n    public static void Main()\n    {\n"
           "        string name = \"static\";\n        ⟦Note(\"Hello\");\n        Note(name);⟧\n"
           "        new Greeter().Greet(\"instance\");\n    }\n}\n";
  };
  const std::string known_bases = greeter("Middle");
  const std::string unknown_base = greeter("Loose");
  const WorkspaceCase cases[] = {
      {{"a class declared in another file", meter, std::nullopt, "(Meter meter)"}, true},
      {{"a struct declared in another file", gauge, std::nullopt, "(ref Gauge gauge)"}, true},
      {{"a name two files declare as a class and a struct", dial, std::nullopt, "(ref Dial dial)"},
       true},
      {{"a class declared in another file, without the workspace", meter, std::nullopt,
        "(ref Meter meter)"},
       false},
      {{"a struct declared in another file, without the workspace", gauge, std::nullopt,
        "(ref Gauge gauge)"},
       false},
      {{"copies in an instance and a static method of a class whose bases the workspace declares",
        known_bases, std::nullopt, "private static void ExtractedFromCluster_0123ab(string name)"},
       true},
      {{"copies in an instance and a static method of a class with a base not in the workspace",
        unknown_base, "static_context", ""},
       true},
  };
  for (const WorkspaceCase& c : cases) {
    SCOPED_TRACE(c.program.name);
    const auto source = parse_annotated("csharp", c.program.program);
    const WorkspaceDeclarations workspace(WorkspaceDeclarations::Files{
        {"Other.cs", std::make_shared<const FileDeclarations>(
                         file_declarations(lang::LanguageId::CSharp, kOtherFileTypes))},
        {"Program.cs", std::make_shared<const FileDeclarations>(
                           file_declarations(lang::LanguageId::CSharp, source.text))}});
    const log::ScopedCapture capture(log::Level::Debug);
    const auto plan =
        plan_extract(cluster_of_sites(kCSharpCompileClusterId, "Program.cs", source.ranges),
                     source.text, *source.language, c.with_workspace ? &workspace : nullptr);
    ASSERT_TRUE(plan.has_value());
    const std::optional<std::string> edited =
        plan->has_value() ? std::optional(with_edits_applied(source.text, (*plan)->edits))
                          : std::nullopt;
    expect_same_program_or_withheld(c.program, edited, csharp_withheld_reasons(capture),
                                    source.text, kOtherFileTypes);
  }
}

// A run shared by a method and an accessor: the indexer's parameter and the setter's `value`
// are variables of the accessor, typed as the indexer and its parameter declare them.
TEST(CSharpRefactorCompilesTest, ARunSharedWithAnIndexerOrPropertySetterIsExtracted) {
  const std::string run = "⟦keys[key % 8] = key;\n            values[key % 8] = value;\n"
                          "            Console.WriteLine(key + value);⟧";
  const std::string put =
      "    public void Put(int key, int value)\n    {\n            " + run + "\n    }\n\n";
  const std::string indexer = "    public int this[int key]\n    {\n        get { return "
                              "values[key % 8]; }\n        set\n        {\n            " +
                              run + "\n        }\n    }\n\n";
  const auto table = [](const std::string& first, const std::string& second) {
    return "using System;\n\npublic class Table\n{\n    private int[] keys = new int[8];\n"
           "    private int[] values = new int[8];\n    private int key = 100;\n\n" +
           first + second +
           "    public static void Main()\n    {\n        Table t = new Table();\n"
           "        t.Put(1, 10);\n        t[2] = 20;\n        Console.WriteLine(t[1] + t[2]);\n"
           "    }\n}\n";
  };
  const std::string put_and_total =
      "using System;\n\npublic class Account\n{\n    private int total;\n\n"
      "    public void Set(int value)\n    {\n        ⟦total = value * 2;\n"
      "        Console.WriteLine(value);⟧\n    }\n\n    public int Total\n    {\n"
      "        get { return total; }\n        set\n        {\n            ⟦total = value * 2;\n"
      "            Console.WriteLine(value);⟧\n        }\n    }\n\n"
      "    public static void Main()\n    {\n        Account a = new Account();\n"
      "        a.Set(3);\n        a.Total = 4;\n        Console.WriteLine(a.Total);\n    }\n}\n";
  const std::string method_first = table(put, indexer);
  const std::string indexer_first = table(indexer, put);
  const CSharpProgramCase cases[] = {
      {"a method and an indexer setter", method_first, std::nullopt,
       "private void ExtractedFromCluster_0123ab(int key, int value)"},
      {"an indexer setter and a method", indexer_first, std::nullopt,
       "private void ExtractedFromCluster_0123ab(int key, int value)"},
      {"a method and a property setter", put_and_total, std::nullopt,
       "private void ExtractedFromCluster_0123ab(int value)"},
  };
  for (const CSharpProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("csharp", c.program);
    const log::ScopedCapture capture(log::Level::Debug);
    const auto plan =
        plan_extract(cluster_of_sites(kCSharpCompileClusterId, "Program.cs", source.ranges),
                     source.text, *source.language);
    ASSERT_TRUE(plan.has_value());
    const std::optional<std::string> edited =
        plan->has_value() ? std::optional(with_edits_applied(source.text, (*plan)->edits))
                          : std::nullopt;
    expect_same_program_or_withheld(c, edited, csharp_withheld_reasons(capture), source.text);
  }
}

// The merge reads the same facts: an indexer setter's parameter and `value` are variables of
// the setter, and a class another file declares goes by value.
TEST(CSharpRefactorCompilesTest, MergesReadAccessorsAndTypesTheWorkspaceDeclares) {
  const std::string indexer_and_put =
      "using System;\n\npublic class Table\n{\n    private int[] keys = new int[8];\n\n"
      "    public void Put(int key, int value)\n    {\n        " +
      csharp_merge_copy("keys[key % 8] = key + value;", "20") +
      "\n    }\n\n    public int this[int key]\n    {\n        get { return keys[key % 8]; }\n"
      "        set\n        {\n        " +
      csharp_merge_copy("keys[key % 8] = key + value;", "30") +
      "\n        }\n    }\n\n    public static void Main()\n    {\n        Table t = new Table();\n"
      "        t.Put(1, 10);\n        t[2] = 20;\n        Console.WriteLine(t[1] + t[2]);\n"
      "    }\n}\n";
  const std::string meter =
      "using System;\n\npublic class Program\n{\n    public static void Main()\n    {\n"
      "        Meter meter = new Meter();\n        " +
      csharp_merge_copy("meter.Level += 5;", "20") +
      "\n        Console.WriteLine(meter.Level);\n        Again();\n    }\n\n"
      "    static void Again()\n    {\n        Meter meter = new Meter();\n        " +
      csharp_merge_copy("meter.Level += 5;", "30") +
      "\n        Console.WriteLine(meter.Level);\n    }\n}\n";
  const CSharpProgramCase cases[] = {
      {"a method and an indexer setter", indexer_and_put, std::nullopt,
       "private void MergedFromCluster_0123ab(int key, int value, int arg0)"},
      {"a class declared in another file", meter, std::nullopt,
       "private static void MergedFromCluster_0123ab(Meter meter, int arg0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated("csharp", c.program);
    const auto tree = src.language->parse(src.text, 0);
    ASSERT_TRUE(tree.has_value());
    const WorkspaceDeclarations workspace(WorkspaceDeclarations::Files{
        {"Other.cs", std::make_shared<const FileDeclarations>(
                         file_declarations(lang::LanguageId::CSharp, kOtherFileTypes))}});
    const log::ScopedCapture capture(log::Level::Debug);
    const auto plan = plan_merge(
        cluster_of_sites(kCSharpCompileClusterId, "Program.cs", src.ranges, "nearly_identical"),
        src.text, tree->root(), "/w/Program.cs", *src.language, &workspace);
    ASSERT_TRUE(plan.has_value());
    const std::optional<std::string> edited =
        plan->verdict.is_mechanical() ? std::optional(merged(src, *plan)) : std::nullopt;
    expect_same_program_or_withheld(c, edited, csharp_withheld_reasons(capture), src.text,
                                    kOtherFileTypes);
  }
}

} // namespace
} // namespace kovrix::core::refactor
