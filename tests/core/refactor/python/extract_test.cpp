/*
 * Checks how repeated blocks of Python code become one helper function plus a call at each copy.
 * The sources mark their copies with ⟦ and ⟧, and parse_annotated turns the marks into ranges over
 * the unmarked text. The first test runs plan_extract, which finds the parameters and returned
 * names itself, and compares the whole edited file. The later tests call render_python_extract
 * directly and look at the rendered pieces, or at the reason and detail it gives when it withholds
 * them.
 */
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

// The first six characters, `0123ab`, end every helper name expected below.
constexpr std::string_view kPythonExtractClusterId = "0123ab89cdef4567";

// The copy is unindented in the source, so each of its lines gains four spaces, with `print` going
// from four to eight. The helper lands before the first copy, because a `def` must have run before
// module-level code can call it.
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
  // `total` is a global that importers of the module may read: it comes back.
  const std::string expected = R"(rows = load()
def __extracted_from_cluster_0123ab(sum, rows, print):
    total = sum(rows)
    if total:
        print(total)
    return total


total = __extracted_from_cluster_0123ab(sum, rows, print)
rows = load()
total = __extracted_from_cluster_0123ab(sum, rows, print)
)";
  EXPECT_EQ(with_edits_applied(source.text, (*plan)->edits), expected);
  // Parsing the expected text guards the test itself: an expectation that is not valid Python
  // fails here even if the edits match it.
  const auto reparsed = lang::parse_source("python", source.language->grammar(), expected);
  ASSERT_TRUE(reparsed.has_value());
  EXPECT_FALSE(has_error_node(ts_tree_root_node(reparsed->get())));
}

// The copied lines keep their eight spaces, since Python accepts any consistent indentation deeper
// than the `def`. A range starts at `print`, after the indentation, so the renderer has to put
// back the first line's eight spaces.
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
  // Inside a class body Python rewrites names with two leading underscores, so a call to
  // `__extracted_…` in `Store` would look for `_Store__extracted_…`. The name therefore has one
  // underscore here and two in the tests outside a class.
  EXPECT_EQ(rendered->helper_name, "_extracted_from_cluster_0123ab");
  // The helper has to stand at top level: a `def` between the methods would become an attribute of
  // `Store`, which a bare call does not find.
  EXPECT_EQ(rendered->insert_at, source.text.find("class Store"));
  EXPECT_EQ(rendered->helper_text, "def _extracted_from_cluster_0123ab(print, a, os):\n"
                                   "        print(a)\n"
                                   "        os.sync()\n"
                                   "\n\n");
  EXPECT_EQ(rendered->call_text, "_extracted_from_cluster_0123ab(print, a, os)");
}

TEST(PythonExtractTest, ReturnedLocalsEndTheHelperAndAreAssignedByTheCall) {
  const auto source = parse_annotated("python", R"(def f(items):
    ⟦low = min(items)
    high = max(items)⟧
    return high - low


def g(items):
    ⟦low = min(items)
    high = max(items)⟧
    return low
)");
  const auto sites = sites_of(source);
  const std::vector<std::string> parameters{"min", "items", "max"};
  // This order shows up twice, in `return low, high` and in the targets of the call, and the two
  // must stay in step. `g` reads only `low` after its copy, yet one call text serves both copies.
  const std::vector<std::string> returned{"low", "high"};
  const auto rendered = render_python_extract(ExtractRenderContext{
      source.text, kPythonExtractClusterId, parameters, sites, nullptr, "a.py", returned});
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(rendered->helper_text, "def __extracted_from_cluster_0123ab(min, items, max):\n"
                                   "    low = min(items)\n"
                                   "    high = max(items)\n"
                                   "    return low, high\n"
                                   "\n\n");
  EXPECT_EQ(rendered->call_text, "low, high = __extracted_from_cluster_0123ab(min, items, max)");
}

