/*
 * Follows duplicate copies from a report cluster to the code they cover. The first tests build
 * clusters by hand and check which occurrences qualify, which of them form mergeable byte ranges
 * and how many files they touch. The next ones parse small sources, whose ⟦ ⟧ marks supply the
 * ranges, and check that the ranges resolve to statement runs with their function and scope. The
 * last ones compare the copies' texts with whitespace collapsed and map ranges onto the nodes of a
 * hand-built tree.
 */
#include "core/refactor/sites.h"

#include "core/report/bucket.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/support/ast_builder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::parse_annotated;

struct Copy {
  std::string_view path;
  std::uint64_t start;
  // The end is exclusive: 100-200 and 200-300 touch without overlapping, and the cluster cases
  // depend on that.
  std::uint64_t end;
  bool hidden = false;
};

report::ReportCluster cluster_of(std::string_view bucket, std::vector<Copy> copies,
                                 bool truncated = false) {
  report::ReportCluster cluster;
  cluster.id = "0123456789abcdef";
  cluster.bucket = std::string(bucket);
  for (const auto& c : copies)
    cluster.occurrences.push_back(report::ReportOccurrence{
        .path = std::string(c.path), .start_byte = c.start, .end_byte = c.end, .hidden = c.hidden});
  // The total equals the list's size even when `truncated` is set, so the truncated case is
  // decided by the flag and not by a mismatch in the counts.
  cluster.occurrences_total = cluster.occurrences.size();
  cluster.occurrences_truncated = truncated;
  return cluster;
}

// Keeps the order it is given, so comparing the text also checks that the sites came back sorted.
std::string ranges_text(const std::vector<SiteRange>& ranges) {
  std::string out;
  for (const auto& r : ranges)
    out +=
        (out.empty() ? "" : " ") + std::to_string(r.start_byte) + "-" + std::to_string(r.end_byte);
  return out;
}

