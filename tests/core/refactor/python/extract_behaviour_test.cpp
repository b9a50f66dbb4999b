// Python extracts judged by running them: an extract that is offered must print what the
// original printed, and shapes whose helper would behave differently must not be offered.
#include "core/refactor/extract.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/core/refactor/compiler_check.h"
#include "tests/core/refactor/extract_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kovrix::core::refactor {
namespace {

using testing::cluster_of_sites;
using testing::parse_annotated;
using testing::with_edits_applied;

constexpr std::string_view kBehaviourClusterId = "0123ab89cdef4567";

// The planner's result has two layers: the outer one is empty when planning itself failed, the
// inner one when no extract is offered. Both come back as nullopt, but an outer failure also fails
// the test, so a case that expects a refusal cannot pass because of an error.
std::optional<ExtractPlan> extract(const testing::AnnotatedSource& source) {
  auto plan = plan_extract(cluster_of_sites(kBehaviourClusterId, "a.py", source.ranges),
                           source.text, *source.language);
  EXPECT_TRUE(plan.has_value());
  return plan ? *plan : std::nullopt;
}

// Runs the source before and after the plan's edits with python3 (the test is skipped where it
// is missing): both must run without error and print the same.
void expect_same_output(const testing::AnnotatedSource& source, const ExtractPlan& plan) {
  // The skip and the ASSERT below return from this function only, so a caller's loop goes on with
  // its next case.
  const auto python = testing::program_on_path("python3");
  if (!python)
    GTEST_SKIP() << "python3 is not on PATH: the extract was planned, not run";
  std::string before;
  std::string after;
  // An empty string means the script ran without error, and its output lands in the last argument.
  // The original has to run first, since without its output there is nothing to compare the edited
  // source with.
  ASSERT_EQ(testing::python_errors(*python, source.text, before), "");
  const std::string edited = with_edits_applied(source.text, plan.edits);
  EXPECT_EQ(testing::python_errors(*python, edited, after), "") << edited;
  EXPECT_EQ(after, before) << edited;
}

// The copy may or may not bind x, so the helper needs the caller's value as a parameter: f(False)
// must print 10 and g(False) 20, while both calls with True print 1. If x were only a local of the
// helper, the False calls would fail on an unbound name. The expected parameter list is in
// alphabetical order, not in order of first use.
TEST(PythonExtractBehaviourTest, ANameBoundOnOneBranchKeepsTheCallersValue) {
  const auto source = parse_annotated("python", R"(def f(flag):
    x = 10
    ⟦if flag:
        x = 1
    print(x)⟧
    return 0


def g(flag):
    x = 20
    ⟦if flag:
        x = 1
    print(x)⟧
    return 0


f(False)
g(True)
f(True)
g(False)
)");
  const auto plan = extract(source);
  ASSERT_TRUE(plan.has_value());
  // `print` is read like any other name in Python, so it is passed too.
  EXPECT_EQ(plan->parameters, (std::vector<std::string>{"flag", "print", "x"}));
  expect_same_output(source, *plan);
}

// The standard library's `operator` tests compare every function the module defines, bar
// names with two leading underscores, with its `__all__`: the helper must not be one of them.
// Called from a class body, a two-underscore name would be mangled; the helper must still run
// there and stay out of the public names.
TEST(PythonExtractBehaviourTest, TheHelperAddsNoListedModuleFunction) {
  // Any leading underscore keeps a name out of this list, so the method case prints only A at the
  // end.
  constexpr std::string_view public_names =
      "print(sorted(n for n in list(globals()) if not n.startswith('_')))\n";
  // A single leading underscore does not hide a function here, so a module-level helper named that
  // way would be printed beside f and g. Two would hide it, but inside class A such a name, unless
  // it also ends in two, is looked up as _A__name. The two cases therefore put different demands
  // on the helper's name.
  constexpr std::string_view listed_functions =
      "print(sorted(n for n, v in list(globals().items()) if callable(v)\n"
      "             and not isinstance(v, type) and not n.startswith('__')\n"
      "             and v.__module__ == __name__))\n";
  const struct {
    std::string_view name;
    std::string_view annotated;
    std::string_view checks;
  } cases[] = {
      {"copies in functions",
       R"(def f(items):
    ⟦total = sum(items)
    print(total)⟧


def g(items):
    ⟦total = sum(items)
    print(total)⟧


f([1, 2])
g([3])
)",
       listed_functions},
      {"copies in methods",
       R"(class A:
    def f(self, items):
        ⟦total = sum(items)
        print(total)⟧

    def g(self, items):
        ⟦total = sum(items)
        print(total)⟧


A().f([1, 2])
A().g([3])
)",
       public_names},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check is appended after the marked code, so it runs at module level once the calls are
    // done, in the original and in the edited source alike.
    const auto source = parse_annotated("python", std::string(c.annotated) + std::string(c.checks));
    const auto plan = extract(source);
    ASSERT_TRUE(plan.has_value());
    expect_same_output(source, *plan);
  }
}

