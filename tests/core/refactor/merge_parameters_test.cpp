/*
 * Tests the steps that turn differences between marked copies of code into parameters of one
 * shared helper: refusing statements that jump out of the merged span, typing literals, grouping
 * holes, choosing names and defaults, and lifting free variables. Where source is needed, ⟦ and ⟧
 * mark each copy; parsing gives byte ranges, and these become the statement runs that the checks
 * read. The grouping and renaming tests build their holes or parameters by hand instead. The
 * refusal and free-variable tests at the end share one source with two copies.
 */
#include "core/refactor/merge_parameters.h"

#include "core/refactor/residual_proof.h"
#include "tests/core/refactor/annotated_source.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::AnnotatedSource;
using testing::parse_annotated;

using ParameterTexts = std::vector<std::string>;

// A failed lookup is recorded as a test failure but does not stop the caller, which then gets an
// empty vector. Callers therefore check the size before they take the first site.
std::vector<MergeSite> parameter_sites_of(const AnnotatedSource& src) {
  auto sites = statement_runs(src.root(), src.ranges, *src.language->scope_tables);
  EXPECT_TRUE(sites.has_value()) << "the marked ranges are not statement runs";
  return sites.value_or(std::vector<MergeSite>{});
}

// The first site's refusal by the control-transfer check, statement by statement.
std::optional<std::string> control_transfer_of(const AnnotatedSource& src) {
  // The explicit answer for an empty list keeps `front()` below from being called on it, and it
  // matches no expected refusal, so the case fails with a readable value.
  const auto sites = parameter_sites_of(src);
  if (sites.empty())
    return "no site";
  const auto& statements = sites.front().statements;
  // Each statement is checked against the bounds of the whole run, from the start of the first
  // statement to the end of the last, because what counts as leaving is leaving the run and not
  // the single statement. The first refusal ends the loop, so an earlier statement's exit is the
  // one reported.
  for (const TSNode statement : statements)
    if (auto refusal = check_control_transfer(
            statement, ts_node_start_byte(statements.front()), ts_node_end_byte(statements.back()),
            *src.language->exit_tables, *src.language->scope_tables))
      return refusal;
  return std::nullopt;
}