TEST(SitesTest, ClusterShapes) {
  struct Case {
    std::string_view name;
    report::ReportCluster cluster;
    // Zero differs from none: a cluster whose copies are all hidden still qualifies, but with an
    // empty list.
    std::optional<std::size_t> refactorable; // none: the cluster does not qualify
    // Present only for a qualifying cluster with at least two visible copies, all in one file and
    // none overlapping; 100-250 with 200-300 gives none.
    std::optional<std::string_view> merge_sites;
    // Counted over the visible copies whether or not the cluster qualifies, so the truncated and
    // loosely similar rows still expect 1.
    std::size_t distinct_files;
  };
  const Case cases[] = {
      {"loosely similar copies never qualify",
       cluster_of("loosely_similar", {{"a.py", 0, 10}, {"a.py", 20, 30}}), std::nullopt,
       std::nullopt, 1},
      {"same-behaviour copies never qualify",
       cluster_of("same_behavior", {{"a.py", 0, 10}, {"a.py", 20, 30}}), std::nullopt, std::nullopt,
       1},
      {"a truncated list does not qualify",
       cluster_of("identical", {{"a.py", 0, 10}, {"a.py", 20, 30}}, /*truncated=*/true),
       std::nullopt, std::nullopt, 1},
      {"all hidden: an empty list, no sites, no files",
       cluster_of("identical", {{"a.py", 0, 10, true}, {"a.py", 20, 30, true}}), 0, std::nullopt,
       0},
      {"sites come sorted; touching ranges pass",
       cluster_of("nearly_identical", {{"a.py", 300, 400}, {"a.py", 100, 200}, {"a.py", 200, 300}}),
       3, "100-200 200-300 300-400", 1},
      {"equal starts sort by end",
       cluster_of("structural_only", {{"a.py", 100, 300}, {"a.py", 100, 100}}), 2,
       "100-100 100-300", 1},
      {"overlapping copies give no sites",
       cluster_of("identical", {{"a.py", 100, 250}, {"a.py", 200, 300}}), 2, std::nullopt, 1},
      {"copies in two files: no sites, two files; the hidden third file does not count",
       cluster_of("identical", {{"a.py", 0, 10}, {"b.py", 0, 10}, {"c.py", 0, 10, true}}), 2,
       std::nullopt, 2},
      {"paths compare component by component",
       cluster_of("identical", {{"src//a.py", 50, 60}, {"src/./a.py/", 0, 10}}), 2, "0-10 50-60",
       1},
      {"one visible copy is no merge",
       cluster_of("identical", {{"a.py", 0, 10}, {"a.py", 20, 30, true}}), 1, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refactorable = refactorable_occurrences(c.cluster);
    // Presence is asserted before the value is used, because the expected optional is dereferenced
    // below. A mismatch ends the whole test, not just this row.
    ASSERT_EQ(refactorable.has_value(), c.refactorable.has_value());
    if (refactorable) {
      EXPECT_EQ(refactorable->size(), *c.refactorable);
      for (const auto* occ : *refactorable)
        EXPECT_FALSE(occ->hidden);
    }
    const auto sites = merge_sites(c.cluster);
    ASSERT_EQ(sites.has_value(), c.merge_sites.has_value());
    if (sites) {
      EXPECT_EQ(ranges_text(*sites), *c.merge_sites);
    }
    // Equivalent spellings count once: `src//a.py` and `src/./a.py/` are one file, which is also
    // what lets that row have merge sites.
    EXPECT_EQ(distinct_file_count(c.cluster), c.distinct_files);
  }
}

TEST(SitesTest, RefactorableOccurrencesKeepReportOrder) {
  // The result holds pointers into this cluster's own vector, so the cluster must be a named
  // object that outlives them.
  const auto cluster = cluster_of(
      "identical", {{"b.py", 30, 40}, {"a.py", 0, 10, true}, {"a.py", 10, 20}, {"c.py", 0, 5}});
  const auto occurrences = refactorable_occurrences(cluster);
  ASSERT_TRUE(occurrences);
  ASSERT_EQ(occurrences->size(), 3u);
  // Addresses are compared, not contents. Index 1 is hidden and drops out, leaving 0, 2 and 3 in
  // report order; unlike merge sites, they are not sorted, so `b.py` stays ahead of `a.py`.
  EXPECT_EQ((*occurrences)[0], &cluster.occurrences[0]);
  EXPECT_EQ((*occurrences)[1], &cluster.occurrences[2]);
  EXPECT_EQ((*occurrences)[2], &cluster.occurrences[3]);
}

// One site as the test expects it: its statements' texts joined by " | ", and the kinds of the
// enclosing function ("-" for none) and scope.
struct ExpectedSite {
  std::string_view statements;
  // The kind depends on the grammar: the Dart rows expect `function_body`, where the C# rows
  // expect the whole `method_declaration`.
  std::string_view function;
  std::string_view scope;
};

struct RunCase {
  std::string_view name;
  std::string_view language;
  std::string_view source;
  std::vector<ExpectedSite> expected; // empty: statement_runs gives none
};

TEST(SitesTest, StatementRuns) {
  // A range must line up with whole statements or take in a function's whole body. In `fn f(⟦) {
  // ... }⟧` the function starts too early, yet its body lies inside the range, so the body's
  // statements are the run. Once the body itself starts before the range, as in `{ let a = 1;⟦
  // g(a); }⟧`, there is none. The result is all or nothing: two sites that are fine alone still
  // give nothing when their classes differ.
  const RunCase cases[] = {
      {"a Python expression statement climbs from its call to the statement",
       "python",
       "def f(x):\n    y = 1\n    ⟦print(x)⟧\n",
       {{"print(x)", "function_definition", "module"}}},
      {"the second and third statements of a block",
       "csharp",
       "class A { void M() { int a = 0; ⟦a++; a--;⟧ return; } }",
       {{"a++; | a--;", "method_declaration", "class_declaration"}}},
      {"a site that starts inside a statement fails",
       "csharp",
       "class A { void M() { int a = 0; a⟦++; a--;⟧ return; } }",
       {}},
      {"a whole method gives the statements of its body",
       "csharp",
       "class A { ⟦void M() { int a = 0; a++; }⟧ }",
       {{"int a = 0; | a++;", "method_declaration", "class_declaration"}}},
      {"a method's body block gives its statements",
       "csharp",
       "class A { void M() ⟦{ int a = 0; a++; }⟧ }",
       {{"int a = 0; | a++;", "method_declaration", "class_declaration"}}},
      {"a whole Rust function in an impl",
       "rust",
       "impl S { ⟦fn f() { let a = 1; g(a); }⟧ }",
       {{"let a = 1; | g(a);", "function_item", "impl_item"}}},
      {"a function larger than the site whose body lies inside it",
       "rust",
       "impl S { fn f(⟦) { let a = 1; g(a); }⟧ }",
       {{"let a = 1; | g(a);", "function_item", "impl_item"}}},
      {"a function whose body starts before the site",
       "rust",
       "impl S { fn f() { let a = 1;⟦ g(a); }⟧ }",
       {}},
      {"copies in two methods of one class share the scope",
       "csharp",
       "class A { void M() { ⟦Go(1);⟧ } void N() { ⟦Go(1);⟧ } }",
       {{"Go(1);", "method_declaration", "class_declaration"},
        {"Go(1);", "method_declaration", "class_declaration"}}},
      {"copies in two classes of one file do not",
       "csharp",
       "class A { void M() { ⟦Go(1);⟧ } } class B { void N() { ⟦Go(1);⟧ } }",
       {}},
      {"Python module-level statements have no function and the module as scope",
       "python",
       "import os\n⟦x = 1\ny = 2⟧\n",
       {{"x = 1 | y = 2", "-", "module"}}},
      {"a Rust item at the top level is not a statement run",
       "rust",
       "⟦const A: i32 = 1;⟧\nfn f() {}\n",
       {}},
      {"a Rust function at the top level is hosted by the file",
       "rust",
       "fn f() { ⟦let a = 1;⟧ }\n",
       {{"let a = 1;", "function_item", "source_file"}}},
      {"a Dart method's block body",
       "dart",
       "class C {\n  void m() ⟦{ var a = 1; a++; }⟧\n}\n",
       {{"var a = 1; | a++;", "function_body", "class_definition"}}},
      {"a statement of a Dart top-level function",
       "dart",
       "int f(int q) { ⟦print(q);⟧ return q; }\n",
       {{"print(q);", "function_body", "program"}}},
      {"an empty container gives no run", "csharp", "class A { void M() ⟦{ }⟧ }", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated(c.language, c.source);
    // The tables are reached through a pointer that the next call dereferences, so a language
    // without them must stop the test here.
    ASSERT_NE(src.language->scope_tables, nullptr);
    const auto sites = statement_runs(src.root(), src.ranges, *src.language->scope_tables);
    if (c.expected.empty()) {
      EXPECT_FALSE(sites.has_value());
      continue;
    }
    ASSERT_TRUE(sites.has_value());
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(sites->size(), c.expected.size());
    for (std::size_t i = 0; i < sites->size(); ++i) {
      const auto& site = (*sites)[i];
      std::string statements;
      // The separator exposes the statement boundaries: two nodes give `a++; | a--;`, while a
      // single node spanning both would give `a++; a--;`.
      for (const TSNode s : site.statements)
        statements += (statements.empty() ? "" : " | ") + std::string(src.text_of(s));
      EXPECT_EQ(statements, c.expected[i].statements);
      EXPECT_EQ(site.enclosing_function ? ts_node_type(*site.enclosing_function) : "-",
                c.expected[i].function);
      EXPECT_EQ(std::string_view(ts_node_type(site.enclosing_scope)), c.expected[i].scope);
    }
  }
}

TEST(SitesTest, CopiesOfOneClassShareTheVerySameScopeNode) {
  const auto src =
      parse_annotated("csharp", "class A { void M() { ⟦Go(1);⟧ } void N() { ⟦Go(1);⟧ } }");
  const auto sites = statement_runs(src.root(), src.ranges, *src.language->scope_tables);
  ASSERT_TRUE(sites);
  // The table above compares only node kinds, which two different classes would share.
  // `ts_node_eq` compares the nodes themselves, so this pins one class node with two distinct
  // methods in it.
  EXPECT_TRUE(ts_node_eq((*sites)[0].enclosing_scope, (*sites)[1].enclosing_scope));
  EXPECT_FALSE(ts_node_eq(*(*sites)[0].enclosing_function, *(*sites)[1].enclosing_function));
}

TEST(SitesTest, RangesOutsideTheSourceFindNoRun) {
  const auto src = parse_annotated("python", "x = 1\n");
  const auto& scopes = *src.language->scope_tables;
  EXPECT_FALSE(site_statement_run(src.root(), SiteRange{0, 500}, scopes));
  // Tree-sitter's byte offsets are 32 bits wide, and 2^40 cut to 32 bits is 0. The end therefore
  // has to be checked at full width, or this range would look like an empty one at the start.
  EXPECT_FALSE(site_statement_run(src.root(), SiteRange{0, 1ull << 40}, scopes));
  // An empty list of ranges gives no result, rather than a result with no sites.
  EXPECT_FALSE(statement_runs(src.root(), {}, scopes));
}

TEST(SitesTest, FunctionBodyRunNeedsAStatementContainer) {
  // Python's function body is the block itself; a C# expression-bodied method has no block.
  const auto python = parse_annotated("python", "def f():\n    a = 1\n    b = 2\n");
  const TSNode function = ts_node_named_child(python.root(), 0);
  const auto run = function_body_run(function, *python.language->scope_tables);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->statements.size(), 2u);
  EXPECT_STREQ(ts_node_type(run->container), "block");

  const auto csharp = parse_annotated("csharp", "class A { int M() => 1; }");
  // Bytes 11 and 12 fall within the return type `int`, so the innermost method around them is `M`.
  const auto method = lang::innermost_node_of_kind(csharp.root(), 11, 12, "method_declaration");
  ASSERT_TRUE(method);
  EXPECT_FALSE(function_body_run(*method, *csharp.language->scope_tables));
}

TEST(SitesTest, SitesByteIdentical) {
  const std::string first = "a =  1\n\tb(a)";
  const std::string second = "a = 1 b(a)";
  const std::string commented = "a = 1 # note\nb(a)";
  const std::string source = first + "\n" + second + "\n" + commented;
  const SiteRange a{0, first.size()};
  // The added 1 skips the newline that joins the pieces. The first text is 12 bytes long, so this
  // range is 13-23 and the third one is 24-41.
  const SiteRange b{a.end_byte + 1, a.end_byte + 1 + second.size()};
  const SiteRange c{b.end_byte + 1, source.size()};
  struct Case {
    std::string_view name;
    std::vector<SiteRange> ranges;
    bool identical;
  };
  // Identical here means equal once whitespace is collapsed, so a line break with a tab matches a
  // single space, but the text of a comment counts. Bad ranges give false instead of being read:
  // one ends at 42 in a source of 41 bytes, the other runs from 23 back to 13.
  const Case cases[] = {
      {"no ranges", {}, true},
      {"one range", {a}, true},
      {"indentation and line breaks do not count", {a, b}, true},
      {"a comment does", {a, b, c}, false},
      {"a range past the end", {a, {b.start_byte, source.size() + 1}}, false},
      {"a reversed range", {a, {b.end_byte, b.start_byte}}, false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sites_byte_identical(source, row.ranges), row.identical);
  }
}

TEST(SitesTest, AllTextsEqualCollapsesOnlyAsciiWhitespace) {
  using Texts = std::vector<std::string_view>;
  EXPECT_TRUE(all_texts_equal(Texts{}));
  EXPECT_TRUE(all_texts_equal(Texts{"x"}));
  // All three reduce to `f( a, b )`: inner runs become one space, and whitespace at either end is
  // dropped.
  EXPECT_TRUE(all_texts_equal(Texts{" f( a,\r\n b )", "f( a, b )\f", "f(\ta,  b\n)"}));
  // Whitespace is collapsed, never removed, so `a, b` and `a,b` differ. The odd text comes last,
  // so comparing just the first two would miss it.
  EXPECT_FALSE(all_texts_equal(Texts{"f(a, b)", "f(a, b)", "f(a,b)"}));
  // A vertical tab is not collapsed, although the form feed above is.
  EXPECT_FALSE(all_texts_equal(Texts{"a b", "a\vb"}));
}

TEST(SitesTest, SiteSubtrees) {
  using kovrix::testing::ast_node;
  // file [0,100): fn [10,60) { s1 [20,30), s2 [30,40), s3 [40,50) }, leaf [70,80)
  const lang::AstTree tree = kovrix::testing::ast_tree(
      ast_node(lang::kFileKind, 0, 100,
               {ast_node("fn", 10, 60,
                         {ast_node("s1", 20, 30), ast_node("s2", 30, 40), ast_node("s3", 40, 50)}),
                ast_node("leaf", 70, 80)}));
  const lang::AstNode root = tree.root();
  struct Case {
    std::string_view name;
    std::vector<SiteRange> ranges;
    std::optional<std::vector<std::string_view>> kinds; // per range, joined by ","
  };
  // Each range first finds the node that covers it, then the children lying wholly inside. 30-50
  // takes `s2` and `s3`; 25-35 cuts through `s1` and `s2` and contains neither, so `fn` itself is
  // the answer. 70-150 is searched as 70-100 and finds the leaf, but 120-150 has nothing left
  // after clipping, and that one range voids the result for 30-50 as well.
  const Case cases[] = {
      {"the statements inside the range", {{30, 50}}, std::vector<std::string_view>{"s2,s3"}},
      {"a range inside one statement gives that statement",
       {{32, 35}},
       std::vector<std::string_view>{"s2"}},
      {"a leaf gives itself", {{72, 78}}, std::vector<std::string_view>{"leaf"}},
      {"no child inside the range gives the covering node",
       {{25, 35}},
       std::vector<std::string_view>{"fn"}},
      {"a range past the root is clipped for the search only",
       {{70, 150}},
       std::vector<std::string_view>{"leaf"}},
      {"a range covering nothing of the root", {{30, 50}, {120, 150}}, std::nullopt},
      {"an empty range", {{30, 30}}, std::nullopt},
      {"one list per range in order",
       {{70, 80}, {20, 40}},
       std::vector<std::string_view>{"leaf", "s1,s2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto subtrees = site_subtrees(c.ranges, root);
    ASSERT_EQ(subtrees.has_value(), c.kinds.has_value());
    if (!subtrees)
      continue;
    std::vector<std::string> got;
    for (const auto& nodes : *subtrees) {
      std::string kinds;
      for (const lang::AstNode node : nodes)
        kinds += (kinds.empty() ? "" : ",") + std::string(node.kind());
      got.push_back(kinds);
    }
    // Comparing whole vectors checks the number of lists and their order too: 70-80 comes before
    // 20-40 in the last row, and its leaf must stay first.
    EXPECT_EQ(got, std::vector<std::string>(c.kinds->begin(), c.kinds->end()));
  }
}

} // namespace
} // namespace kovrix::core::refactor
