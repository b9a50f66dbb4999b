/*
 * Checks where render_rust_extract puts a helper function and what text it gives for the helper
 * and for the call that replaces a copy. parse_annotated turns marked Rust source into plain text
 * with ranges, sites_of makes sites from them, and render_rust hands both to the renderer with a
 * fixed cluster id and the parameter names. The last test calls the renderer directly, because it
 * has to alter the sites before rendering.
 */
#include "core/refactor/rust/extract.h"

#include "tests/core/refactor/extract_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::parse_annotated;
using testing::sites_of;

// The helper's name ends in the first six characters of this id, so `0123ab` shows up in the
// expected texts below.
constexpr std::string_view kRustExtractClusterId = "0123ab89cdef4567";

Offered<RenderedExtract> render_rust(const testing::AnnotatedSource& source,
                                     const std::vector<std::string>& parameters) {
  const auto sites = sites_of(source);
  return render_rust_extract(
      ExtractRenderContext{source.text, kRustExtractClusterId, parameters, sites});
}

TEST(RustExtractTest, HelperGoesAboveTheFunctionsAttributes) {
  const auto source = parse_annotated("rust", R"(mod shop {
    #[inline]
    #[allow(unused)]
    fn add(a: i32, b: i32) {
        ⟦show(a);
        show(b);⟧
        ⟦show(a);
        show(b);⟧
    }
}
)");
  const auto rendered = render_rust(source, {"a", "b"});
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->helper_name, "extracted_from_cluster_0123ab");
  // The offset is the start of the attribute's line, before its four spaces. The helper text
  // therefore brings its own indentation and ends in a blank line, and the attribute's line stays
  // as it was.
  EXPECT_EQ(rendered->insert_at, source.text.find("    #[inline]"));
  EXPECT_EQ(rendered->helper_text, "    fn extracted_from_cluster_0123ab(a: i32, b: i32) {\n"
                                   "        show(a);\n"
                                   "        show(b);\n"
                                   "    }\n"
                                   "\n");
  EXPECT_EQ(rendered->call_text, "extracted_from_cluster_0123ab(a, b);");
}

// A comment directly above a function or between its attributes describes the function; the
// helper goes above it, or that comment would describe the helper.
TEST(RustExtractTest, CommentsAndAttributesAboveTheFunctionStayWithIt) {
  const auto source = parse_annotated("rust", R"(#[inline]
// kept with the attribute below
#[allow(unused)]
fn add(a: i32) {
    ⟦show(a);⟧
    ⟦show(a);⟧
}
)");
  const auto rendered = render_rust(source, {"a"});
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->insert_at, 0u);
}

// In the first case `a + 1` is the function's value, so a semicolon after the call would make the
// body yield `()` instead of `i32`.
TEST(RustExtractTest, ACopyEndingInATailExpressionIsReplacedWithoutSemicolon) {
  const struct {
    std::string_view annotated;
    std::string_view call;
  } cases[] = {
      {"fn f(a: i32) -> i32 {\n    show(a);\n    ⟦show(a);\n    a + 1⟧\n}\n\n"
       "fn g(a: i32) -> i32 {\n    ⟦show(a);\n    a + 1⟧\n}\n",
       "extracted_from_cluster_0123ab(a)"},
      {"fn f(a: i32) {\n    ⟦show(a);⟧\n}\n\nfn g(a: i32) {\n    ⟦show(a);⟧\n}\n",
       "extracted_from_cluster_0123ab(a);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.annotated);
    const auto rendered = render_rust(parse_annotated("rust", c.annotated), {"a"});
    ASSERT_TRUE(rendered.has_value());
    EXPECT_EQ(rendered->call_text, c.call);
  }
}

TEST(RustExtractTest, NothingOutsideAFunction) {
  const auto source =
      parse_annotated("rust", "fn f(a: i32) {\n    ⟦show(a);⟧\n    ⟦show(a);⟧\n}\n");
  auto sites = sites_of(source);
  ASSERT_FALSE(sites.empty());
  const std::vector<std::string> parameters{"a"};
  // The unchanged sites must render first, which shows that the refusals below come from the
  // changed sites alone.
  EXPECT_TRUE(render_rust_extract(
      ExtractRenderContext{source.text, kRustExtractClusterId, parameters, sites}));
  // One site without an enclosing function is enough to refuse, though the other still has its
  // own.
  sites.front().enclosing_function.reset();
  EXPECT_FALSE(render_rust_extract(
      ExtractRenderContext{source.text, kRustExtractClusterId, parameters, sites}));
  EXPECT_FALSE(render_rust_extract(
      ExtractRenderContext{source.text, kRustExtractClusterId, parameters, {}}));
}

} // namespace
} // namespace kovrix::core::refactor
