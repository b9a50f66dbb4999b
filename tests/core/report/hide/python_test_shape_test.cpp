/*
 * Runs the hiding rules for Python test code, and two helpers that read constants and subscripts,
 * over tables of small sources. In the rule tables each string is one file, the ⟦ ⟧ marks enclose
 * the copy being judged, and the flag is the answer expected for the whole group of copies. A
 * negative case mostly changes one detail of a group that would otherwise pass, so a failure
 * points at the condition that moved. The helper tests call their function directly, one input at
 * a time.
 */
#include "core/report/hide/python_test_shape.h"

#include "tests/core/report/hide/cluster_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;

using testing::expect_rule_cases;

// Only the first line of the body gets its indentation here. Later lines have to bring their own
// four spaces, as in "assert x == 1\n    assert y == 2", or Python would read them as lying
// outside the function.
std::string test_body(const std::string& body) {
  return "def test_x():\n    " + body + "\n";
}

// Copies may differ in their literals and still pass, but a call inside an assertion, a comment
// between two of them or fully equal texts turn the answer to false. The last case marks four
// spaces on a line of their own, so nothing is left of that copy once it is trimmed.
TEST(PythonTestShapeTest, AssertOnlyTestRule) {
  expect_rule_cases(
      "python", assert_only_test_rule,
      {
          {"plain assertions",
           {test_body("⟦assert x == 1\n    assert y == 2⟧"),
            test_body("⟦assert x == 3\n    assert y == 4⟧")},
           true},
          {"an assertion with a call",
           {test_body("⟦assert f(x) == 1⟧"), test_body("⟦assert x == 3⟧")},
           false},
          {"a comment between assertions",
           {test_body("⟦assert x == 1\n    # note\n    assert y == 2⟧"),
            test_body("⟦assert x == 3\n    # note\n    assert y == 4⟧")},
           false},
          {"identical texts", {test_body("⟦assert x == 1⟧"), test_body("⟦assert x == 1⟧")}, false},
          {"all-whitespace range",
           {"def test_x():\n    assert x == 1\n⟦    ⟧\n", "def test_x():\n    ⟦assert x == 2⟧\n"},
           false},
      });
}

TEST(PythonTestShapeTest, DictAssertTestRule) {
  // Marks the whole module from the import to the last statement, so the rule has to accept
  // whatever stands at the top level and not just the test function. The final newline stays
  // outside the copy.
  const auto module = [](const std::string& test) { return "⟦import pytest\n\n" + test + "⟧\n"; };
  // The accepted shape: a dictionary literal assigned once, then an equality between a two-level
  // subscript and a constant. The failing cases below each depart from it in one place.
  const std::string good_a = "def test_a():\n    d = {'a': {'b': 1}}\n    assert d['a']['b'] == 1";
  const std::string good_b = "def test_b():\n    e = {'a': {'b': 2}}\n    assert e['a']['b'] == 2";
  // Every false case keeps good_b as its second file, so the refusal must come from the first one.
  // A single unfit copy is enough to refuse the group. The payload case shows that a dictionary
  // literal is not required, while one that is assigned must be assigned once and asserted on.
  expect_rule_cases(
      "python", dict_assert_test_rule,
      {
          {"dictionaries asserted on", {module(good_a), module(good_b)}, true},
          {"one subscript level",
           {module("def test_a():\n    d = {'a': 1}\n    assert d['a'] == 1"), module(good_b)},
           false},
          {"operator !=",
           {module("def test_a():\n    d = {'a': {'b': 1}}\n    assert d['a']['b'] != 1"),
            module(good_b)},
           false},
          {"is not None",
           {module("def test_a():\n    d = {'a': {'b': 1}}\n    assert d['a']['b'] is not "
                   "None"),
            module(good_b)},
           false},
          {"right side not a constant",
           {module("def test_a():\n    d = {'a': {'b': 1}}\n    assert d['a']['b'] == x"),
            module(good_b)},
           false},
          {"asserting without any dictionary",
           {module("def test_a():\n    assert payload['a']['b'] == 1"), module(good_b)},
           true},
          {"a dictionary assigned twice",
           {module("def test_a():\n    d = {'a': {'b': 1}}\n    d = {'a': {'b': 2}}\n    "
                   "assert d['a']['b'] == 1"),
            module(good_b)},
           false},
          {"a dictionary never asserted on",
           {module("def test_a():\n    d = {'a': {'b': 1}}\n    f = {'x': 1}\n    "
                   "assert d['a']['b'] == 1"),
            module(good_b)},
           false},
          {"a nested helper function",
           {module("def test_a():\n    def helper():\n        pass\n    "
                   "assert d['a']['b'] == 1"),
            module(good_b)},
           false},
          {"a module-level class",
           {module("class C:\n    pass\n\n" + good_a), module(good_b)},
           false},
          {"simple parametrize decorator",
           {module("@pytest.mark.parametrize('x', [1, 2])\n" + good_a), module(good_b)},
           true},
          {"parametrize with a call argument",
           {module("@pytest.mark.parametrize('x', make_cases())\n" + good_a), module(good_b)},
           false},
      });
}

