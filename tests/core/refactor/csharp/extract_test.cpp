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
  const std::vector<std::string> parameters{"a", "b"};
  const auto rendered = render_csharp_extract(
      ExtractRenderContext{source.text, kCSharpExtractClusterId, parameters, sites});
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->helper_name, "ExtractedFromCluster_0123ab");
  EXPECT_EQ(rendered->call_text, "ExtractedFromCluster_0123ab(a, b);");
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
  const struct {
    std::string_view body;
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
    const std::string_view signature = helper.substr(1, helper.find('\n', 1) - 1);
    EXPECT_TRUE(signature.starts_with("    private ")) << signature;
    EXPECT_TRUE(signature.ends_with(c.signature_end)) << signature;
  }
}

// A helper that uses nothing of the instance is static, as a static member's copies need; a
// parameter whose declaration says `var` keeps the placeholder type.
TEST(CSharpExtractTest, StaticOnlyForAStaticMemberAndTypedFromTheDeclarations) {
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
  struct Case {
    std::string_view name;
    std::string_view body;
    std::vector<std::string> returned;
    std::string_view call;             // the call text; empty when withheld
    std::string_view helper_or_reason; // a part of the helper, or of the withheld detail
  };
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

// A type the copy's own method parameterises means nothing at the helper's place.
TEST(CSharpExtractTest, ALocalOfTheMethodsTypeParameterIsNotHandedBack) {
  const auto source = parse_annotated("csharp", R"(class Shelf
{
    void First<T>(T[] items)
    {
        ⟦T item = items[0];⟧
        Log(item);
    }

    void Last<T>(T[] items)
    {
        ⟦T item = items[0];⟧
        Log(item);
    }
}
)");
  const auto sites = sites_of(source);
  const std::vector<std::string> parameters{"items"};
  const std::vector<std::string> returned{"item"};
  const auto rendered = render_csharp_extract(ExtractRenderContext{
      .source = source.text,
      .cluster_id = kCSharpExtractClusterId,
      .parameters = parameters,
      .sites = sites,
      .returned = returned,
  });
  ASSERT_FALSE(rendered.has_value()) << rendered->helper_text;
  EXPECT_EQ(rendered.error(),
            (Withheld{"type_parameter",
                      "local `item` is of type `T`, which names a type parameter of the copy's "
                      "method"}));
}

TEST(CSharpExtractTest, NothingWithoutSites) {
  const ExtractRenderContext context{"class A { }", kCSharpExtractClusterId, {}, {}};
  EXPECT_FALSE(render_csharp_extract(context).has_value());
}

} // namespace
} // namespace kovrix::core::refactor
