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

TEST(CSharpExtractTest, NothingWithoutSites) {
  const ExtractRenderContext context{"class A { }", kCSharpExtractClusterId, {}, {}};
  EXPECT_FALSE(render_csharp_extract(context).has_value());
}

} // namespace
} // namespace kovrix::core::refactor
