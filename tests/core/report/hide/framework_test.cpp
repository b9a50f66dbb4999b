/*
 * Tests the filter that recognises declarations and idioms of one language, such as TypeScript
 * property signatures, Dart widget files and Rust match arms. Most case tables go through
 * run_cases, which asks for a verdict from the parsed views and, for languages judged by per-copy
 * facts, asks again from those facts with the trees taken away. Both verdicts must equal the same
 * expected value. For Python the answer is compared with that of python_shape_filter.
 */
#include "core/report/hide/framework.h"

#include "core/report/hide/python_shape.h"
#include "tests/core/report/hide/cluster_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;
using testing::FilterCase;

// Builds a new fixture for each case, so no file or occurrence carries over into the next, and
// judges all occurrences of the case as one cluster.
void run_cases(const std::vector<FilterCase>& cases) {
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ClusterFixture c(t.language);
    for (const auto& f : t.files)
      c.file(f);
    const std::vector<OccurrenceView> views = c.views();
    EXPECT_EQ(framework_filter(t.language, views), t.expected);
    // A language not judged by facts has no second path to compare, so its case ends with the
    // check on the views.
    if (!judged_by_framework_facts(lang::profile_named(t.language).hide.framework))
      continue;
    // The same answer from values worked out copy by copy, judged with no tree in reach.
    std::vector<FrameworkFacts> facts;
    std::vector<OccurrenceView> bare = views;
    for (OccurrenceView& view : bare) {
      // The facts have to be worked out before the tree is cleared, since they are derived from
      // it. Clearing it afterwards makes sure the second verdict cannot fall back on the tree.
      facts.push_back(framework_facts(view));
      view.tree = {};
    }
    // The addresses are taken in a second loop, once facts has its final size. Taken during the
    // first loop they could dangle, because push_back may move the elements.
    std::vector<const FrameworkFacts*> copies;
    for (const FrameworkFacts& f : facts)
      copies.push_back(&f);
    EXPECT_EQ(framework_filter(t.language, bare, copies), t.expected) << "by per-copy values";
  }
}

TEST(FrameworkFilterTest, PropertySignatureRule) {
  // With two members the smallest node around the trimmed range is the enclosing body, whose
  // children can be checked one by one. Identical text in both copies, or one method signature in
  // the run, turns the answer to false.
  run_cases({
      {"two interfaces with different members",
       "typescript",
       {"interface A {\n⟦  x: string;\n  y: number;⟧\n}\n",
        "interface B {\n⟦  name: string;\n  id: number;⟧\n}\n"},
       true},
      {"byte-identical members",
       "typescript",
       {"interface A {⟦ x: string; y: number; ⟧}", "interface B {⟦ x: string; y: number; ⟧}"},
       false},
      {"a method signature among the members",
       "typescript",
       {"interface A {⟦ x: string; f(): void; ⟧}", "interface B {⟦ y: string; g(): void; ⟧}"},
       false},
      {"blank lines around the range are trimmed first",
       "tsx",
       {"type A = {⟦\n\n  x: string;\n  z: string;\n\n⟧};",
        "export interface B {⟦\n  y: number;\n  w: number;\n\n⟧}"},
       true},
      {"one member: the smallest spanning node is the signature itself",
       "typescript",
       {"interface A {⟦ x: string; ⟧}", "interface B {⟦ y: number; ⟧}"},
       false},
      {"javascript has no object types",
       "javascript",
       {"class A {⟦ x = 1; ⟧}", "class B {⟦ y = 2; ⟧}"},
       false},
  });
}