// Locals the copy binds and the caller reads afterwards come back from the helper, which must
// leave the caller with the values the copy would have left it.
TEST(PythonExtractBehaviourTest, LocalsReadAfterTheCopyAreHandedBack) {
  // One helper serves all copies, so it returns what any of them needs: in the tuple case f reads
  // lo and width afterwards, g reads hi and width, and all three come back. With two copies in one
  // function, f(1) must print 1 and then 2, which fails if the first call does not hand n back.
  // For the global, the assignment in the caller is what carries 5 to the module's count.
  const struct {
    std::string_view name;
    std::string_view annotated;
    // Text expected right before the helper's name in the edited source; the names stand in the
    // order in which the copy first binds them.
    std::string_view call;
  } cases[] = {
      {"one name",
       R"(def f(items):
    ⟦total = sum(items)
    print(total)⟧
    return total * 2


def g(items):
    ⟦total = sum(items)
    print(total)⟧
    return total + 1


print(f([1, 2]), g([3]))
)",
       "total = "},
      {"several names, a tuple target among them",
       R"(def f(items):
    ⟦lo, hi = min(items), max(items)
    width: int = hi - lo
    print(width)⟧
    print(lo, width)


def g(items):
    ⟦lo, hi = min(items), max(items)
    width: int = hi - lo
    print(width)⟧
    return hi, width


f([4, 1, 7])
print(g([2, 9]))
)",
       "lo, hi, width = "},
      {"a parameter rebound by the copy, on every path or on one branch",
       R"(def f(n, flag):
    ⟦n = n * 2
    if flag:
        n = -n
    print(n)⟧
    return n


def g(n, flag):
    ⟦n = n * 2
    if flag:
        n = -n
    print(n)⟧
    return n + 1


print(f(3, True), f(3, False), g(5, True), g(5, False))
)",
       "n = "},
      {"names bound by an import, a def, a class, a with and a chained assignment",
       R"(import io


def f(text):
    ⟦import math as m
    def twice(v):
        return v * 2
    class Box:
        size = 3
    with io.StringIO(text) as stream:
        print(stream.readline())
    a = b = len(text)
    print(a)⟧
    print(m.floor(2.5), twice(b), Box.size, stream.closed)


def g(text):
    ⟦import math as m
    def twice(v):
        return v * 2
    class Box:
        size = 3
    with io.StringIO(text) as stream:
        print(stream.readline())
    a = b = len(text)
    print(a)⟧
    print(m.ceil(2.5), twice(a), Box.size, stream.closed)


f("one\ntwo\n")
g("three\n")
)",
       "m, twice, Box, stream, a, b = "},
      {"a copy in a module body and one in a function",
       R"(items = [3, 4]
⟦total = sum(items)
print(total)⟧
print(total + 1)


def f(items):
    ⟦total = sum(items)
    print(total)⟧
    return total


print(f([5]), total)
)",
       "total = "},
      // Names others see, though the caller's code after the copy does not read them.
      {"a parameter rebound by one copy that a later copy in the same function reads",
       R"(def f(n):
    ⟦print(n)
    n = n + 1⟧
    ⟦print(n)
    n = n + 1⟧
    return 0


f(1)
)",
       "n = "},
      {"a name the caller declares global",
       R"(count = 0


def f():
    global count
    ⟦count = 5
    print(count)⟧


def g():
    global count
    ⟦count = 5
    print(count)⟧


f()
print(count)
count = 1
g()
print(count)
)",
       "count = "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("python", c.annotated);
    const auto plan = extract(source);
    ASSERT_TRUE(plan.has_value());
    const std::string edited = with_edits_applied(source.text, plan->edits);
    // Equal output alone would not show which names are handed back, so the assignment is also
    // looked for in the text. One match is enough, even though the source holds two copies.
    EXPECT_NE(edited.find(std::string(c.call) + plan->helper_name + "("), std::string::npos)
        << edited;
    expect_same_output(source, *plan);
  }
}

