/*
 * Feeds render_csharp_extract small C# sources with marked copies and checks what it offers: the
 * helper's name and text, the call that replaces a copy and the place of insertion, or the reason
 * and detail of a withheld extract. parse_annotated yields the source and sites_of its marked
 * copies; both go into an ExtractRenderContext with the names to pass in. The further inputs,
 * which are the locals to hand back, the variables the copies write and whether they return, are
 * set by hand in the tests that need them. No C# compiler runs; the results are compared as text.
 */
#include "core/refactor/csharp/extract.h"

#include "tests/core/refactor/extract_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::copies_in;
using testing::parse_annotated;
using testing::sites_of;

// The first six characters, 0123ab, end up in the helper's name, so the expected texts below
// depend on this value.
constexpr std::string_view kCSharpExtractClusterId = "0123ab89cdef4567";

TEST(CSharpExtractTest, HelperBecomesTheTypesFirstMember) {
  // Two copies of three statements in one method of a class inside a namespace.
  const auto source = parse_annotated("csharp", R"(namespace Shop
{
    class Cart
    {
        void Add(int a, int b)
        {
            ⟦Log(a);
            Log(b);
            Log(a + b);⟧
            ⟦Log(a);
            Log(b);
            Log(a + b);⟧
        }
    }
}
)");
  const auto sites = sites_of(source);
  // The order here is the order in the signature and in the call. The types are not given: the
  // renderer finds int in the declaration of Add.
  const std::vector<std::string> parameters{"a", "b"};
  const auto rendered = render_csharp_extract(
      ExtractRenderContext{source.text, kCSharpExtractClusterId, parameters, sites});
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->helper_name, "ExtractedFromCluster_0123ab");
  EXPECT_EQ(rendered->call_text, "ExtractedFromCluster_0123ab(a, b);");
  // Only the class's brace is followed by a line feed, eight spaces and void. Adding 1 steps past
  // the brace. The helper's text starts and ends with a line feed, so the one already behind the
  // brace leaves a blank line between the helper and Add.
  EXPECT_EQ(rendered->insert_at, source.text.find("{\n        void") + 1);
  EXPECT_EQ(rendered->helper_text,
            "\n"
            "        private static void ExtractedFromCluster_0123ab(int a, int b)\n"
            "        {\n"
            "            Log(a);\n"
            "            Log(b);\n"
            "            Log(a + b);\n"
            "        }\n");
}