TEST(MergeParametersTest, ControlTransferAcrossTheSpan) {
  struct Case {
    std::string_view name;
    std::string_view language;
    std::string_view source;
    // The syntax node kind that the refusal must name, or nullopt when control stays within the
    // marked span.
    std::optional<std::string_view> refused_kind;
  };
  // The cases come in pairs that move the target of a jump across the markers. A `break` whose
  // loop lies between them is accepted, while the same `break` with the loop outside is refused. A
  // `return` inside a nested function or lambda ends that function alone, so it stays. For `if
  // (F()) { break; } return;` both statements leave, and the expected kind is the `break`, which
  // comes first.
  const Case cases[] = {
      {"C# return leaves", "csharp", "class A { void M() { ⟦F(); return;⟧ } }", "return_statement"},
      {"C# return inside a lambda stays", "csharp",
       "class A { void M() { ⟦F(() => { return 1; });⟧ } }", std::nullopt},
      {"C# return inside a local function stays", "csharp",
       "class A { void M() { ⟦int L() { return 1; } F(L());⟧ } }", std::nullopt},
      {"C# break out of a loop inside the span", "csharp",
       "class A { void M() { ⟦while (true) { break; }⟧ } }", std::nullopt},
      {"C# break out of a loop around the span", "csharp",
       "class A { void M() { while (true) { ⟦F(); break;⟧ } } }", "break_statement"},
      {"C# break out of a switch inside the span", "csharp",
       "class A { void M(int k) { ⟦switch (k) { case 1: F(); break; }⟧ } }", std::nullopt},
      {"C# continue does not target a switch", "csharp",
       "class A { void M(int k) { while (true) { ⟦switch (k) { case 1: continue; }⟧ } } }",
       "continue_statement"},
      {"C# throw caught inside the span", "csharp",
       "class A { void M() { ⟦try { throw new E(); } catch { }⟧ } }", std::nullopt},
      {"C# throw without a try inside", "csharp", "class A { void M() { ⟦throw new E();⟧ } }",
       "throw_statement"},
      {"C# goto always leaves", "csharp", "class A { void M() { ⟦goto end;⟧ end: F(); } }",
       "goto_statement"},
      {"C# await", "csharp", "class A { async void M() { ⟦await F();⟧ } }", "await_expression"},
      {"C# the first exit in source order is named", "csharp",
       "class A { void M() { while (true) { ⟦if (F()) { break; } return;⟧ } } }",
       "break_statement"},
      {"Rust question mark", "rust", "fn f() { ⟦g()?;⟧ }", "try_expression"},
      {"Rust break out of a loop inside", "rust", "fn f() { ⟦loop { break; }⟧ }", std::nullopt},
      {"Rust continue out of a loop around", "rust", "fn f() { loop { ⟦g(); continue;⟧ } }",
       "continue_expression"},
      {"Rust return inside a closure stays", "rust", "fn f() { ⟦g(|| { return 1; });⟧ }",
       std::nullopt},
      {"Dart return", "dart", "void f() { ⟦g(); return;⟧ }", "return_statement"},
      {"Dart return inside a function expression stays", "dart",
       "void f() { ⟦g(() { return 1; });⟧ }", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated(c.language, c.source);
    const auto refusal = control_transfer_of(src);
    // The whole message is compared, so a refusal for another kind fails the case just as a
    // missing refusal does.
    if (c.refused_kind)
      EXPECT_EQ(refusal, "`" + std::string(*c.refused_kind) +
                             "` transfers control across the merge boundary");
    else
      EXPECT_EQ(refusal, std::nullopt);
  }
}

TEST(MergeParametersTest, LiteralSiteTypes) {
  struct Case {
    std::string_view language;
    std::string_view source; // one marked site holding `literal`
    std::string_view literal;
    // nullopt means the literal gives no type by itself, as with `null` in C#.
    std::optional<std::string_view> type;
  };
  const Case cases[] = {
      {"csharp", "class A { void M() { ⟦F(42);⟧ } }", "42", "int"},
      {"csharp", "class A { void M() { ⟦F(1.5);⟧ } }", "1.5", "double"},
      {"csharp", "class A { void M() { ⟦F(\"s\");⟧ } }", "\"s\"", "string"},
      {"csharp", "class A { void M() { ⟦F(@\"s\");⟧ } }", "@\"s\"", "string"},
      {"csharp", "class A { void M() { ⟦F(false);⟧ } }", "false", "bool"},
      {"csharp", "class A { void M() { ⟦F('c');⟧ } }", "'c'", "char"},
      {"csharp", "class A { void M() { ⟦F(null);⟧ } }", "null", std::nullopt},
      {"rust", "fn f() { ⟦g(true);⟧ }", "true", "bool"},
      // The kind alone does not give these a type: `b"s"` and `b'c'` share it with `"s"` and `'c'`.
      {"rust", "fn f() { ⟦g(42);⟧ }", "42", std::nullopt},
      {"rust", "fn f() { ⟦g(\"s\");⟧ }", "\"s\"", std::nullopt},
      {"rust", "fn f() { ⟦g('c');⟧ }", "'c'", std::nullopt},
      {"dart", "void f() { ⟦g(42);⟧ }", "42", "int"},
      {"dart", "void f() { ⟦g(0x1F);⟧ }", "0x1F", "int"},
      {"dart", "void f() { ⟦g(2.5);⟧ }", "2.5", "double"},
      {"dart", "void f() { ⟦g('s');⟧ }", "'s'", "String"},
      {"dart", "void f() { ⟦g(true);⟧ }", "true", "bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::string(c.literal));
    const auto src = parse_annotated(c.language, c.source);
    const auto sites = parameter_sites_of(src);
    ASSERT_EQ(sites.size(), 1u);
    // The search starts at the marked range so that an equal text earlier in the source cannot be
    // picked up. The offsets have to be those of the literal inside the site, since the type is
    // looked up there.
    const std::uint64_t at = src.text.find(c.literal, src.ranges.front().start_byte);
    // The hole has a single site, so index 0 is its last valid index and index 1 below is already
    // past the end.
    const Hole hole{{HoleSite{std::string(c.literal), at, at + c.literal.size()}}, "__literal__"};
    const auto type = literal_site_type(hole, 0, sites, *src.language->exit_tables);
    EXPECT_EQ(type, c.type ? std::optional<std::string>(*c.type) : std::nullopt);
    // A site the hole does not reach gives no type.
    EXPECT_EQ(literal_site_type(hole, 1, sites, *src.language->exit_tables), std::nullopt);
  }
}

// Builds a hole with one site per text, the position in the list being the site index. All offsets
// are 0, which is enough for `build_parameters`: it gets no source text or syntax tree to look
// them up in.
Hole hole_of(ParameterTexts texts, std::string_view kind = "__literal__") {
  Hole hole;
  hole.kind = std::string(kind);
  for (auto& text : texts)
    hole.sites.push_back(HoleSite{std::move(text), 0, 0});
  return hole;
}

// What one parameter should look like. `covered` holds indexes into the case's list of holes, and
// an empty `default_value` also means that the parameter must be required.
struct ExpectedParameter {
  std::vector<std::size_t> covered;
  std::string name;
  std::string type;
  std::optional<std::string> default_value;
};

TEST(MergeParametersTest, BuildParametersGroupsNamesAndDefaults) {
  using Types = std::vector<std::optional<std::string>>;
  struct Case {
    std::string_view name;
    std::vector<Hole> holes;
    // Runs parallel to `holes`, one entry per hole. An entry without a type keeps its hole from
    // becoming a parameter.
    Types types;
    bool default_arguments;
    std::vector<ExpectedParameter> expected;
  };
  // A spelling needs more than half of the sites: `count, count, total` has 2 of 3 and gives the
  // name, while 10 and 20 have 1 of 2 each and give no default. The number in a fallback name is
  // the parameter's own position, so the second parameter is `arg1` even when the first is called
  // `count`. Defaults are given from the last parameter backwards: with 1, 2, 3 then 5, 5, 6 then
  // 7, 8, 8, the last takes 8, the middle takes 5, and the walk stops at the first.
  const Case cases[] = {
      {"the same substitution at three holes is one parameter, typed by its first hole",
       {hole_of({"1", "2"}), hole_of({"x", "y"}, "__ident__"), hole_of({"1", "2"}),
        hole_of({"1", "2"})},
       {"int", "long", "double", "int"},
       false,
       {{{0, 2, 3}, "arg0", "int", {}}, {{1}, "arg1", "long", {}}}},
      {"the same texts in another order are another parameter",
       {hole_of({"1", "2"}), hole_of({"2", "1"})},
       {"int", "int"},
       false,
       {{{0}, "arg0", "int", {}}, {{1}, "arg1", "int", {}}}},
      {"untyped holes (renamed locals) give no parameter; arg counts parameters",
       {hole_of({"a", "b"}, "__ident__"), hole_of({"1", "2"})},
       {std::nullopt, "int"},
       false,
       {{{1}, "arg0", "int", {}}}},
      {"a majority spelling names the parameter; a tie does not",
       {hole_of({"count", "count", "total"}, "__ident__"), hole_of({"a", "b", "c"}, "__ident__")},
       {"int", "int"},
       false,
       {{{0}, "count", "int", {}}, {{1}, "arg1", "int", {}}}},
      {"a majority name already taken falls back to arg",
       {hole_of({"n", "n", "m"}, "__ident__"), hole_of({"n", "n", "k"}, "__ident__")},
       {"int", "int"},
       false,
       {{{0}, "n", "int", {}}, {{1}, "arg1", "int", {}}}},
      {"texts that are no names fall back to arg",
       {hole_of({"1", "1", "2"}), hole_of({"_ok", "_ok", "x"}, "__ident__"),
        hole_of({"é", "é", "x"}, "__ident__")},
       {"int", "int", "int"},
       false,
       {{{0}, "arg0", "int", {}}, {{1}, "_ok", "int", {}}, {{2}, "arg2", "int", {}}}},
      {"10, 10 and 20 give the default 10",
       {hole_of({"10", "10", "20"})},
       {"int"},
       true,
       {{{0}, "arg0", "int", "10"}}},
      // C# defaults must be constants: `int width = width` does not compile.
      {"variables give no default",
       {hole_of({"width", "width", "height"}, "__ident__")},
       {"int"},
       true,
       {{{0}, "width", "int", {}}}},
      {"10 and 20 give no default",
       {hole_of({"10", "20"})},
       {"int"},
       true,
       {{{0}, "arg0", "int", {}}}},
      {"without default arguments there are none",
       {hole_of({"10", "10", "20"})},
       {"int"},
       false,
       {{{0}, "arg0", "int", {}}}},
      {"only the middle one qualifies: the walk stops at the last",
       {hole_of({"1", "2", "3"}), hole_of({"5", "5", "6"}), hole_of({"7", "8", "9"})},
       {"int", "int", "int"},
       true,
       {{{0}, "arg0", "int", {}}, {{1}, "arg1", "int", {}}, {{2}, "arg2", "int", {}}}},
      {"trailing parameters take defaults until one does not qualify",
       {hole_of({"1", "2", "3"}), hole_of({"5", "5", "6"}), hole_of({"7", "8", "8"})},
       {"int", "int", "int"},
       true,
       {{{0}, "arg0", "int", {}}, {{1}, "arg1", "int", "5"}, {{2}, "arg2", "int", "8"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parameters = build_parameters(c.holes, c.types, c.default_arguments);
    ASSERT_TRUE(parameters.has_value()) << parameters.error();
    // The sizes must agree before the loop indexes both lists with the same counter.
    ASSERT_EQ(parameters->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const HoleParameter& p = (*parameters)[i];
      const ExpectedParameter& e = c.expected[i];
      EXPECT_EQ(p.covered_holes, e.covered);
      EXPECT_EQ(p.name, e.name);
      EXPECT_EQ(p.type_name, e.type);
      EXPECT_EQ(p.default_value, e.default_value);
      EXPECT_EQ(p.is_required, !e.default_value.has_value());
      EXPECT_FALSE(p.is_thunk);
      // Holes are grouped by equal substitutions, so the first covered hole stands for the whole
      // group: its texts, in site order, are the arguments each call site passes.
      EXPECT_EQ(p.per_site_arguments, substitution_of(c.holes[e.covered.front()]));
    }
  }
}

TEST(MergeParametersTest, ArityBudget) {
  std::vector<Hole> holes;
  std::vector<std::optional<std::string>> types;
  for (int i = 0; i < 5; ++i) {
    // The pairs are 0 and 10, 1 and 11, up to 4 and 14. No two are equal, so nothing is grouped
    // and five holes ask for five parameters.
    holes.push_back(hole_of({std::to_string(i), std::to_string(i + 10)}));
    types.emplace_back("int");
  }
  EXPECT_EQ(build_parameters(holes, types, false).error(),
            "5 parameters exceed the arity budget of 4");
  // With one hole fewer the count is exactly 4, which must still be accepted: the budget is an
  // inclusive limit.
  holes.pop_back();
  EXPECT_EQ(build_parameters(holes, types, false)->size(), 4u);
}

TEST(MergeParametersTest, ClashingNamesAreRenamed) {
  // Stands for a parameter that already exists before the hole parameters are named. Its name is
  // taken, so it is the hole parameter that has to give way.
  const auto fixed_parameter = [](std::string name) {
    HelperParameter parameter;
    parameter.name = std::move(name);
    parameter.type_name = "int";
    return parameter;
  };
  struct Case {
    std::string_view name;
    ParameterTexts names;
    std::vector<HelperParameter> fixed;
    ParameterTexts body;
    ParameterTexts expected;
  };
  // In the last case the second `a` clashes with the first. `a_2` is the name of the third
  // parameter and `a_3` is used by the body, so it becomes `a_4`; the third parameter keeps `a_2`.
  // A new name must therefore be checked against parameters that come later in the list as well as
  // those already settled.
  const Case cases[] = {
      {"distinct names stay", {"count", "arg1"}, {}, {"total"}, {"count", "arg1"}},
      {"the later of two equal names moves", {"arg1", "arg1"}, {}, {}, {"arg1", "arg1_2"}},
      {"a name the body uses moves", {"arg0", "total"}, {}, {"arg0", "x"}, {"arg0_2", "total"}},
      {"a free-variable parameter keeps its name",
       {"count"},
       {fixed_parameter("count")},
       {"count"},
       {"count_2"}},
      {"suffixes skip names used anywhere", {"a", "a", "a_2"}, {}, {"a_3"}, {"a", "a_4", "a_2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HoleParameter> parameters;
    for (const auto& name : c.names) {
      parameters.emplace_back();
      parameters.back().name = name;
    }
    // Names are changed in place and the order of the parameters stays as it was, which lets the
    // result be compared with the expected list position by position.
    deconflict_parameter_names(parameters, c.fixed,
                               std::unordered_set<std::string>(c.body.begin(), c.body.end()));
    ParameterTexts names;
    for (const auto& p : parameters)
      names.push_back(p.name);
    EXPECT_EQ(names, c.expected);
  }
}

TEST(MergeParametersTest, IdentifierTextsLeaveOutTheParameterisedHoles) {
  const auto src = parse_annotated("rust", "fn f(v: Vec<i64>) { ⟦let total: i64 = v.len() + 3;⟧ }");
  const auto sites = parameter_sites_of(src);
  ASSERT_EQ(sites.size(), 1u);
  // The first occurrence in the text is the declared name itself, and the hole covers its five
  // bytes. That range is what takes `total` out of the result; `Vec` and `f` are missing because
  // they stand outside the marked statement, and 3 because it is no identifier.
  const std::uint64_t total = src.text.find("total");
  const HoleSite hole{"total", total, total + 5};
  const auto names =
      identifier_texts(sites.front().statements, std::span(&hole, 1), *src.language, src.text);
  // Type and member names count: a parameter named like them would shadow them too.
  EXPECT_EQ(names, (std::unordered_set<std::string>{"i64", "v", "len"}));
}

// Sites, spans and holes of the marked copies, as the planner would have them.
struct Prepared {
  AnnotatedSource src;
  std::vector<MergeSite> sites;
  std::vector<Hole> holes;
};

// Runs the chain from annotated source to holes: parse, find the statement runs, take their byte
// spans, then compare the subtrees at those spans to get the places where the copies differ.
Prepared prepare(std::string_view language, std::string_view annotated) {
  Prepared out{parse_annotated(language, annotated), {}, {}};
  out.sites = parameter_sites_of(out.src);
  // Each span reaches from the first statement's start to the last one's end, so the text between
  // statements belongs to it too.
  std::vector<SiteRange> spans;
  for (const auto& site : out.sites)
    spans.push_back(
        {ts_node_start_byte(site.statements.front()), ts_node_end_byte(site.statements.back())});
  // The subtrees come from a second parse of the same text, while the sites keep their nodes from
  // the first. Both trees describe the same bytes, so the offsets in the holes fit the sites as
  // well.
  const auto tree = out.src.language->parse(out.src.text, 0);
  const auto subtrees = site_subtrees(spans, tree->root());
  EXPECT_TRUE(subtrees.has_value());
  const auto residual = prove_residual(*subtrees, out.src.text, spans);
  EXPECT_TRUE(residual.has_value()) << residual.error();
  // When the proof fails, the holes stay empty; a test that needs them should check their number
  // first.
  if (residual)
    out.holes = residual->holes;
  return out;
}

// The copies differ in two places, `x` against `y` and 3 against 4, which gives one identifier
// hole and one literal hole. `total` is spelled the same in both, so it makes no hole.
constexpr std::string_view kTwoCopies = R"(class A {
    void M(int x) {
        ⟦int total = x * 3;
        F(total);
        F(total + 1);
        F(total + 2);
        F(total + 3);
        F(total + 4);⟧
    }
    void N(int y) {
        ⟦int total = y * 4;
        F(total);
        F(total + 1);
        F(total + 2);
        F(total + 3);
        F(total + 4);⟧
    }
})";

// Refusals that only odd inputs reach: the planner never hands these over.
TEST(MergeParametersTest, RefusalsOfDegenerateInputs) {
  auto prepared = prepare("csharp", kTwoCopies);
  ASSERT_EQ(prepared.holes.size(), 2u);
  const auto& language = *prepared.src.language;
  // Turns either outcome into a string, so that success and each refusal can be compared in the
  // same way.
  const auto refusal_of = [&](std::span<const MergeSite> sites, std::span<const Hole> holes) {
    const auto types = parameterise_holes(sites, prepared.src.text, holes, language,
                                          *language.exit_tables, *language.scope_tables);
    return types ? std::string("accepted") : types.error();
  };
  // The unchanged input has to pass first; otherwise the refusals below could come from something
  // other than the one thing each of them alters.
  EXPECT_EQ(refusal_of(prepared.sites, prepared.holes), "accepted");

  // Works on a copy, so `prepared.sites` keeps both functions for the later checks. One site
  // without an enclosing function is enough for a refusal, even though the other still has one.
  std::vector<MergeSite> without_function = prepared.sites;
  without_function[1].enclosing_function.reset();
  EXPECT_EQ(refusal_of(without_function, prepared.holes),
            "identifier parameters need an enclosing function for type lookup");

  // The two holes without sites differ in kind alone, and each kind is refused with its own
  // message.
  const Hole empty_identifier{{}, "__ident__"};
  EXPECT_EQ(refusal_of(prepared.sites, std::span(&empty_identifier, 1)),
            "identifier hole has no sites");
  const Hole empty_literal{{}, "__literal__"};
  EXPECT_EQ(refusal_of(prepared.sites, std::span(&empty_literal, 1)),
            "a differing literal has no sites");

  const ParameterTexts free_names{"x"};
  const auto free_refusal = [&](const MergeSite& canonical) {
    const auto parameters =
        free_variable_parameters(free_names, {}, canonical, 2, language, prepared.src.text);
    return parameters ? std::string("accepted") : parameters.error();
  };
  EXPECT_EQ(free_refusal(prepared.sites[0]), "accepted");
  // Passes the site whose function was reset above, so the refusal comes from the missing function
  // and not from a failed search for `x`.
  EXPECT_EQ(free_refusal(without_function[1]),
            "free variables need an enclosing function for type lookup");
}

TEST(MergeParametersTest, FreeVariablesBecomeParametersUnlessReplaced) {
  auto prepared = prepare("csharp", kTwoCopies);
  // `x` is a parameter of `M`, while `total` is declared in the copy itself and is listed as
  // replaced, so `x` alone is expected in the result.
  const ParameterTexts free_names{"x", "total"};
  const ParameterTexts replaced{"total"};
  // The 3 is the number of sites, and it alone sets how many arguments are listed: `x` appears
  // three times although the source has two copies. A free variable is passed under its own name
  // at each site.
  const auto parameters = free_variable_parameters(free_names, replaced, prepared.sites[0], 3,
                                                   *prepared.src.language, prepared.src.text);
  ASSERT_TRUE(parameters.has_value()) << parameters.error();
  EXPECT_EQ(*parameters, (std::vector<HelperParameter>{{.name = "x",
                                                        .type_name = "int",
                                                        .is_thunk = false,
                                                        .is_required = true,
                                                        .default_value = std::nullopt,
                                                        .per_site_arguments = {"x", "x", "x"}}}));
  // `y` is declared in `N`, but the lookup starts from the first site, which lies in `M`. No
  // declaration is found there, and the call is refused instead of giving a parameter without a
  // type.
  const ParameterTexts unknown{"y"};
  EXPECT_EQ(free_variable_parameters(unknown, {}, prepared.sites[0], 2, *prepared.src.language,
                                     prepared.src.text)
                .error(),
            "no explicit declared type found for free variable `y`");
}

} // namespace
} // namespace kovrix::core::refactor
