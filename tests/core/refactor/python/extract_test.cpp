#include "core/refactor/python/extract.h"

#include "core/lang/shared.h"
#include "tests/core/refactor/extract_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::cluster_of_sites;
using testing::has_error_node;
using testing::parse_annotated;
using testing::sites_of;
using testing::with_edits_applied;

constexpr std::string_view kPythonExtractClusterId = "0123ab89cdef4567";

TEST(PythonExtractTest, AModuleLevelCopyIsIndentedOneLevel) {
  const auto source = parse_annotated("python", R"(rows = load()
⟦total = sum(rows)
if total:
    print(total)⟧
rows = load()
⟦total = sum(rows)
if total:
    print(total)⟧
)");
  const auto plan = plan_extract(cluster_of_sites(kPythonExtractClusterId, "a.py", source.ranges),
                                 source.text, *source.language);
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(plan->has_value());
  const std::string expected = R"(rows = load()
def __extracted_from_cluster_0123ab(sum, rows, print):
    total = sum(rows)
    if total:
        print(total)


__extracted_from_cluster_0123ab(sum, rows, print)
rows = load()
__extracted_from_cluster_0123ab(sum, rows, print)
)";
  EXPECT_EQ(with_edits_applied(source.text, (*plan)->edits), expected);
  const auto reparsed = lang::parse_source("python", source.language->grammar(), expected);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_FALSE(has_error_node(ts_tree_root_node(reparsed->get())));
}

TEST(PythonExtractTest, ACopyInAMethodKeepsItsIndentationAndTheHelperGoesAboveTheClass) {
  const auto source = parse_annotated("python", R"(import os


class Store:
    def save(self, a):
        ⟦print(a)
        os.sync()⟧

    def load(self, a):
        ⟦print(a)
        os.sync()⟧
)");
  const auto sites = sites_of(source);
  const std::vector<std::string> parameters{"print", "a", "os"};
  const auto rendered = render_python_extract(
      ExtractRenderContext{source.text, kPythonExtractClusterId, parameters, sites});
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->helper_name, "_extracted_from_cluster_0123ab");
  EXPECT_EQ(rendered->insert_at, source.text.find("class Store"));
  EXPECT_EQ(rendered->helper_text, "def _extracted_from_cluster_0123ab(print, a, os):\n"
                                   "        print(a)\n"
                                   "        os.sync()\n"
                                   "\n\n");
  EXPECT_EQ(rendered->call_text, "_extracted_from_cluster_0123ab(print, a, os)");
}

TEST(PythonExtractTest, NothingWithoutSites) {
  EXPECT_FALSE(
      render_python_extract(ExtractRenderContext{"x = 1\n", kPythonExtractClusterId, {}, {}}));
}

} // namespace
} // namespace kovrix::core::refactor