TEST(CSharpExtractTest, ReturnTypeIsObjectOnlyForAValuedReturnOfTheCopyItself) {
  // A return inside a lambda, a delegate or a local function ends only that function, so those
  // three bodies still give a void helper. A bare return and yield break carry no value and give
  // void as well. A valued return gives object with a note to correct it, as this test does not
  // set returns in the context.
  const struct {
    std::string_view body;
    // Compared with the end of the signature line. For yield return it starts at the closing
    // parenthesis, so that row fixes the note but not the return type.
    std::string_view signature_end;
  } cases[] = {
      {"Log(a);\nreturn a;",
       "object ExtractedFromCluster_0123ab(int a) // TODO: kovrix — fix return type"},
      {"Log(a);\nyield return a;", ") // TODO: kovrix — fix return type"},
      {"Log(a);\nreturn;", "void ExtractedFromCluster_0123ab(int a)"},
      {"Log(a);\nyield break;", "void ExtractedFromCluster_0123ab(int a)"},
      {"Run(() => { return a; });", "void ExtractedFromCluster_0123ab(int a)"},
      {"Run(delegate { return a; });", "void ExtractedFromCluster_0123ab(int a)"},
      {"int Twice() { return a * 2; }\nLog(Twice());", "void ExtractedFromCluster_0123ab(int a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto source = parse_annotated("csharp", copies_in("csharp", c.body));
    const auto sites = sites_of(source);
    const std::vector<std::string> parameters{"a"};
    const auto rendered = render_csharp_extract(
        ExtractRenderContext{source.text, kCSharpExtractClusterId, parameters, sites});
    ASSERT_TRUE(rendered.has_value());
    const std::string_view helper = rendered->helper_text;
    // The helper's text starts with a line feed at 0, so the search for the end of the signature
    // begins at 1. In a text of line feed, ab, line feed it finds 3, and the length 3 - 1 = 2
    // gives ab.
    const std::string_view signature = helper.substr(1, helper.find('\n', 1) - 1);
    EXPECT_TRUE(signature.starts_with("    private ")) << signature;
    EXPECT_TRUE(signature.ends_with(c.signature_end)) << signature;
  }
}

// A helper that uses nothing of the instance is static, as a static member's copies need; a
// parameter whose declaration says `var` keeps the placeholder type.
TEST(CSharpExtractTest, StaticOnlyForAStaticMemberAndTypedFromTheDeclarations) {
  // Both copies sit on one line in the getter of a static property. The return n behind them is
  // outside the markers, so the helper stays void.
  const auto source = parse_annotated("csharp", R"(class Cart
{
    static int Total { get { var n = 1; ⟦Log(n);⟧ ⟦Log(n);⟧ return n; } }
}
)");
  const auto sites = sites_of(source);
  const std::vector<std::string> parameters{"n"};
  const auto rendered = render_csharp_extract(
      ExtractRenderContext{source.text, kCSharpExtractClusterId, parameters, sites});
  ASSERT_TRUE(rendered.has_value());
  EXPECT_NE(rendered->helper_text.find("private static void ExtractedFromCluster_0123ab(object n "
                                       "/* TODO: kovrix — fix type */)"),
            std::string::npos)
      << rendered->helper_text;
}

// The locals the planner found read after the copies come back to the caller: one as the
// helper's value, several through `out` parameters whose declarations become assignments. Any
// declaration the caller cannot take over unchanged withholds the extract.
TEST(CSharpExtractTest, LocalsReadAfterTheCopyAreHandedBackOrWithheld) {
  // With several locals the declarations turn into assignments to out parameters: int lo = a - 1
  // becomes lo = a - 1, and a declaration without a value disappears. An array initialiser in bare
  // braces is legal only in a declaration, so it has no such form. C# also wants a local assigned
  // on every path before it is read or returned, which is why n += 1 after a one-sided if is
  // withheld.
  struct Case {
    std::string_view name;
    std::string_view body;
    // Names in the order the helper gets its out parameters. In the row with hi and lo the body
    // declares lo first, yet hi leads in both the call and the signature.
    std::vector<std::string> returned;
    std::string_view call;             // the call text; empty when withheld
    std::string_view helper_or_reason; // a part of the helper, or of the withheld detail
  };
  // One local becomes the helper's return value, and the call keeps the declaration's form, int n
  // or var items. A var needs its type spelled out in the helper, so it is read from the value:
  // new List<int>() gives List<int>, 5L gives long and ((double)a) gives double. In (double)a / 2
  // the cast covers only a, and the type of the division is not derived, so the extract is
  // withheld.
  const Case cases[] = {
      {"one typed local",
       "int n = a * 2;\nLog(n);",
       {"n"},
       "int n = ExtractedFromCluster_0123ab(a);",
       "private static int ExtractedFromCluster_0123ab(int a)\n    {\n        int n = a * 2;\n"
       "        Log(n);\n        return n;\n    }"},
      {"one var local made by new",
       "var items = new List<int>();\nitems.Add(a);",
       {"items"},
       "var items = ExtractedFromCluster_0123ab(a);",
       "static List<int> ExtractedFromCluster_0123ab("},
      {"one var local of a suffixed literal",
       "var total = 5L;\ntotal += a;",
       {"total"},
       "var total = ExtractedFromCluster_0123ab(a);",
       "static long ExtractedFromCluster_0123ab("},
      {"one var local of a cast",
       "var half = (double)a / 2;\nLog(half);",
       {"half"},
       "",
       "cannot be read"},
      {"one var local of a parenthesised cast",
       "var half = ((double)a);\nLog(half);",
       {"half"},
       "var half = ExtractedFromCluster_0123ab(a);",
       "static double ExtractedFromCluster_0123ab("},
      {"several locals",
       "int lo = a - 1;\nvar hi = 7;\nLog(lo + hi);",
       {"hi", "lo"},
       "ExtractedFromCluster_0123ab(a, out var hi, out int lo);",
       "ExtractedFromCluster_0123ab(int a, out int hi, out int lo)\n    {\n        lo = a - 1;\n"
       "        hi = 7;\n        Log(lo + hi);\n    }"},
      {"several locals, one an array's initialiser",
       "int[] two = { a, a };\nint n = 2;",
       {"two", "n"},
       "",
       "cannot become an assignment"},
      {"a var local of a call", "var n = Count(a);", {"n"}, "", "cannot be read without a checker"},
      {"a local of an anonymous type", "var p = new { A = a };", {"p"}, "", "cannot be read"},
      {"a local declared in a nested block",
       "if (a > 0) { int n = a; Log(n); }",
       {"n"},
       "",
       "nested block or by a pattern"},
      {"a pattern variable",
       "if (!(Box(a) is int n)) n = 0;",
       {"n"},
       "",
       "nested block or by a pattern"},
      {"an out variable",
       "int.TryParse(Text(a), out var n);",
       {"n"},
       "",
       "nested block or by a pattern"},
      {"two declarators", "int n = a, m = a + 1;", {"n"}, "", "shares its declaration"},
      {"a constant", "const int n = 4;\nLog(n + a);", {"n"}, "", "`const` or `using`"},
      {"a using declaration", "using var r = Open(a);", {"r"}, "", "`const` or `using`"},
      {"a ref local", "ref int n = ref xs[a];", {"n"}, "", "`ref` local"},
      {"no value, then assigned",
       "int n;\nn = a;",
       {"n"},
       "int n = ExtractedFromCluster_0123ab(a);",
       "    {\n        int n;\n        n = a;\n        return n;\n    }"},
      {"no value, assigned on one path",
       "int n;\nif (a > 0) n = a;\nn += 1;",
       {"n"},
       "",
       "not assigned on every path"},
      {"no value, added to", "int n;\nn += a;", {"n"}, "", "not assigned on every path"},
      {"several locals, one without a value",
       "int n;\nint m = a;\nn = m + 1;",
       {"n", "m"},
       "ExtractedFromCluster_0123ab(a, out int n, out int m);",
       "out int n, out int m)\n    {\n        m = a;\n        n = m + 1;\n    }"},
      {"a local a lambda reads",
       "int n = a;\nRun(() => Log(n));",
       {"n"},
       "",
       "used by a nested function"},
      {"a local a local function writes",
       "int n = a;\nvoid Bump() { n++; }\nBump();",
       {"n"},
       "",
       "used by a nested function"},
      {"an address taken", "int n = a;\nunsafe { Log(&n); }", {"n"}, "", "takes an address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("csharp", copies_in("csharp", c.body));
    const auto sites = sites_of(source);
    const std::vector<std::string> parameters{"a"};
    const auto rendered = render_csharp_extract(ExtractRenderContext{
        .source = source.text,
        .cluster_id = kCSharpExtractClusterId,
        .parameters = parameters,
        .sites = sites,
        .returned = c.returned,
    });
    if (c.call.empty()) {
      ASSERT_FALSE(rendered.has_value()) << rendered->helper_text;
      // The withheld rows share this reason; the detail tells them apart, so the row's text is
      // searched for in the detail.
      EXPECT_EQ(rendered.error().reason, "escaping_local");
      EXPECT_NE(rendered.error().detail.find(c.helper_or_reason), std::string::npos)
          << rendered.error().detail;
      continue;
    }
    ASSERT_TRUE(rendered.has_value()) << rendered.error().detail;
    EXPECT_EQ(rendered->call_text, c.call);
    EXPECT_NE(rendered->helper_text.find(c.helper_or_reason), std::string::npos)
        << rendered->helper_text;
  }
}

// Class `A` with two methods `F` and `G` of the signature `signature` (its `@` the name), each
// holding `before` and then the marked copy `body`, then `after`.
std::string copies_in_methods(std::string_view signature, std::string_view body,
                              std::string_view before = "", std::string_view after = "") {
  std::string method;
  for (const std::string_view name : {"F", "G"}) {
    std::string head(signature);
    // The signature must contain an @, as replace throws when find gives npos. Only the first one
    // is replaced: void @<T>(T[] items) becomes void F<T>(T[] items), then void G<T>(T[] items).
    head.replace(head.find('@'), 1, name);
    // Only the first line of the inserted text is indented here, by eight spaces. Further lines of
    // before, body and after must carry their own indentation, which is why the rows write spaces
    // after a line feed.
    method += "    " + head + "\n    {\n        " + std::string(before) + "⟦" + std::string(body) +
              "⟧" + std::string(after) + "\n    }\n\n";
  }
  return "class A\n{\n    int field;\n\n" + method + "}\n";
}

// A type parameter of the copy's method means nothing at the helper's place among the type's
// members, wherever the copy names it: a local's type, `typeof`, `default`, a generic argument,
// a passed variable's type, or a type the copy's method may have left unwritten (`var`).
// A generic method whose copy names none of them is no obstacle.
TEST(CSharpExtractTest, ACopyNamingItsMethodsTypeParameterIsWithheld) {
  struct Case {
    std::string_view name;
    // Placed ahead of the markers, so it can declare what the copy is passed: T[] copy makes the
    // passed variable's type depend on T, although the copy itself says only Log(copy).
    std::string_view before;
    std::string_view body;
    std::string_view after;
    std::vector<std::string> parameters;
    std::vector<std::string> returned = {};
  };
  const Case cases[] = {
      {"a local handed back",
       "",
       "T item = items[0];",
       "\n        Log(item);",
       {"items"},
       {"item"}},
      {"a local the copy keeps", "", "T item = items[0];\n        Log(item);", "", {"items"}},
      {"typeof", "", "Log(typeof(T));", "", {}},
      {"default", "", "Log(default(T));", "", {}},
      {"a generic argument", "", "Log(Make<T>());", "", {}},
      {"a passed variable's type", "T[] copy = items;\n        ", "Log(copy);", "", {"copy"}},
      {"a passed variable declared var",
       "var list = Load<T>();\n        ",
       "Log(list);",
       "",
       {"list"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated(
        "csharp", copies_in_methods("void @<T>(T[] items)", c.body, c.before, c.after));
    const auto sites = sites_of(source);
    ASSERT_EQ(sites.size(), 2u);
    const auto rendered = render_csharp_extract(ExtractRenderContext{
        .source = source.text,
        .cluster_id = kCSharpExtractClusterId,
        .parameters = c.parameters,
        .sites = sites,
        .returned = c.returned,
    });
    ASSERT_FALSE(rendered.has_value()) << rendered->helper_text;
    EXPECT_EQ(rendered.error().reason, "type_parameter") << rendered.error().detail;
  }
  // The counterpart: the method is generic, but the copy uses only n, an int, so the helper is
  // offered and needs no type parameter list.
  const auto source =
      parse_annotated("csharp", copies_in_methods("void @<T>(T[] items, int n)", "Log(n);"));
  const auto sites = sites_of(source);
  const std::vector<std::string> parameters{"n"};
  const auto rendered = render_csharp_extract(
      ExtractRenderContext{source.text, kCSharpExtractClusterId, parameters, sites});
  ASSERT_TRUE(rendered.has_value()) << rendered.error().detail;
  EXPECT_NE(rendered->helper_text.find("ExtractedFromCluster_0123ab(int n)"), std::string::npos)
      << rendered->helper_text;
}

// A copy that returns out of its method: a void method's caller returns when the helper says
// the copy did; a method's value comes back through an `out` parameter; copies that end in a
// return hand on the helper's value. Where the value's type cannot be written at the helper,
// or a return means something else than leaving a method, the extract is withheld.
TEST(CSharpExtractTest, ReturnsReachTheCallerOrAreWithheld) {
  struct Case {
    std::string_view name;
    // A whole source and not only a body, because some rows need their copies in a local function,
    // a lambda or a property getter, which copies_in_methods cannot build around them.
    std::string source;
    // A bool helper is tested by an if that returns. Copies that end in a return of a value give a
    // return of the helper's call, and at the end of a void method the plain call is enough. With
    // code after a void copy a separate return follows the call, or that code would start to run.
    std::string_view call;             // empty when withheld
    // The bool helper needs two statements for return a * 2, so they get braces: under an if
    // without them only the first would depend on the condition. An out parameter must be assigned
    // before every normal return in C#, so result is set to default(int) before return false, and
    // n, whose assignment an early return would skip, gets default(int) at the top.
    std::string_view helper_or_reason; // a part of the helper, or the withheld reason
    std::vector<std::string> returned = {};
  };
  // Two copies in one method need braces around each call, since a variable declared by out var in
  // an if condition belongs to the enclosing block and the second result would clash with the
  // first. When the method already uses result, the name becomes result2. Methods that return int
  // and long have no single type to write for result, so that row is withheld.
  const Case cases[] = {
      {"a void method",
       copies_in_methods("void @(int a)", "Log(a);\n        if (a > 1) return;\n        Log(a);"),
       "if (ExtractedFromCluster_0123ab(a)) return;",
       "bool ExtractedFromCluster_0123ab(int a)\n    {\n        Log(a);\n"
       "        if (a > 1) return true;\n        Log(a);\n        return false;\n    }"},
      {"a method returning a value",
       copies_in_methods("int @(int a)", "if (a > 1) return a * 2;\n        Log(a);", "",
                         "\n        return 0;"),
       "if (ExtractedFromCluster_0123ab(a, out var result)) return result;",
       "bool ExtractedFromCluster_0123ab(int a, out int result)\n    {\n"
       "        if (a > 1) { result = a * 2; return true; }\n        Log(a);\n"
       "        result = default(int);\n        return false;\n    }"},
      {"a return with a comment before its value",
       copies_in_methods("int @(int a)", "if (a > 1) return /* twice */ a * 2;", "",
                         "\n        return 0;"),
       "if (ExtractedFromCluster_0123ab(a, out var result)) return result;",
       "if (a > 1) { result = a * 2; return true; }"},
      {"a method that reads `result` already",
       copies_in_methods("string @(int a)", "if (a > 1) return \"big\";",
                         "int result = a;\n        ", "\n        return \"\" + result;"),
       "if (ExtractedFromCluster_0123ab(a, out var result2)) return result2;",
       "out string result2)"},
      {"a local handed back beside the value",
       copies_in_methods("int @(int a)", "if (a > 1) return a;\n        int n = a + 1;", "",
                         "\n        return n;"),
       "if (ExtractedFromCluster_0123ab(a, out int n, out var result)) return result;",
       "(int a, out int n, out int result)\n    {\n        n = default(int);\n"
       "        if (a > 1) { result = a; return true; }\n        n = a + 1;\n",
       {"n"}},
      {"copies that end in a return of a value",
       copies_in_methods("long @(int a)", "if (a > 1) return 0;\n        return a + 1L;"),
       "return ExtractedFromCluster_0123ab(a);",
       "long ExtractedFromCluster_0123ab(int a)\n    {\n        if (a > 1) return 0;\n"
       "        return a + 1L;\n    }"},
      {"copies that end their void method in a return",
       copies_in_methods("void @(int a)", "Log(a);\n        return;"),
       "ExtractedFromCluster_0123ab(a);", "void ExtractedFromCluster_0123ab(int a)"},
      {"copies that end in a return with code after them",
       copies_in_methods("void @(int a)", "Log(a);\n        return;", "", "\n        Log(a);"),
       "ExtractedFromCluster_0123ab(a); return;", "void ExtractedFromCluster_0123ab(int a)"},
      {"two copies in one method",
       "class A\n{\n    int F(int a)\n    {\n        ⟦if (a > 1) return a;⟧\n"
       "        ⟦if (a > 1) return a;⟧\n        return 0;\n    }\n}\n",
       "{ if (ExtractedFromCluster_0123ab(a, out var result)) return result; }", "out int result)"},
      {"a local function",
       "class A\n{\n    void F()\n    {\n        int L(int b)\n"
       "        {\n            ⟦if (b > 1) return b;⟧\n            return 0;\n"
       "        }\n    }\n\n    void G()\n    {\n        int M(int b)\n        {\n"
       "            ⟦if (b > 1) return b;⟧\n            return 1;\n"
       "        }\n    }\n}\n",
       "if (ExtractedFromCluster_0123ab(b, out var result)) return result;", "out int result)"},
      {"an async method",
       copies_in_methods("async Task<int> @(int a)", "if (a > 1) return a;", "",
                         "\n        return await Next(a);"),
       "", "control_exit"},
      {"an iterator",
       copies_in_methods("IEnumerable<int> @(int a)", "if (a > 1) yield break;\n        Log(a);",
                         "", "\n        yield return a;"),
       "", "control_exit"},
      {"a lambda",
       "class A\n{\n    void F()\n    {\n        Func<int, int> f = a =>\n        {\n"
       "            ⟦if (a > 1) return a;⟧\n            return 0;\n        };\n"
       "        Func<int, int> g = a =>\n        {\n            ⟦if (a > 1) return a;⟧\n"
       "            return 1;\n        };\n    }\n}\n",
       "", "control_exit"},
      {"a property getter",
       "class A\n{\n    int a;\n    int P\n    {\n        get\n        {\n"
       "            ⟦if (a > 1) return a;⟧\n            return 0;\n        }\n    }\n"
       "    int Q\n    {\n        get\n        {\n            ⟦if (a > 1) return a;⟧\n"
       "            return 1;\n        }\n    }\n}\n",
       "", "control_exit"},
      {"a method returning by reference",
       copies_in_methods("ref int @(int[] xs, int a)", "if (a > 1) return ref xs[0];", "",
                         "\n        return ref xs[1];"),
       "", "control_exit"},
      {"methods returning different types",
       "class A\n{\n    int F(int a)\n    {\n        ⟦if (a > 1) return a;⟧\n        return 0;\n"
       "    }\n\n    long G(int a)\n    {\n        ⟦if (a > 1) return a;⟧\n        return 0;\n"
       "    }\n}\n",
       "", "control_exit"},
      {"a method's type parameter",
       copies_in_methods("T @<T>(int a, T t)", "if (a > 1) return default(T);", "",
                         "\n        return t;"),
       "", "type_parameter"},
      {"a copy whose every path returns",
       copies_in_methods("int @(int a)", "Log(a);\n        if (a > 1) return a; else return 0;"),
       "return ExtractedFromCluster_0123ab(a);", "private static int ExtractedFromCluster_0123ab("},
      {"a copy whose switch has no break of its own",
       copies_in_methods("int @(int a)",
                         "switch (a) { case 1: return 1; default: throw new Error(); }", "",
                         "\n        Log(a);"),
       "", "never_completes"},
      {"a copy whose loop may be endless",
       copies_in_methods("int @(int a)", "Log(a);\n        while (1 == 1) { if (a > 1) return a; }",
                         "", "\n        Log(a);"),
       "", "never_completes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("csharp", c.source);
    const auto sites = sites_of(source);
    ASSERT_EQ(sites.size(), 2u);
    // Only the row with local functions tests b; there the variable to pass is the local
    // function's own b, elsewhere it is a.
    const std::string parameter = c.source.find("(b > 1)") != std::string::npos ? "b" : "a";
    const std::vector<std::string> parameters{parameter};
    // With returns set, the renderer carries the copies' returns over to the caller. The test of
    // object return types above leaves it unset and gets a note to fix the type instead.
    const auto rendered = render_csharp_extract(ExtractRenderContext{
        .source = source.text,
        .cluster_id = kCSharpExtractClusterId,
        .parameters = parameters,
        .sites = sites,
        .returned = c.returned,
        .returns = true,
    });
    if (c.call.empty()) {
      ASSERT_FALSE(rendered.has_value()) << rendered->helper_text;
      // The complete reason is compared, not a part of the detail, because this table mixes
      // control_exit, type_parameter and never_completes.
      EXPECT_EQ(rendered.error().reason, c.helper_or_reason) << rendered.error().detail;
      continue;
    }
    ASSERT_TRUE(rendered.has_value()) << rendered.error().detail;
    EXPECT_EQ(rendered->call_text, c.call);
    EXPECT_NE(rendered->helper_text.find(c.helper_or_reason), std::string::npos)
        << rendered->helper_text;
  }
}

// A variable the copies assign goes by `ref`, typed as its declarations write it (a `var` local
// as its value shows); where `ref` cannot take it, the extract is withheld with the reason.
TEST(CSharpExtractTest, WrittenVariablesGoByRefOrAreWithheld) {
  struct Case {
    std::string_view name;
    std::string_view signature;
    std::string_view before;
    std::string_view body;
    // The type comes from the declaration: string a gives ref string a, and var a = 5L gives ref
    // long a. Where a is declared as long in one block and as int later, there is no single type
    // to write.
    std::string_view parameter_or_reason; // the helper's parameter, or a part of the detail
    // A flag of its own, because call has a default text here and so is not left empty to mark a
    // withheld row as in the tables above.
    bool offered = true;
    std::string_view after = "";
    // One offered row differs: a is declared without a value and used by nothing but the copy, so
    // it goes by out. The helper then sets it to default(int) first, because with field at 0 the
    // if is skipped and the out parameter would be left unassigned.
    std::string_view call = "ExtractedFromCluster_0123ab(ref a);";
  };
  // A ref argument in C# must hold a value before the call, so a variable that may still be
  // unassigned is withheld, as is an in parameter, which may not be written. Lambdas, local
  // functions and queries cannot use a ref parameter of the method around them, so a copy in which
  // one of these reads a is withheld too.
  const Case cases[] = {
      {"a parameter", "void @(int a)", "", "a += 2;\n        Log(a);", "(ref int a)"},
      {"a ref parameter", "void @(ref int a)", "", "a++;", "(ref int a)"},
      {"a typed local", "void @()", "string a = \"\";\n        ", "a = a + \"!\";",
       "(ref string a)"},
      {"a var local of a suffixed literal", "void @()", "var a = 5L;\n        ", "a *= 3;",
       "(ref long a)"},
      {"a local of a for loop", "void @()", "for (int a = 0; a < 3;)\n        {\n        ", "a++;",
       "(ref int a)", true, "\n        }"},
      {"a var local of a call", "void @()", "var a = Count();\n        ", "a++;",
       "its type is not written", false},
      {"a local declared without a value", "void @()", "int a;\n        a = 1;\n        ", "a++;",
       "may hold no value", false},
      // Nothing outside the copy sees it: the helper sets it first, as `out` must on every path.
      {"a local declared without a value that only the copy uses", "void @()", "int a;\n        ",
       "if (field > 0) { a = 1; Log(a); }",
       "(out int a)\n    {\n        a = default(int);\n        if (field > 0)", true, "",
       "ExtractedFromCluster_0123ab(out a);"},
      {"an out parameter", "void @(out int a)", "", "a = 1;", "may hold no value", false},
      {"an in parameter", "void @(in int a)", "", "a = 1;", "read-only", false},
      {"a pattern variable", "void @(object o)", "if (!(o is int a)) return;\n        ", "a++;",
       "may hold no value", false},
      {"a lambda's parameter", "void @()", "Action<int> f = a =>\n        {\n        ", "a++;",
       "its type is not written", false, "\n        };"},
      {"a local a lambda of the copy reads", "void @()", "int a = 0;\n        ",
       "a++;\n        Run(() => Log(a));", "a lambda, local function or query", false},
      {"a local a query of the copy reads", "void @()", "int a = 0;\n        ",
       "a++;\n        Log(from x in new[] { 1 } where x > a select x);",
       "a lambda, local function or query", false},
      {"a local whose address the copy takes", "unsafe void @()", "int a = 0;\n        ",
       "a++;\n        Log(&a);", "address", false},
      {"a name declared twice with different types", "void @(bool c)",
       "if (c) { long a = 1; Log(a); }\n        int a = 2;\n        ", "a++;",
       "`long` in one place and `int` in another", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source =
        parse_annotated("csharp", copies_in_methods(c.signature, c.body, c.before, c.after));
    const auto sites = sites_of(source);
    ASSERT_EQ(sites.size(), 2u);
    // The same list serves as parameters and as written: a is the one variable passed, and the
    // copies assign it.
    const std::vector<std::string> parameters{"a"};
    const auto rendered = render_csharp_extract(ExtractRenderContext{
        .source = source.text,
        .cluster_id = kCSharpExtractClusterId,
        .parameters = parameters,
        .sites = sites,
        .written = parameters,
    });
    if (!c.offered) {
      ASSERT_FALSE(rendered.has_value()) << rendered->helper_text;
      EXPECT_EQ(rendered.error().reason, "writes_free_name");
      EXPECT_NE(rendered.error().detail.find(c.parameter_or_reason), std::string::npos)
          << rendered.error().detail;
      continue;
    }
    ASSERT_TRUE(rendered.has_value()) << rendered.error().detail;
    EXPECT_EQ(rendered->call_text, c.call);
    EXPECT_NE(rendered->helper_text.find(c.parameter_or_reason), std::string::npos)
        << rendered->helper_text;
  }
}

TEST(CSharpExtractTest, NothingWithoutSites) {
  // Without a site there is no copy to take a body from and no type to put the helper in, so the
  // result holds no value rather than an empty helper.
  const ExtractRenderContext context{"class A { }", kCSharpExtractClusterId, {}, {}};
  EXPECT_FALSE(render_csharp_extract(context).has_value());
}

} // namespace
} // namespace kovrix::core::refactor