TEST(FrameworkFilterTest, DartRules) {
  // A widget class plus a main that calls runApp. Two byte-identical copies of this file still
  // give true, unlike identical TypeScript members, but one extra import or top-level function in
  // a single copy gives false.
  const std::string widget_a = "class A extends StatelessWidget {\n  Widget build(BuildContext c) "
                               "=> Text('a');\n}\nvoid main() { runApp(A()); }\n";
  run_cases({
      {"static final fields with different values",
       "dart",
       {"class A {\n⟦  static final int a = 1;\n  static final int b = 2;⟧\n}\n",
        "class B {\n⟦  static final int a = 3;\n  static final int b = 4;⟧\n}\n"},
       true},
      {"a method with a body in the run",
       "dart",
       {"class A {\n⟦  static final int a = 1;\n  int f() { return 1; }⟧\n}\n",
        "class B {\n⟦  static final int a = 3;\n  int f() { return 2; }⟧\n}\n"},
       false},
      {"widget files, identical", "dart", {"⟦" + widget_a + "⟧", "⟦" + widget_a + "⟧"}, true},
      {"widget file with an import line",
       "dart",
       {"⟦import 'x.dart';\n" + widget_a + "⟧", "⟦" + widget_a + "⟧"},
       false},
      {"widget file with another top-level function",
       "dart",
       {"⟦" + widget_a + "int helper() { return 1; }\n⟧", "⟦" + widget_a + "⟧"},
       false},
  });
}

TEST(FrameworkFilterTest, RustRules) {
  // Builds a marked impl with four methods; extra goes in before the closing brace, so a case can
  // add a fifth. The type name appears in the header and in the id string, so parser("A", "") and
  // parser("B", "") differ in text, while two calls with the same type give identical impls.
  const auto parser = [](const char* type, const char* extra) {
    return std::string("⟦impl LanguageParser for ") + type + " {\n  fn id(&self) -> &str { \"" +
           type +
           "\" }\n  fn file_extensions(&self) -> &[&str] { &[] }\n  fn grammar(&self) -> G { "
           "g() }\n  fn parse_and_normalize(&self) {}\n" +
           extra + "}⟧\n";
  };
  // Having the right kind of node is not enough for several of these rules; the copies must also
  // differ. One pattern shared between copies, such as K::A, gives false even though K::B and K::D
  // differ. In projection chains the closure has to read from its own parameter: |i| i.name
  // passes, |i| other.name does not. Attributes and doc comments between struct fields do not
  // break a run.
  run_cases({
      {"language parser impls in two files", "rust", {parser("A", ""), parser("B", "")}, true},
      {"a fifth method", "rust", {parser("A", "  fn extra(&self) {}\n"), parser("B", "")}, false},
      {"identical impls", "rust", {parser("A", ""), parser("A", "")}, false},
      {"generic impl gives no information",
       "rust",
       {"⟦impl<T> LanguageParser for A<T> { fn id(&self) {} }⟧",
        "⟦impl<T> LanguageParser for B<T> { fn id(&self) {} }⟧"},
       false},
      {"mod declarations", "rust", {"⟦mod alpha;⟧\n", "⟦mod beta;⟧\n"}, true},
      {"use declarations", "rust", {" ⟦use a::b;⟧ ", "⟦use a::c;⟧"}, true},
      {"the same mod twice", "rust", {"⟦mod alpha;⟧\n", "⟦mod alpha;⟧\n"}, false},
      {"mod with a body", "rust", {"⟦mod alpha {}⟧\n", "⟦mod beta {}⟧\n"}, false},
      {"projection chains in two files",
       "rust",
       {"fn f() { let v: Vec<_> = ⟦items.iter().map(|i| i.name.clone()).collect()⟧; }",
        "fn g() { let w: Vec<_> = ⟦rows.iter().map(|r| r.id.to_string()).collect()⟧; }"},
       true},
      {"closure reads a field of something else",
       "rust",
       {"fn f() { let v: Vec<_> = ⟦items.iter().map(|i| other.name.clone()).collect()⟧; }",
        "fn g() { let w: Vec<_> = ⟦rows.iter().map(|r| r.id.to_string()).collect()⟧; }"},
       false},
      {"match arms with distinct patterns",
       "rust",
       {"fn f(k: K) { match k {\n⟦    K::A => a(),\n    K::B => b(),⟧\n  } }",
        "fn g(k: K) { match k {\n⟦    K::C => c(),\n    K::D => d(),⟧\n  } }"},
       true},
      {"a pattern repeated in the cluster",
       "rust",
       {"fn f(k: K) { match k {\n⟦    K::A => a(),\n    K::B => b(),⟧\n  } }",
        "fn g(k: K) { match k {\n⟦    K::A => c(),\n    K::D => d(),⟧\n  } }"},
       false},
      {"struct field runs with attributes and doc comments",
       "rust",
       {"struct A {\n⟦    /// doc\n    #[serde(default)]\n    pub a: u32,\n    b: String,⟧\n}\n",
        "struct B {\n⟦    /// other\n    #[serde(skip)]\n    pub c: u64,\n    d: Vec<u8>,⟧\n}\n"},
       true},
      {"whole structs",
       "rust",
       {"⟦#[derive(Debug)]\nstruct A {\n    a: u32,\n}⟧\n", "⟦struct B {\n    b: u64,\n}⟧\n"},
       true},
      {"a struct and a function",
       "rust",
       {"⟦struct A {\n    a: u32,\n}\nfn f() {}⟧\n", "⟦struct B {\n    b: u64,\n}\nfn g() {}⟧\n"},
       false},
  });
}