// String keys are compared as they are written, quotes included: 'a' and "a" count as different
// keys and give true. Differing values under equal keys do not count, and neither do integer keys,
// so {1: 'a'} beside {2: 'a'} gives false.
TEST(PythonTestShapeTest, TestDictKeysRule) {
  expect_rule_cases(
      "python", test_dict_keys_rule,
      {
          {"different keys in two files",
           {test_body("⟦payload = {'a': 1, 'b': 2}⟧"), test_body("⟦payload = {'a': 1, 'c': 2}⟧")},
           true},
          {"quote style makes keys differ",
           {test_body("⟦payload = {'a': 1}⟧"), test_body("⟦payload = {\"a\": 1}⟧")},
           true},
          {"same keys", {test_body("⟦p = {'a': 1}⟧"), test_body("⟦p = {'a': 2}⟧")}, false},
          {"integer keys are ignored",
           {test_body("⟦p = {1: 'a'}⟧"), test_body("⟦p = {2: 'a'}⟧")},
           false},
          {"two dictionaries in one range",
           {test_body("⟦p = {'a': 1}; q = {'b': 1}⟧"), test_body("⟦p = {'c': 1}⟧")},
           false},
          {"not a test function",
           {"def helper():\n    ⟦p = {'a': 1}⟧\n", test_body("⟦p = {'c': 1}⟧")},
           false},
      });
}

TEST(PythonTestShapeTest, FixtureRule) {
  // The decorators stand before the opening mark, so the rule has to look at the lines above the
  // copy. The argument must end with its own newline because the def follows it at once; a second
  // newline there makes the blank-line case.
  const auto fixture = [](const std::string& decorators) {
    return "import pytest\n\n" + decorators + "⟦def client():\n    return make()⟧\n";
  };
  // The decorator may be bare, dotted, called with arguments or stacked above another one, but it
  // must reach the def without a gap and the def must not be indented. One file alone gives false
  // even when its function is a fixture.
  expect_rule_cases(
      "python", fixture_rule,
      {
          {"@pytest.fixture", {fixture("@pytest.fixture\n"), fixture("@fixture\n")}, true},
          {"fixture with arguments",
           {fixture("@pytest.fixture(scope='module')\n"), fixture("@pytest.fixture\n")},
           true},
          {"stacked above another decorator",
           {fixture("@pytest.fixture\n@other.thing\n"), fixture("@pytest.fixture\n")},
           true},
          {"indented fixture method",
           {"class T:\n    @pytest.fixture\n    ⟦def client(self):\n        return 1⟧\n",
            fixture("@pytest.fixture\n")},
           false},
          {"blank line between decorator and def",
           {fixture("@pytest.fixture\n\n"), fixture("@pytest.fixture\n")},
           false},
          {"not a fixture", {fixture("@cache\n"), fixture("@pytest.fixture\n")}, false},
          {"one file only", {fixture("@pytest.fixture\n")}, false},
      });
}

// Both copies have to hold a constant reference and lie in a test function. Color.red in one file,
// or a helper around one copy, refuses the pair although the other copy fits.
TEST(PythonTestShapeTest, EnumConstantTestRule) {
  expect_rule_cases(
      "python", enum_constant_test_rule,
      {
          {"enum member in tests",
           {test_body("⟦assert c == Color.RED⟧"), test_body("⟦assert s == HTTPStatus.NOT_FOUND⟧")},
           true},
          {"lower-case member",
           {test_body("⟦assert c == Color.red⟧"), test_body("⟦assert c == Color.RED⟧")},
           false},
          {"outside a test function",
           {"def helper():\n    ⟦return Color.RED⟧\n", test_body("⟦assert c == Color.RED⟧")},
           false},
      });
}

TEST(HasConstantReferenceTest, Cases) {
  struct Ref {
    const char* text;
    bool expected;
  };
  // The name before the dot must begin with a capital, and the one after it needs a capital letter
  // and no lower-case one: _A passes, __ and Red do not. In aColor.RED the capital C is inside a
  // longer name, so it does not count as a beginning. "f(Color." ends at the dot and checks that
  // reading stops at the end of the text.
  const Ref cases[] = {
      {"Color.RED", true},        {"x = HTTPStatus.NOT_FOUND", true},
      {"Config2.MAX_SIZE", true}, {"Color.red", false},
      {"self.MAX", false},        {"color.RED", false},
      {"Color.Red", false},       {"f(Color.", false},
      {"aColor.RED", false},      {"(Color.RED)", true},
      {"Color._A", true},         {"Color.__", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(has_constant_reference(c.text), c.expected);
  }
}

TEST(PythonTestPredicatesTest, SubscriptChainRoot) {
  struct Root {
    const char* source;
    std::optional<std::string_view> expected;
  };
  // A root is given for two or more constant subscripts on a plain name, whether the constants are
  // strings or integers. One level is too short, a variable index spoils the chain at either
  // position, and a call such as f() is no name to return.
  const Root cases[] = {
      {"d['a']['b']", "d"},        {"d['a']", std::nullopt},        {"d[x]['b']", std::nullopt},
      {"d['a'][x]", std::nullopt}, {"f()['a']['b']", std::nullopt}, {"d[1][2][3]", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    ClusterFixture f("python");
    const auto id = f.file(c.source);
    const auto tree = f.trees.tree_for_file(id);
    // The root's first named child is the expression statement and that node's first named child
    // is the expression itself. The node points into the tree, so tree must stay in scope until
    // the check is done.
    const TSNode expr = ts_node_named_child(ts_node_named_child(root_of(tree), 0), 0);
    EXPECT_EQ(subscript_chain_root(expr, f.source(id)), c.expected);
  }
}

} // namespace
} // namespace kovrix::core::cluster_filters
