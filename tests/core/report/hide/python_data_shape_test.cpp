/*
 * Tests the rules that recognise Python code made of data and declarations: constructor keywords,
 * mapped columns, string enums, models with optional fields, runs of functions and module
 * constants. Each rule has a table where accepted clusters stand beside near misses, and
 * expect_rule_cases judges the files of a case as one cluster. The literal check behind constant
 * tables is also tested alone, on the right side of single assignments.
 */
#include "core/report/hide/python_data_shape.h"

#include "tests/core/report/hide/cluster_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;

using testing::expect_rule_cases;

TEST(PythonDataShapeTest, ConstructorKeywordsRule) {
  // The keyword sets {name, age} and {name} differ, so the first case passes; with equal sets the
  // values 'a' and 'b' make no difference. The last case has the same two sets but in one file, so
  // the copies must come from different files. A nested Address(...) puts a second capitalised
  // callee into the range, which also gives false.
  expect_rule_cases(
      "python", constructor_keywords_rule,
      {
          {"different keyword sets in two files",
           {"⟦u = User(name='a', age=1)⟧\n", "⟦u = User(name='b')⟧\n"},
           true},
          {"same keyword sets", {"⟦User(name='a')⟧\n", "⟦User(name='b')⟧\n"}, false},
          {"lower-case callee", {"⟦user(name='a', age=1)⟧\n", "⟦user(name='b')⟧\n"}, false},
          {"positional argument", {"⟦User(1, name='a')⟧\n", "⟦User(name='b')⟧\n"}, false},
          {"two upper-case callees",
           {"⟦User(name=Address(city='x'))⟧\n", "⟦User(name='b')⟧\n"},
           false},
          {"one file", {"⟦User(name='a', age=1)⟧\n⟦User(name='b')⟧\n"}, false},
      });
}

TEST(PythonDataShapeTest, MappedColumnRule) {
  // Only the first line of body gets its indent here, so the cases with several lines carry four
  // spaces after each line break.
  const auto model = [](const std::string& body) { return "class M(Base):\n    " + body + "\n"; };
  // Either part is enough. In the second case ForeignKey('t.id') is a second call, which rules out
  // part A, and both copies name their column id, which rules out part B. Part B passes when the
  // names differ, as with a, b against a, but a plain string assignment such as __tablename__ in
  // the range makes it fail even then.
  expect_rule_cases(
      "python", mapped_column_rule,
      {
          {"part A: one mapped_column call each",
           {model("active = ⟦mapped_column(default=True)⟧"),
            model("active = ⟦mapped_column(default=False)⟧")},
           true},
          {"part A fails on two calls, part B on equal names",
           {model("⟦id = mapped_column(Integer, ForeignKey('t.id'))⟧"),
            model("⟦id = mapped_column(Integer)⟧")},
           false},
          {"part B: differing column names",
           {model("⟦a = mapped_column()\n    b = mapped_column()⟧"),
            model("⟦a = mapped_column()⟧")},
           true},
          {"part B: a plain string assignment in the range",
           {model("⟦__tablename__ = 'm'\n    a = mapped_column()\n    b = mapped_column()⟧"),
            model("⟦a = mapped_column()⟧")},
           false},
          {"part B: annotated columns count",
           {model("⟦id: Mapped[int] = mapped_column()\n    n: Mapped[str] = mapped_column()⟧"),
            model("⟦id: Mapped[int] = mapped_column()⟧")},
           true},
      });
}

TEST(PythonDataShapeTest, StrEnumRule) {
  // A docstring is skipped, but at least one value must remain beside it. In each failing case the
  // second copy is a valid enum, so one unsuitable copy is enough to fail the whole cluster.
  expect_rule_cases(
      "python", str_enum_rule,
      {
          {"StrEnum and str, Enum",
           {"⟦class Color(StrEnum):\n    RED = 'red'\n⟧",
            "⟦class Color(str, Enum):\n    \"\"\"Colours.\"\"\"\n    RED = 'red'\n⟧"},
           true},
          {"plain Enum",
           {"⟦class Color(Enum):\n    RED = 'red'\n⟧", "⟦class C(StrEnum):\n    A = 'a'\n⟧"},
           false},
          {"a method in the body",
           {"⟦class Color(StrEnum):\n    RED = 'red'\n    def f(self):\n        pass\n⟧",
            "⟦class C(StrEnum):\n    A = 'a'\n⟧"},
           false},
          {"only a docstring",
           {"⟦class Color(StrEnum):\n    \"\"\"Doc.\"\"\"\n⟧",
            "⟦class C(StrEnum):\n    A = 'a'\n⟧"},
           false},
      });
}