TEST(FrameworkFilterTest, MatchArmsOfTwoBlocksPreventHiding) {
  // The four patterns K::A to K::D are all distinct, so repetition is not what gives false here.
  // Each range spans two match blocks, and their arms do not count as one run.
  run_cases({{"two match blocks in one occurrence",
              "rust",
              {"fn f(k: K) {⟦ match k { K::A => a(), } match k { K::B => b(), } ⟧}",
               "fn g(k: K) {⟦ match k { K::C => c(), } match k { K::D => d(), } ⟧}"},
              false}});
}

TEST(FrameworkFilterTest, EmptyRangeAtFileStartIsKept) {
  ClusterFixture c("typescript");
  const auto a = c.file("interface A { x: string; y: number; }");
  const auto b = c.file("interface B { z: string; w: number; }");
  // The sources carry no markers, so these two empty ranges are the whole cluster. With start and
  // end both 0 there is nothing to trim and no byte before the range to look at, and the interface
  // that begins there must not count as matched.
  c.occurrence(a, 0, 0);
  c.occurrence(b, 0, 0);
  EXPECT_FALSE(framework_filter("typescript", c.views()));
}

TEST(FrameworkFilterTest, OtherLanguagesAndSingleOccurrences) {
  // The Rust case would give true with a second, different mod, as in the rules above, so it is
  // the lack of a second copy that decides.
  run_cases({
      {"csharp", "csharp", {"class A {⟦ int a; ⟧}", "class B {⟦ int b; ⟧}"}, false},
      {"go", "go", {"package a\n⟦var x = 1⟧", "package b\n⟦var y = 2⟧"}, false},
      {"one rust occurrence", "rust", {"⟦mod alpha;⟧\n"}, false},
  });
}

TEST(FrameworkFilterTest, PythonGetsThePythonShapeAnswer) {
  ClusterFixture c("python");
  // A single occurrence is enough here, unlike for Rust: an __all__ list is judged by itself, with
  // no other copy to compare.
  c.file("⟦__all__ = ['a', 'b']⟧\n");
  EXPECT_TRUE(python_shape_filter(c.views()));
  EXPECT_TRUE(framework_filter("python", c.views()));
  ClusterFixture d("python");
  d.file("def f():\n    ⟦return g(1)⟧\n");
  d.file("def f():\n    ⟦return g(2)⟧\n");
  EXPECT_EQ(framework_filter("python", d.views()), python_shape_filter(d.views()));
  // The comparison above would also hold if both filters were wrong in the same way, so the value
  // itself is checked too.
  EXPECT_FALSE(framework_filter("python", d.views()));
}

TEST(ImplItemInfoTest, HeaderParts) {
  ClusterFixture c("rust");
  const auto id = c.file("impl  Display for X { fn fmt(&self) { fn inner() {} } }");
  const auto tree = c.trees.tree_for_file(id);
  const auto info = impl_item_info(ts_node_named_child(root_of(tree), 0), c.source(id));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->trait_name, "Display");
  // inner is declared inside the body of fmt and is still listed, so the names are not limited to
  // the direct items of the impl. The double space after impl does not end up in the trait name.
  EXPECT_EQ(info->method_names, (std::set<std::string>{"fmt", "inner"}));
}

} // namespace
} // namespace kovrix::core::cluster_filters
