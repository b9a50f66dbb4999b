/*
 * Checks how marked statement runs and ready-made parameters become a helper's text, the offset
 * where it goes and one call per site, and how those become a workspace edit. The language tests
 * parse a source, get its sites from the marked ranges and pass both to render_merge with
 * parameters written by hand, so no planning takes place. The first site given is the canonical
 * copy, which decides the helper's place and form. The tests of body rendering and edit assembly
 * parse nothing and work on byte spans counted by hand.
 */
#include "core/refactor/merge_render.h"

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

// Rendered helper names end in 012345, the first six characters of this id, so a change to its
// start means changing the names the tests expect.
constexpr std::string_view kRenderClusterId = "0123456789abcdef";

// The language must have scope tables, since the pointer is read unchecked. If the ranges are no
// statement runs, the failure is recorded and an empty list returned, and the caller's own
// assertions then fail on it.
std::vector<MergeSite> render_sites_of(const AnnotatedSource& src) {
  auto sites = statement_runs(src.root(), src.ranges, *src.language->scope_tables);
  EXPECT_TRUE(sites.has_value()) << "the marked ranges are not statement runs";
  return sites.value_or(std::vector<MergeSite>{});
}

HelperParameter parameter(std::string name, std::string type, std::vector<std::string> arguments,
                          std::optional<std::string> default_value = std::nullopt) {
  return HelperParameter{.name = std::move(name),
                         .type_name = std::move(type),
                         .is_thunk = false,
                         .is_required = !default_value,
                         .default_value = std::move(default_value),
                         .per_site_arguments = std::move(arguments)};
}

// The body is taken as given and not matched with the sources or the parameters, so the default
// works even for a test that passes no parameters. Only Rust gets scope facts; the other languages
// get an empty list.
std::optional<RenderedHelper> render(const AnnotatedSource& src,
                                     const std::vector<HelperParameter>& parameters,
                                     std::string_view body = "F(a);") {
  const auto sites = render_sites_of(src);
  const auto facts = src.language->id == lang::LanguageId::Rust ? rust_scope_facts(sites, src.text)
                                                                : std::vector<RustScopeFacts>();
  const MergeRenderContext context{src.text, kRenderClusterId, body, parameters, sites, facts};
  return render_merge(src.language->id, context);
}

TEST(MergeRenderTest, CSharpHelperIsTheTypesFirstMember) {
  const auto src = parse_annotated("csharp", "namespace N {\n"
                                             "    class A {\n"
                                             "        static void M() {\n"
                                             "            ⟦F(1);⟧\n"
                                             "        }\n"
                                             "        void P() {\n"
                                             "            ⟦F(2);⟧\n"
                                             "        }\n"
                                             "    }\n"
                                             "}\n");
  // Neither method declares count: names, types and arguments are written as they are given,
  // without a lookup in the source.
  const std::vector<HelperParameter> parameters{parameter("count", "int", {"count", "count"}),
                                                parameter("a", "int", {"1", "2"})};
  const auto helper = render(src, parameters, "F(a);\n            G(a);");
  ASSERT_TRUE(helper.has_value());
  EXPECT_EQ(helper->helper_name, "MergedFromCluster_012345");
  // Only the body's first line is indented; the second keeps the file's indentation. The
  // canonical copy's method is static, so the helper is too.
  EXPECT_EQ(helper->helper_text, "\n"
                                 "        private static void MergedFromCluster_012345(int count, "
                                 "int a)\n"
                                 "        {\n"
                                 "            F(a);\n"
                                 "            G(a);\n"
                                 "        }\n");
  // The search finds the class's opening brace, and adding 1 steps just past it. The helper's text
  // therefore starts with the newline that ends the brace's line, and its last newline together
  // with the one already in the file leaves a blank line before M.
  EXPECT_EQ(helper->insert_at, src.text.find("{\n        static void M") + 1);
  EXPECT_EQ(helper->call_texts, (std::vector<std::string>{"MergedFromCluster_012345(count, 1);",
                                                          "MergedFromCluster_012345(count, 2);"}));
}