// In the first case y has no value yet, so passing it in would fail even for f(True), which
// originally prints 1. In the loop cases an earlier line or the condition reads what the previous
// pass left; a total kept inside the helper would never end the while loop. A private name is
// mangled only within its class, so self.__map would mean another attribute in a module-level
// helper.
TEST(PythonExtractBehaviourTest, ShapesWhoseHelperWouldBehaveDifferentlyAreNotOffered) {
  const struct {
    std::string_view name;
    // Nothing here is run; the sources only have to parse and be refused, so most of them never
    // call their functions.
    std::string_view annotated;
  } cases[] = {
      {"a name bound on one branch with no value before the copy",
       "def f(flag):\n    ⟦if flag:\n        y = 1\n    print(y)⟧\n\n\n"
       "def g(flag):\n    ⟦if flag:\n        y = 1\n    print(y)⟧\n"},
      {"a name the loop reads before the copy in its next pass",
       "def f(items):\n    total = 0\n    for item in items:\n        print(total)\n"
       "        ⟦total = item * 2\n        print(total)⟧\n\n\n"
       "def g(items):\n    total = 0\n    for item in items:\n        print(total)\n"
       "        ⟦total = item * 2\n        print(total)⟧\n"},
      {"a loop condition that reads what the copy binds",
       "def f(n):\n    total = 0\n    while total < n:\n        ⟦total = total + 1\n"
       "        print(total)⟧\n\n\n"
       "def g(n):\n    total = 0\n    while total < n:\n        ⟦total = total + 1\n"
       "        print(total)⟧\n"},
      {"a private name that the class mangles",
       "class A:\n    def f(self):\n        ⟦self.__map = {}\n        print(self.__map)⟧\n\n"
       "    def g(self):\n        ⟦self.__map = {}\n        print(self.__map)⟧\n"},
      // Handed back, these would fail in the helper or leave the caller other values.
      {"a name read after the copy that only one branch binds",
       "def f(flag):\n    y = 0\n    ⟦if flag:\n        y = 1\n    print(flag)⟧\n    print(y)\n\n\n"
       "def g(flag):\n    y = 0\n    ⟦if flag:\n        y = 1\n    print(flag)⟧\n    print(y)\n"},
      {"a name read after the copy that a loop body binds",
       "def f(items):\n    last = None\n    ⟦for item in items:\n        last = item\n"
       "    print(items)⟧\n    print(last, item)\n\n\n"
       "def g(items):\n    last = None\n    ⟦for item in items:\n        last = item\n"
       "    print(items)⟧\n    print(last, item)\n"},
      {"a name read after the copy that a with body binds",
       "def f(lock):\n    ⟦with lock:\n        value = 1\n    print(lock)⟧\n    print(value)\n\n\n"
       "def g(lock):\n    ⟦with lock:\n        value = 1\n    print(lock)⟧\n    print(value)\n"},
      {"a name the copy deletes after binding it",
       "def f():\n    ⟦x = 1\n    print(x)\n    del x⟧\n    x = 2\n    print(x)\n\n\n"
       "def g():\n    ⟦x = 1\n    print(x)\n    del x⟧\n    x = 2\n    print(x)\n"},
      {"a copy inside a try whose handler reads what it bound before raising",
       "def f(d):\n    try:\n        ⟦value = 1\n        value = d['k']⟧\n    except KeyError:\n"
       "        pass\n    print(value)\n\n\n"
       "def g(d):\n    try:\n        ⟦value = 1\n        value = d['k']⟧\n    except KeyError:\n"
       "        pass\n    print(value)\n"},
      {"a function made in the copy closing over a name the caller rebinds",
       "def f():\n    ⟦scale = 2\n    times = lambda v: v * scale⟧\n    scale = 3\n"
       "    print(times(1))\n\n\n"
       "def g():\n    ⟦scale = 2\n    times = lambda v: v * scale⟧\n    scale = 3\n"
       "    print(times(1))\n"},
      {"a module body copy that defines a function, whose qualified name would change",
       "⟦def twice(v):\n    return v * 2\nprint(twice(1))⟧\nprint(twice.__qualname__)\n"
       "⟦def twice(v):\n    return v * 2\nprint(twice(1))⟧\n"},
      {"a module body copy whose loop leaves its variable bound",
       "⟦for i in range(2):\n    print(i)⟧\nprint(i)\n"
       "⟦for i in range(2):\n    print(i)⟧\n"},
  };
  // The later cases break on handing back. With flag false or an empty list, the helper would
  // return a name it never bound. If d lacks 'k', the original keeps value 1, but a helper that
  // raises returns nothing. The lambda reads scale when called, so the original prints 3, while
  // one made in a helper would still see 2. A function defined inside a helper also gets the
  // helper's name in its __qualname__.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("python", c.annotated);
    // Both copies must have been found, or a refusal could come from a badly marked source and not
    // from the shape under test.
    ASSERT_EQ(source.ranges.size(), 2u);
    EXPECT_FALSE(extract(source).has_value());
  }
}

// Dunder names are not mangled, and copies outside classes are unaffected by the rule.
TEST(PythonExtractBehaviourTest, DunderNamesInAClassAreNoPrivateNames) {
  // Counterpart of the self.__map case above: __class__ also ends in two underscores, so Python
  // leaves it alone and it means the same in a helper outside the class. Only the offer is
  // checked, not the output.
  const auto source =
      parse_annotated("python", "class A:\n    def f(self):\n        ⟦print(self.__class__)⟧\n\n"
                                "    def g(self):\n        ⟦print(self.__class__)⟧\n");
  EXPECT_TRUE(extract(source).has_value());
}

} // namespace
} // namespace kovrix::core::refactor
