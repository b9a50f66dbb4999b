// How a C# extract passes each variable and whether its helper is static, decided from the
// declarations in the file: the kinds of types, the read-only variables and the members that
// need the instance. The compiler-checked programs are in refactor_compiles_test.cpp beside this
// file.
#include "core/base/log.h"
#include "core/refactor/extract.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/core/refactor/extract_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kovrix::core::refactor {
namespace {

constexpr std::string_view kFactsClusterId = "0123ab89cdef4567";

// The edited program, or the reason (quoted) the extract was withheld.
std::string extract_outcome(std::string_view program) {
  const auto source = testing::parse_annotated("csharp", program);
  const log::ScopedCapture capture(log::Level::Debug);
  const auto plan =
      plan_extract(testing::cluster_of_sites(kFactsClusterId, "Program.cs", source.ranges),
                   source.text, *source.language);
  if (!plan)
    return "error";
  if (plan->has_value())
    return testing::with_edits_applied(source.text, (*plan)->edits);
  for (const auto& event : capture.events())
    if (const auto* reason = event.field("reason"))
      return reason->value.render();
  return "withheld without a reason";
}

TEST(CSharpHelperFactsTest, AVariableGoesByRefOnlyWhereTheCopiesChangeAStructThroughAMember) {
  const struct {
    std::string_view declarations;
    std::string_view parameter;
    std::string_view body;
    std::string_view outcome;
  } cases[] = {
      {"struct P { public int X; }", "P p", "p.X = 1;", "ExtractedFromCluster_0123ab(ref p);"},
      {"struct P { public int X; }", "P p", "Use(p.X);", "ExtractedFromCluster_0123ab(p);"},
      {"struct P { public int X; } struct Outer { public P Inner; }", "Outer o", "o.Inner.X = 3;",
       "ExtractedFromCluster_0123ab(ref o);"},
      {"record struct P(int X);", "P p", "p.X = 2;", "ExtractedFromCluster_0123ab(ref p);"},
      // A read-only struct has no member that changes it; an enum and a nullable value neither.
      {"readonly struct P { public int Get() => 1; }", "P p", "Use(p.Get());",
       "ExtractedFromCluster_0123ab(p);"},
      {"enum E { A }", "E e", "Use(e.ToString());", "ExtractedFromCluster_0123ab(e);"},
      {"struct P { public void Bump() { } }", "P? p", "Use(p.Value);",
       "ExtractedFromCluster_0123ab(p);"},
      // An array, a class, an interface and a library collection are references.
      {"struct P { public int X; }", "P[] ps", "ps[0].X = 1;", "ExtractedFromCluster_0123ab(ps);"},
      {"class C { public int X; }", "C c", "c.X = 1;", "ExtractedFromCluster_0123ab(c);"},
      {"interface I { void Run(); }", "I i", "i.Run();", "ExtractedFromCluster_0123ab(i);"},
      {"", "System.Collections.Generic.List<int> xs", "xs.Add(1);",
       "ExtractedFromCluster_0123ab(xs);"},
      // A type the file does not declare may be a struct whose method changes it: `ref` keeps
      // the change whichever it is.
      {"", "Meter m", "m.Run();", "ExtractedFromCluster_0123ab(ref m);"},
      {"", "Meter m", "Use(m.Level);", "ExtractedFromCluster_0123ab(m);"},
      // A type parameter may stand for a struct, whatever the file declares under its name.
      {"struct T { } class Box<T> { }", "T t", "t.Run();", "ExtractedFromCluster_0123ab(ref t);"},
      // `ref` cannot take a read-only parameter, nor reach into a lambda of the helper.
      {"struct P { public void Bump() { } }", "in P p", "p.Bump();", "\"value_type_write\""},
      {"", "in Meter m", "m.Run();", "\"value_type_write\""},
      {"struct P { public void Bump() { } }", "P p", "Run(() => p.Bump());",
       "\"value_type_write\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parameter) + ": " + std::string(c.body));
    const std::string copy = "⟦" + std::string(c.body) + "\n        Use(0);⟧";
    const std::string program = std::string(c.declarations) +
                                "\npublic class Program\n{\n    static void First(" +
                                std::string(c.parameter) + ")\n    {\n        " + copy +
                                "\n    }\n\n    static void Second(" + std::string(c.parameter) +
                                ")\n    {\n        " + copy + "\n    }\n}\n";
    const std::string outcome = extract_outcome(program);
    if (c.outcome.starts_with('"'))
      EXPECT_EQ(outcome, c.outcome) << program;
    else
      EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
  }
}

TEST(CSharpHelperFactsTest, AHelperIsStaticUnlessTheCopiesMayUseTheInstance) {
  // The first copy sits in an instance method, the second in a static one: a helper that needs
  // the instance is withheld, any other is static.
  const struct {
    std::string_view type;
    std::string_view members;
    std::string_view body;
    std::string_view outcome;
  } cases[] = {
      {"class Program", "static int total;", "total += 1;", "static"},
      {"class Program", "const int Limit = 3;", "Use(Limit);", "static"},
      {"class Program", "class Inner { }", "Use(new Inner());", "static"},
      // The member an object initialiser sets is the new object's.
      {"class Program", "int X; class Box { public int X; }", "Use(new Box { X = 1 });", "static"},
      // A struct inherits nothing but `object`'s members, whatever interfaces it lists.
      {"struct Program : System.IDisposable", "public void Dispose() { }", "Note(1);", "static"},
      {"class Program", "int total;", "Use(total);", "\"static_context\""},
      {"class Program", "", "Use(this);", "\"static_context\""},
      {"class Program", "", "Use(ToString());", "\"static_context\""},
      {"class Program : Base", "", "Note(1);", "\"static_context\""},
      {"partial class Program", "", "Note(1);", "\"static_context\""},
      {"record Program(int X)", "", "Use(X);", "\"static_context\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + ": " + std::string(c.body));
    const std::string copy = "⟦" + std::string(c.body) + "\n        Use(0);⟧";
    const std::string program = std::string(c.type) + "\n{\n    " + std::string(c.members) +
                                "\n\n    void First()\n    {\n        " + copy +
                                "\n    }\n\n    static void Second()\n    {\n        " + copy +
                                "\n    }\n}\n";
    const std::string outcome = extract_outcome(program);
    if (c.outcome == "static")
      EXPECT_NE(outcome.find("private static void ExtractedFromCluster_0123ab()"),
                std::string::npos)
          << outcome;
    else
      EXPECT_EQ(outcome, c.outcome) << program;
  }
}

// A copy in a static local function has no instance even inside an instance method; what the
// other part of the partial type declares as `Note` cannot be told.
TEST(CSharpHelperFactsTest, AStaticLocalFunctionIsAStaticContext) {
  const std::string copy = "⟦Note(1);\n            Use(0);⟧";
  const std::string program =
      "partial class Program\n{\n    void First()\n    {\n        " + copy +
      "\n    }\n\n    void Second()\n    {\n        static void Local()\n        {\n"
      "            " +
      copy + "\n        }\n    }\n}\n";
  EXPECT_EQ(extract_outcome(program), "\"static_context\"") << program;
}

} // namespace
} // namespace kovrix::core::refactor