TEST(MergeRenderTest, CSharpCallsLeaveOutTrailingDefaults) {
  const auto src = parse_annotated("csharp", "class A { void M() { ⟦F(1);⟧ ⟦F(2);⟧ ⟦F(3);⟧ } }");
  struct Case {
    std::string_view name;
    std::vector<HelperParameter> parameters;
    std::string_view parameter_list;
    std::vector<std::string> calls;
  };
  // Arguments are positional, so only a run of defaults at the end can be dropped. In the second
  // case the first site has 10 and 4: 4 is not b's default 3, so the walk from the end stops at
  // once and 10 is passed although it equals a's default. The second site, 10 and 3, drops both,
  // and the third, 4 and 3, drops only the 3.
  const Case cases[] = {
      {"a default equal to the argument is left out; another is passed",
       {parameter("a", "int", {"1", "2", "3"}), parameter("b", "int", {"10", "20", "10"}, "10")},
       "int a, int b = 10",
       {"X(1);", "X(2, 20);", "X(3);"}},
      {"the walk stops at the first argument that is not its default",
       {parameter("a", "int", {"10", "10", "4"}, "10"),
        parameter("b", "int", {"4", "3", "3"}, "3")},
       "int a = 10, int b = 3",
       {"X(10, 4);", "X();", "X(4);"}},
      {"no parameters", {}, "", {"X();", "X();", "X();"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto helper = render(src, c.parameters);
    ASSERT_TRUE(helper.has_value());
    std::vector<std::string> calls;
    // The expected calls write X for the helper's name, so the name is cut off by its length and
    // the argument list kept.
    for (const auto& call : helper->call_texts)
      calls.push_back("X" + call.substr(helper->helper_name.size()));
    EXPECT_EQ(calls, c.calls);
    EXPECT_NE(helper->helper_text.find("(" + std::string(c.parameter_list) + ")\n"),
              std::string::npos)
        << helper->helper_text;
  }
}

TEST(MergeRenderTest, RustHelperGoesAboveTheFunctionAndItsAttributes) {
  struct Case {
    std::string_view name;
    std::string_view source;
    std::string_view insert_before; // the text the helper lands in front of
    std::string_view indent;
    std::string_view call_prefix = "";
  };
  // Going up from the function, the insertion point passes attributes, doc comments and comments
  // that touch them, and a blank line ends the walk. Landing between an attribute and its function
  // would hand the attribute to the helper.
  const Case cases[] = {
      {"a plain function", "fn f() {\n    ⟦g(1);⟧\n    ⟦g(2);⟧\n}\n", "fn f", ""},
      {"above two attributes", "#[inline]\n#[allow(dead_code)]\nfn f() {\n    ⟦g(1);⟧ ⟦g(2);⟧\n}\n",
       "#[inline]", ""},
      // The doc comment would otherwise document the helper.
      {"above the doc comment over the attributes",
       "/// Docs.\n#[inline]\nfn f() {\n    ⟦g(1);⟧ ⟦g(2);⟧\n}\n", "/// Docs.", ""},
      {"above a comment between attributes",
       "#[inline]\n// note\n#[cold]\nfn f() {\n    ⟦g(1);⟧ ⟦g(2);⟧\n}\n", "#[inline]", ""},
      {"not above a comment a blank line away",
       "// about the file\n\nfn f() {\n    ⟦g(1);⟧ ⟦g(2);⟧\n}\n", "fn f", ""},
      {"a method in an impl gets an associated function called through Self",
       "impl S {\n    fn f(&self) {\n        ⟦g(1);⟧ ⟦g(2);⟧\n    }\n}\n", "    fn f", "    ",
       "Self::"},
  };
  // Arguments are source text pasted as it stands, which is why x and y come out in the calls
  // without quotes despite the string type.
  const std::vector<HelperParameter> parameters{parameter("a", "i64", {"1", "2"}),
                                                parameter("b", "&'static str", {"x", "y"})};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated("rust", c.source);
    const auto helper = render(src, parameters, "g(a);");
    ASSERT_TRUE(helper.has_value());
    EXPECT_EQ(helper->helper_name, "merged_from_cluster_012345");
    // For the method, the searched text includes the four spaces before fn, so the offset is the
    // start of the line and the method keeps its own indentation.
    EXPECT_EQ(helper->insert_at, src.text.find(c.insert_before));
    const std::string indent(c.indent);
    EXPECT_EQ(helper->helper_text, indent +
                                       "fn merged_from_cluster_012345(a: i64, b: &'static str) "
                                       "{\n" +
                                       indent + "    g(a);\n" + indent + "}\n\n");
    const std::string called = std::string(c.call_prefix) + "merged_from_cluster_012345";
    EXPECT_EQ(helper->call_texts,
              (std::vector<std::string>{called + "(1, x);", called + "(2, y);"}));
  }
}

TEST(MergeRenderTest, RustRefusesATailExpression) {
  // The three sites are g(1); alone, then g(2); with the tail value 3, and, in h, g(1); with the
  // tail value 3. The rendered function declares no return type, so a body that ends in a value
  // could not be its body.
  const auto src = parse_annotated("rust", "fn f() -> i64 { ⟦g(1);⟧ ⟦g(2); 3⟧ }\n"
                                           "fn h() -> i64 { ⟦g(1); 3⟧ }\n");
  auto sites = render_sites_of(src);
  ASSERT_EQ(sites.size(), 3u);
  const std::vector<HelperParameter> none;
  // The order of the chosen sites matters, as the first is the canonical copy. Facts are computed
  // anew for each choice so that they match the sites passed.
  const auto rendered = [&](std::vector<MergeSite> chosen) {
    const auto facts = rust_scope_facts(chosen, src.text);
    const MergeRenderContext context{src.text, kRenderClusterId, "g(1);", none, chosen, facts};
    return render_merge(lang::LanguageId::Rust, context).has_value();
  };
  // Only the canonical copy's last statement is looked at.
  EXPECT_TRUE(rendered({sites[0], sites[1]}));
  EXPECT_FALSE(rendered({sites[2], sites[0]}));
  EXPECT_FALSE(rendered({}));
}

TEST(MergeRenderTest, DartHelperGoesOnTheLineAboveTheMethod) {
  const auto src = parse_annotated("dart", "class A {\n"
                                           "  void m() {\n"
                                           "    ⟦g(1);⟧\n"
                                           "    ⟦g(2);⟧\n"
                                           "  }\n"
                                           "}\n");
  const std::vector<HelperParameter> parameters{parameter("arg0", "int", {"1", "2"})};
  const auto helper = render(src, parameters, "g(arg0);");
  ASSERT_TRUE(helper.has_value());
  EXPECT_EQ(helper->helper_name, "mergedFromCluster_012345");
  EXPECT_EQ(helper->insert_at, src.text.find("  void m"));
  EXPECT_EQ(helper->helper_text, "  void mergedFromCluster_012345(int arg0) {\n"
                                 "    g(arg0);\n"
                                 "  }\n\n");
  EXPECT_EQ(helper->call_texts, (std::vector<std::string>{"mergedFromCluster_012345(1);",
                                                          "mergedFromCluster_012345(2);"}));
}

// A method's doc comment and annotations stay with it; the helper goes above them, also when
// the signature runs over several lines and the body starts on a later one.
TEST(MergeRenderTest, DartHelperGoesAboveTheMethodsDocsAndAnnotations) {
  const auto src = parse_annotated("dart", "class A {\n"
                                           "  /// Does it.\n"
                                           "  @override\n"
                                           "  void m(\n"
                                           "    int a,\n"
                                           "  ) {\n"
                                           "    ⟦g(1);⟧\n"
                                           "    ⟦g(2);⟧\n"
                                           "  }\n"
                                           "}\n");
  const std::vector<HelperParameter> parameters{parameter("arg0", "int", {"1", "2"})};
  const auto helper = render(src, parameters, "g(arg0);");
  ASSERT_TRUE(helper.has_value());
  EXPECT_EQ(helper->insert_at, src.text.find("  /// Does it."));
  // These seven characters are the member's two spaces and the word void with its space: the
  // indentation comes from the line where the signature starts, not from the parameter line inside
  // it, which has four.
  EXPECT_EQ(helper->helper_text.substr(0, 7), "  void ");
}

TEST(MergeRenderTest, OtherLanguagesRenderNothing) {
  // With no site there is no canonical copy to take a place or form from, so a renderer has to
  // test for that before it reads the first site.
  const MergeRenderContext empty{"", kRenderClusterId, "", {}, {}, {}};
  for (const lang::LanguageId id :
       {lang::LanguageId::Python, lang::LanguageId::JavaScript, lang::LanguageId::TypeScript,
        lang::LanguageId::Tsx, lang::LanguageId::Php, lang::LanguageId::FSharp,
        lang::LanguageId::Go, lang::LanguageId::Unknown, lang::LanguageId::CSharp,
        lang::LanguageId::Rust, lang::LanguageId::Dart}) {
    SCOPED_TRACE(static_cast<int>(id));
    // No sites: even the three renderers decline.
    EXPECT_EQ(render_merge(id, empty), std::nullopt);
  }
}

TEST(MergeRenderTest, SiteArgumentsAndCallStatements) {
  // The lists are of unequal length on purpose: site 1 lies past the end of b's list, and site 2
  // past the ends of b's and c's, so the last call passes only the 3.
  const std::vector<HelperParameter> parameters{parameter("a", "int", {"1", "2", "3"}),
                                                parameter("b", "int", {"x"}),
                                                parameter("c", "int", {"p", "q"})};
  EXPECT_EQ(site_arguments(parameters, 0), (std::vector<std::string>{"1", "x", "p"}));
  // A parameter without an argument for the site is left out.
  EXPECT_EQ(site_arguments(parameters, 1), (std::vector<std::string>{"2", "q"}));
  EXPECT_EQ(render_call_statement(parameters, "h", 2), "h(3);");
  EXPECT_EQ(render_call_statement({}, "h", 0), "h();");
}

TEST(MergeRenderTest, HelperBodyRenamesTheParameterisedHoles) {
  //                             0123456789012345678901234
  const std::string source = "xx f(a, 1); g(b, 1); yy";
  const SiteRange canonical{3, 20};
  // The first entry of a hole is the canonical copy's leaf with its byte range in the source, end
  // excluded. The second belongs to the other copy, and its zero offsets have no effect on the
  // result.
  const std::vector<Hole> holes{
      {{{"a", 5, 6}, {"c", 0, 0}}, "__ident__"},
      {{{"1", 8, 9}, {"2", 0, 0}}, "__literal__"},
      {{{"b", 14, 15}, {"d", 0, 0}}, "__ident__"}, // a renamed local: no parameter
      {{{"1", 17, 18}, {"2", 0, 0}}, "__literal__"},
  };
  const auto hole_parameter = [](std::string name, std::vector<std::size_t> covered) {
    HoleParameter p;
    p.name = std::move(name);
    p.covered_holes = std::move(covered);
    return p;
  };
  // Covered holes are indexes into the list above, so arg1 replaces the 1 at byte 8 and the 1 at
  // byte 17, while b at byte 14 is covered by none and stays. Offsets refer to the source, so the
  // longer name put in for a must not shift the later replacements.
  const std::vector<HoleParameter> parameters{hole_parameter("value", {0}),
                                              hole_parameter("arg1", {1, 3})};
  EXPECT_EQ(render_helper_body(source, canonical, holes, parameters),
            "f(value, arg1); g(b, arg1);");
  EXPECT_EQ(render_helper_body(source, canonical, holes, {}), "f(a, 1); g(b, 1);");

  struct Failure {
    std::string_view name;
    std::string source;
    std::optional<SiteRange> span;
    std::vector<HoleParameter> parameters;
  };
  // Each row spoils one input of the call that works above. The invalid byte takes the place of
  // the 1, so the span still fits, and that row has no parameters, so the encoding alone decides.
  // In the last row the span starts at 6, but the first parameter's hole starts at 5.
  const Failure failures[] = {
      {"no span", source, std::nullopt, parameters},
      {"a reversed span", source, SiteRange{9, 3}, parameters},
      {"a span past the source", source, SiteRange{3, 99}, parameters},
      {"a span that is not UTF-8", "xx f(a, \xFF); g(b, 1); yy", canonical, {}},
      {"a hole index past the holes", source, canonical, {hole_parameter("p", {9})}},
      {"a hole before the span", source, SiteRange{6, 20}, parameters},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(render_helper_body(f.source, f.span, holes, f.parameters), std::nullopt);
  }
}

TEST(MergeRenderTest, AssembledEditsRunFromTheEnd) {
  const std::string source = "fn f() {\n    g(1);\n    g(2);\n}\n";
  // The first line takes 9 bytes and the indentation 4, so g(1); covers bytes 13 to 18, end
  // excluded, and g(2); starts ten bytes later.
  const std::vector<SiteRange> spans{{13, 18}, {23, 28}};
  const std::vector<HelperParameter> parameters{parameter("arg0", "i64", {"1", "2"})};
  const RenderedHelper rendered{
      "h", "fn h(arg0: i64) {\n    g(arg0);\n}\n\n", {"h(1);", "h(2);"}, 0};
  const MergePlan plan = assemble_merge_edit(kRenderClusterId, "rust", "/w/a.rs", source, spans,
                                             parameters, "g(arg0);", rendered);
  EXPECT_EQ(plan.cluster_id, kRenderClusterId);
  EXPECT_EQ(plan.language, "rust");
  EXPECT_TRUE(plan.verdict.is_mechanical());
  EXPECT_EQ(plan.helper_name, "h");
  EXPECT_EQ(plan.helper_body, "g(arg0);");
  EXPECT_EQ(plan.parameters, parameters);
  ASSERT_TRUE(plan.workspace_edit.has_value());
  const auto& edits = (*plan.workspace_edit)["documentChanges"][0]["edits"];
  ASSERT_EQ(edits.size(), 3u);
  // Second site, first site, then the insertion at the top.
  EXPECT_EQ(edits[0]["newText"], "h(2);");
  EXPECT_EQ(edits[0]["range"]["start"]["line"], 2);
  EXPECT_EQ(edits[1]["newText"], "h(1);");
  EXPECT_EQ(edits[1]["range"]["start"]["line"], 1);
  EXPECT_EQ(edits[2]["newText"], rendered.helper_text);
  EXPECT_EQ(edits[2]["range"]["start"], edits[2]["range"]["end"]);
  EXPECT_EQ((*plan.workspace_edit)["changeAnnotations"].begin().key(), "kovrix.merge");

  // More spans than calls: only the pairs are edited.
  const RenderedHelper one_call{"h", "x", {"h(1);"}, 0};
  const MergePlan short_plan = assemble_merge_edit(kRenderClusterId, "rust", "/w/a.rs", source,
                                                   spans, parameters, "", one_call);
  EXPECT_EQ((*short_plan.workspace_edit)["documentChanges"][0]["edits"].size(), 2u);

  // A source that is not UTF-8 keeps the plan mechanical, without an edit.
  const MergePlan no_edit =
      assemble_merge_edit(kRenderClusterId, "rust", "/w/a.rs", source + "\xFF", spans, parameters,
                          "g(arg0);", rendered);
  EXPECT_TRUE(no_edit.verdict.is_mechanical());
  EXPECT_EQ(no_edit.helper_name, "h");
  EXPECT_FALSE(no_edit.workspace_edit.has_value());
}

} // namespace
} // namespace kovrix::core::refactor