TEST(PythonDataShapeTest, OptionalFieldModelRule) {
  const auto model = [](const std::string& field) {
    return "⟦class M(BaseModel):\n    " + field + "\n⟧";
  };
  // This copy passes the rule, so in the cases that pair it with another model a false answer is
  // due to the other one.
  const std::string good = model("x: Optional[int] = None");
  // None may stand on either side of the union. Qualified spellings do not match: both
  // typing.Optional and pydantic.BaseModel give false. A range that covers only the field still
  // passes, because the rule looks at the class around it.
  expect_rule_cases("python", optional_field_model_rule,
                    {
                        {"Optional and unions with None",
                         {good, model("x: int | None = None"), model("x: None | int = None")},
                         true},
                        {"typing.Optional", {model("x: typing.Optional[int] = None"), good}, false},
                        {"default other than None", {model("x: Optional[int] = 0"), good}, false},
                        {"attribute base class",
                         {"⟦class M(pydantic.BaseModel):\n    x: Optional[int] = None\n⟧", good},
                         false},
                        {"range inside the class body",
                         {"class M(BaseModel):\n    ⟦x: Optional[int] = None⟧\n", good},
                         true},
                    });
}

TEST(PythonDataShapeTest, DistinctFunctionBodiesRule) {
  // One function per copy is too few, even when the bodies differ. Names are left out of the
  // comparison, so a, b against c, d with the same returns gives false, and so does a list written
  // on one line against the same list spread over four. A decorator does not stop a function from
  // counting.
  expect_rule_cases("python", distinct_function_bodies_rule,
                    {
                        {"two functions per copy, bodies differ",
                         {"⟦def a():\n    return 1\n\ndef b():\n    return 2⟧\n",
                          "⟦@dec\ndef a():\n    return 3\n\ndef b():\n    return 4⟧\n"},
                         true},
                        {"one function per copy",
                         {"⟦def a():\n    return 1⟧\n", "⟦def a():\n    return 3⟧\n"},
                         false},
                        {"bodies differ only in comments and layout",
                         {"⟦def a():\n    return 1\n\ndef b():\n    return [2, 3]\n⟧",
                          "⟦def a():\n  # one\n  return 1  # still one\n\ndef b():\n"
                          "  return [\n      2,\n      3\n  ]⟧\n"},
                         false},
                        {"equal concatenated bodies",
                         {"⟦def a():\n    return 1\n\ndef b():\n    return 2⟧\n",
                          "⟦def c():\n    return 1\n\ndef d():\n    return 2⟧\n"},
                         false},
                    });
}

TEST(PythonDataShapeTest, ModuleDataRule) {
  // A comment between the assignments and an annotation as in F: int = 1 are accepted. A docstring
  // alone binds nothing and gives false, and identical tables do too, so the copies must hold
  // different data.
  expect_rule_cases(
      "python", module_data_rule,
      {
          {"literal tables",
           {"⟦A = 1\nB = (1, 2)\nC = {'k': [-1, 2.5, None]}⟧\n", "⟦A = 2\n# note\nF: int = 1⟧\n"},
           true},
          {"an f-string", {"⟦D = f'{x}'⟧\n", "⟦A = 2⟧\n"}, false},
          {"a call", {"⟦E = compute()⟧\n", "⟦A = 2⟧\n"}, false},
          {"identical tables", {"⟦A = 1\nB = 2⟧\n", "⟦A = 1\nB = 2⟧\n"}, false},
          {"only a docstring", {"⟦'''Doc.'''⟧\n", "⟦A = 2⟧\n"}, false},
      });
}

TEST(PythonLiteralPredicatesTest, IsLiteralValue) {
  struct Lit {
    const char* source;
    bool expected;
  };
  // Literals may nest, as the tuple inside the dictionary shows, and adjacent strings count as one
  // value. Names, unpacking and interpolation fail because their value comes from elsewhere. Of
  // the unary operators shown, the minus sign is accepted and not is refused, although not True is
  // just as constant.
  const Lit cases[] = {
      {"-1", true},       {"(1)", true},       {"{'a': (1, 'b')}", true}, {"'a' 'b'", true},
      {"{1, 2.0}", true}, {"[x]", false},      {"{**d}", false},          {"f'{x}'", false},
      {"(1, 2)", true},   {"not True", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    ClusterFixture f("python");
    const auto id = f.file(std::string("X = ") + c.source);
    // A TSNode points into its tree without owning it, so the tree is held in a variable until the
    // check is done.
    const auto tree = f.trees.tree_for_file(id);
    // Goes from the module to the expression statement and on to the assignment.
    const TSNode assignment = ts_node_named_child(ts_node_named_child(root_of(tree), 0), 0);
    EXPECT_EQ(is_literal_value(*field_child(assignment, "right")), c.expected);
  }
}

} // namespace
} // namespace kovrix::core::cluster_filters