// The helper's own refusals, each with the reason the log counts.
TEST(PythonExtractTest, LocalsThatCannotComeBackWithholdTheExtract) {
  // A name can be handed back only if the helper is sure to have set it. `x: int` without a value
  // binds nothing; in `with a as x, b as y`, `a` may swallow an error raised while `b` is entered,
  // leaving `y` unset; `except OSError as e` deletes `e` when the clause ends. Under `with m:`,
  // `x` is still 1 after the error in the source, but a helper that raises never reaches its
  // `return`, so the caller's `x` would not be assigned.
  const struct {
    std::string_view name;
    std::string_view annotated;
    std::vector<std::string> parameters;
    std::vector<std::string> returned;
    std::string_view detail;
  } cases[] = {
      {"bound in a branch only",
       "def f(c):\n    ⟦if c:\n        x = 1⟧\n    print(x)\n\n\n"
       "def g(c):\n    ⟦if c:\n        x = 1⟧\n    print(x)\n",
       {"c"},
       {"x"},
       "local `x` is not bound on every path through the copy"},
      {"only annotated",
       "def f():\n    ⟦x: int\n    y = 1⟧\n    print(x, y)\n\n\n"
       "def g():\n    ⟦x: int\n    y = 1⟧\n    print(x, y)\n",
       {},
       {"x", "y"},
       "local `x` is not bound on every path through the copy"},
      {"bound by the second item of a with",
       "def f(a, b):\n    ⟦with a as x, b as y:\n        pass⟧\n    print(x, y)\n\n\n"
       "def g(a, b):\n    ⟦with a as x, b as y:\n        pass⟧\n    print(x, y)\n",
       {"a", "b"},
       {"x", "y"},
       "local `y` is not bound on every path through the copy"},
      {"unbound by an except clause",
       "def f():\n    ⟦e = 1\n    try:\n        pass\n    except OSError as e:\n        pass⟧\n"
       "    print(e)\n\n\n"
       "def g():\n    ⟦e = 1\n    try:\n        pass\n    except OSError as e:\n        pass⟧\n"
       "    print(e)\n",
       {"OSError"},
       {"e"},
       "local `e` is deleted or declared global inside the copy"},
      {"declared global",
       "def f():\n    ⟦global x\n    x = 1⟧\n    print(x)\n\n\n"
       "def g():\n    ⟦global x\n    x = 1⟧\n    print(x)\n",
       {},
       {"x"},
       "local `x` is deleted or declared global inside the copy"},
      {"inside a with that may swallow the exception",
       "def f(m):\n    with m:\n        ⟦x = 1\n        x = int('a')⟧\n    print(x)\n\n\n"
       "def g(m):\n    with m:\n        ⟦x = 1\n        x = int('a')⟧\n    print(x)\n",
       {"int"},
       {"x"},
       "local `x` would stay unset when the copy raises inside `with_statement`"},
      {"a recursive local function handed back",
       "def f(n):\n    ⟦def fact(k):\n        return 1 if k < 2 else k * fact(k - 1)\n"
       "    print(fact(n))⟧\n    print(fact(2))\n\n\n"
       "def g(n):\n    ⟦def fact(k):\n        return 1 if k < 2 else k * fact(k - 1)\n"
       "    print(fact(n))⟧\n    print(fact(3))\n",
       {"print", "n"},
       {"fact"},
       "a function made inside the copy closes over `fact`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("python", c.annotated);
    const auto sites = sites_of(source);
    const auto rendered = render_python_extract(ExtractRenderContext{
        source.text, kPythonExtractClusterId, c.parameters, sites, nullptr, "a.py", c.returned});
    ASSERT_FALSE(rendered.has_value());
    EXPECT_EQ(rendered.error().reason, "escaping_local");
    EXPECT_EQ(rendered.error().detail, c.detail);
  }
}

TEST(PythonExtractTest, NothingWithoutSites) {
  EXPECT_FALSE(
      render_python_extract(ExtractRenderContext{"x = 1\n", kPythonExtractClusterId, {}, {}}));
}

} // namespace
} // namespace kovrix::core::refactor
