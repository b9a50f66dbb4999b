/*
 * Tests the proof that copies of code differ only in identifier and literal leaves. align_sites
 * walks the sites' trees in step and records each such difference as a hole; residual_text gives
 * the text of a span with the holes cut out; prove_residual combines alignment and text comparison
 * with floors on node count and line count. The trees are drawn by hand, so their shape can be
 * chosen apart from the source text, and refusals are checked by their exact messages.
 */
#include "core/refactor/residual_proof.h"

#include "tests/support/ast_builder.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using kovrix::testing::ast_node;
using kovrix::testing::ast_tree;
using kovrix::testing::AstSketch;
using lang::AstNode;

// A statement of `leaves` leaf children, all over [start, end) of the source.
AstSketch statement_of(std::size_t leaves, std::uint64_t start, std::uint64_t end,
                       std::string_view leaf_kind = "tok") {
  std::vector<AstSketch> children;
  for (std::size_t i = 0; i < leaves; ++i)
    children.push_back(ast_node(leaf_kind, start, end));
  return ast_node("stmt", start, end, std::move(children));
}

// Builds hand-drawn nodes, each as a tree of its own, and keeps the trees while a test reads
// their nodes.
class ResidualNodeKeeper {
public:
  AstNode node(const AstSketch& sketch) {
    // A later push_back may reallocate the vector and move the trees while nodes handed out
    // earlier are still in use, so the tests rely on a tree's nodes staying readable after the
    // tree is moved.
    trees_.push_back(ast_tree(sketch));
    return trees_.back().root();
  }
  SiteNodes nodes(const std::vector<AstSketch>& sketches) {
    SiteNodes out;
    for (const auto& sketch : sketches)
      out.push_back(node(sketch));
    return out;
  }

private:
  std::vector<lang::AstTree> trees_;
};

TEST(ResidualProofTest, NodeCountCountsTheWholeSubtree) {
  const lang::AstTree tree = ast_tree(ast_node(
      "a", 0, 0,
      {ast_node("b", 0, 0, {ast_node("c", 0, 0), ast_node("d", 0, 0)}), ast_node("e", 0, 0)}));
  EXPECT_EQ(node_count(tree.root()), 5u);
  EXPECT_EQ(node_count(ast_tree(ast_node("leaf", 0, 0)).root()), 1u);
  // A literal leaf weighs the inner nodes it stands for: 0 + 2 + 3 below the root.
  lang::AstTree literals =
      ast_tree(ast_node("a", 0, 0, {ast_node("__literal__", 0, 0), ast_node("__literal__", 0, 0)}));
  ASSERT_TRUE(literals.set_inner_node_count(literals.root().children()[0], 2));
  ASSERT_TRUE(literals.set_inner_node_count(literals.root().children()[1], 3));
  // Three real nodes plus the stored 2 and 3 make 8.
  EXPECT_EQ(node_count(literals.root()), 3u + 2u + 3u);
}

// Two copies of six lines ("word" each) after each other; each site is one statement of
// `leaves` leaves over its copy's first word, so the copies agree everywhere.
struct Floors {
  std::string source;
  std::vector<SiteRange> spans;
};

// For six lines a copy is 4 + 5 * 5 = 29 bytes, so the spans are [0, 29) and [30, 59); the line
// feed at 29 joins the copies and belongs to neither.
Floors two_copies(std::size_t lines) {
  std::string copy;
  for (std::size_t i = 0; i < lines; ++i)
    copy += i == 0 ? "word" : "\nword";
  return {copy + "\n" + copy, {{0, copy.size()}, {copy.size() + 1, 2 * copy.size() + 1}}};
}

// Mass comes from the nodes and the line count from the spans, so a failing row can miss one floor
// and meet the other: 18 leaves and their statement make 19, under 20, while 19 leaves over five
// lines meet the mass floor but not the line floor.
TEST(ResidualProofTest, MassAndLineFloors) {
  struct Case {
    std::string_view name;
    std::size_t leaves; // the canonical mass is one more
    std::size_t lines;
    std::string_view expected; // "" when the proof passes
  };
  const Case cases[] = {
      {"19 nodes are below the floor", 18, 6, "AST mass 19 below the merge floor 20"},
      {"20 nodes pass", 19, 6, ""},
      {"4 line feeds are 5 lines", 19, 5, "span of 5 lines below the merge floor 6"},
      {"one line", 19, 1, "span of 1 lines below the merge floor 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Floors floors = two_copies(c.lines);
    const std::vector<AstSketch> first{statement_of(c.leaves, 0, 4)};
    const std::vector<AstSketch> second{
        statement_of(c.leaves, floors.spans[1].start_byte, floors.spans[1].start_byte + 4)};
    ResidualNodeKeeper keep;
    const std::vector<SiteNodes> subtrees{keep.nodes(first), keep.nodes(second)};
    const auto residual = prove_residual(subtrees, floors.source, floors.spans);
    if (c.expected.empty()) {
      ASSERT_TRUE(residual.has_value()) << residual.error();
      // One interior position and the leaves, all agreeing.
      EXPECT_EQ(residual->matched_positions, c.leaves + 1);
      EXPECT_TRUE(residual->holes.empty());
    } else {
      EXPECT_EQ(residual.error(), c.expected);
    }
  }
}

// A reversed span, one ending past the source and a missing one all count as 0 lines. The 19
// leaves keep the mass at 20, so the mass floor does not answer first, and the second span, one
// line long, does not change the message.
TEST(ResidualProofTest, SpanLinesOfOddSpans) {
  const Floors floors = two_copies(6);
  const std::vector<AstSketch> first{statement_of(19, 0, 4)};
  ResidualNodeKeeper keep;
  const std::vector<SiteNodes> subtrees{keep.nodes(first), keep.nodes(first)};
  const std::vector<SiteRange> reversed{{10, 5}, {0, 4}};
  EXPECT_EQ(prove_residual(subtrees, floors.source, reversed).error(),
            "span of 0 lines below the merge floor 6");
  const std::vector<SiteRange> past_the_end{{0, floors.source.size() + 1}, {0, 4}};
  EXPECT_EQ(prove_residual(subtrees, floors.source, past_the_end).error(),
            "span of 0 lines below the merge floor 6");
  const std::vector<SiteRange> none;
  EXPECT_EQ(prove_residual(subtrees, floors.source, none).error(),
            "span of 0 lines below the merge floor 6");
}

TEST(ResidualProofTest, SiteAndStatementCounts) {
  const Floors floors = two_copies(6);
  const std::vector<AstSketch> one{statement_of(19, 0, 4)};
  const std::vector<AstSketch> two{statement_of(19, 0, 4), statement_of(1, 0, 4)};
  ResidualNodeKeeper keep;
  // The site count is taken from the node lists: two spans are passed, and a single list is still
  // too few.
  const std::vector<SiteNodes> single{keep.nodes(one)};
  EXPECT_EQ(prove_residual(single, floors.source, floors.spans).error(),
            "fewer than two merge sites");
  // The first statements are equal and large enough, so the refusal comes from the extra one.
  const std::vector<SiteNodes> uneven{keep.nodes(one), keep.nodes(two)};
  EXPECT_EQ(prove_residual(uneven, floors.source, floors.spans).error(),
            "statement counts differ across occurrences");
}

TEST(ResidualProofTest, AlignmentRecordsHolesAndRefusesOtherDifferences) {
  // Leaf texts: "x" at 0, "y" at 2, "1" at 4, "2" at 6, "+" at 8, "-" at 10, bad UTF-8 at 12.
  const std::string source = "x y 1 2 + - \xFF";
  struct Case {
    std::string_view name;
    AstSketch first;
    AstSketch second;
    std::string_view refusal; // "" when aligned
    std::size_t holes;
    std::uint64_t matched;
  };
  // Kinds and child counts must match, and only identifier and literal leaves may differ in text.
  // In the second row the `call` is the single match and its two leaves are the holes. An
  // identifier is compared as one text, so its children `a` and `b`, whose kinds differ, cause no
  // refusal.
  const Case cases[] = {
      {"equal leaves match", ast_node("call", 0, 5, {ast_node("__ident__", 0, 1)}),
       ast_node("call", 0, 5, {ast_node("__ident__", 0, 1)}), "", 0, 2},
      {"differing identifier and literal leaves are holes",
       ast_node("call", 0, 5, {ast_node("__ident__", 0, 1), ast_node("__literal__", 4, 5)}),
       ast_node("call", 0, 7, {ast_node("__ident__", 2, 3), ast_node("__literal__", 6, 7)}), "", 2,
       1},
      {"an identifier with children is still a leaf position",
       ast_node("__ident__", 0, 1, {ast_node("a", 0, 1)}),
       ast_node("__ident__", 2, 3, {ast_node("b", 2, 3)}), "", 1, 0},
      {"kinds differ", ast_node("call", 0, 1), ast_node("index", 0, 1),
       "structural drift between occurrences (statements added or reshaped)", 0, 0},
      {"child counts differ", ast_node("call", 0, 5, {ast_node("__ident__", 0, 1)}),
       ast_node("call", 0, 5, {ast_node("__ident__", 0, 1), ast_node("__ident__", 0, 1)}),
       "structural drift between occurrences (statements added or reshaped)", 0, 0},
      {"another leaf kind differs", ast_node("operator", 8, 9), ast_node("operator", 10, 11),
       "a non-parameter position (`operator`) differs across occurrences", 0, 0},
      {"bytes that are not UTF-8", ast_node("__literal__", 12, 13), ast_node("__literal__", 12, 13),
       "occurrence bytes unavailable", 0, 0},
      {"a range past the source", ast_node("__literal__", 12, 99), ast_node("__literal__", 0, 1),
       "occurrence bytes unavailable", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Residual residual;
    ResidualNodeKeeper keep;
    const AstNode nodes[] = {keep.node(c.first), keep.node(c.second)};
    const auto refusal = align_sites(nodes, source, residual);
    EXPECT_EQ(refusal.value_or(""), c.refusal);
    // The two counts of a refusing row are fillers and are not compared.
    if (!c.refusal.empty())
      continue;
    EXPECT_EQ(residual.holes.size(), c.holes);
    EXPECT_EQ(residual.matched_positions, c.matched);
  }
  // Both calls below share this result, so the comparison at the end also shows that the refused
  // empty call leaves no hole behind.
  Residual residual;
  EXPECT_EQ(align_sites({}, source, residual), "empty alignment position");

  // A hole keeps both sites' texts and ranges, and its kind.
  ResidualNodeKeeper keep;
  const AstNode nodes[] = {keep.node(ast_node("__literal__", 4, 5)),
                           keep.node(ast_node("__literal__", 6, 7))};
  ASSERT_EQ(align_sites(nodes, source, residual), std::nullopt);
  EXPECT_EQ(residual.holes, (std::vector<Hole>{{{{"1", 4, 5}, {"2", 6, 7}}, "__literal__"}}));
}

// `a` sits one level deeper than `c`, so a breadth-first walk would report `c` first; the order of
// the holes shows that the first child is finished before its sibling.
TEST(ResidualProofTest, AlignmentIsDepthFirstInChildOrder) {
  const std::string source = "a b c d";
  ResidualNodeKeeper keep;
  const AstNode first = keep.node(
      ast_node("s", 0, 7,
               {ast_node("t", 0, 3, {ast_node("__ident__", 0, 1)}), ast_node("__ident__", 4, 5)}));
  const AstNode second = keep.node(
      ast_node("s", 0, 7,
               {ast_node("t", 0, 3, {ast_node("__ident__", 2, 3)}), ast_node("__ident__", 6, 7)}));
  Residual residual;
  const AstNode nodes[] = {first, second};
  ASSERT_EQ(align_sites(nodes, source, residual), std::nullopt);
  ASSERT_EQ(residual.holes.size(), 2u);
  EXPECT_EQ(residual.holes[0].sites[0].text, "a");
  EXPECT_EQ(residual.holes[1].sites[0].text, "c");
}

TEST(ResidualProofTest, ResidualTextCutsTheSitesHoles) {
  const std::string source = "f(1,  x);g(2, y);";
  // `x` is listed before `1`, though `1` comes first in the text, so the result must not depend on
  // the order of the holes. Cutting [2, 3) and [6, 7) leaves two spaces after the comma, which
  // collapse to one.
  const std::vector<Hole> holes{
      {{{"x", 6, 7}, {"y", 14, 15}}, "__ident__"},
      {{{"1", 2, 3}, {"2", 11, 12}}, "__literal__"},
  };
  EXPECT_EQ(residual_text(0, {0, 9}, source, holes), "f(, );");
  EXPECT_EQ(residual_text(1, {9, 17}, source, holes), "g(, );");
  // A site without holes is the collapsed span.
  EXPECT_EQ(residual_text(2, {0, 9}, source, holes), "f(1, x);");
  // Overlapping cuts, a span ending inside a cut, and a span past the source fail.
  const std::vector<Hole> overlapping{{{{"1,", 2, 4}}, "__literal__"},
                                      {{{",", 3, 4}}, "__literal__"}};
  EXPECT_EQ(residual_text(0, {0, 9}, source, overlapping), std::nullopt);
  // The cut for `x` at [6, 7) lies beyond this span's end at 6.
  EXPECT_EQ(residual_text(0, {0, 6}, source, holes), std::nullopt);
  EXPECT_EQ(residual_text(2, {0, 99}, source, holes), std::nullopt);
}

TEST(ResidualProofTest, TextsOutsideTheHolesMustAgree) {
  // Two six-line copies whose only aligned leaf differs; the rest of their text is compared.
  struct Case {
    std::string_view name;
    std::string second_copy;
    std::string_view refusal; // "" when proved
  };
  const std::string first_copy = "v = 1;\n\n\n\n\n;";
  const Case cases[] = {
      {"only the leaf differs", "v = 2;\n\n\n\n\n;", ""},
      {"white space does not count", "v  =  2;\n\n\n\n\n   ;", ""},
      {"an operator differs", "v - 2;\n\n\n\n\n;",
       "code outside the differing leaves is not byte-equivalent (comment or operator drift)"},
      {"a comment differs", "v = 2; // two\n\n\n\n\n;",
       "code outside the differing leaves is not byte-equivalent (comment or operator drift)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = first_copy + "\n" + c.second_copy;
    const std::uint64_t second = first_copy.size() + 1;
    // With the second copy starting at 13, the digit is at 17 for `v = 2;` and at 19 for the row
    // with wider spacing.
    const std::uint64_t literal = source.find_first_of("0123456789", second);
    // Nineteen leaves on the equal `v` bring the mass over the floor, to 21 with the literal. No
    // node stands for the operator or the comment, so alignment passes and the comparison of the
    // remaining text has to catch them.
    std::vector<AstSketch> first_nodes{statement_of(19, 0, 1)};
    first_nodes.front().children.push_back(ast_node("__literal__", 4, 5));
    std::vector<AstSketch> second_nodes{statement_of(19, second, second + 1)};
    second_nodes.front().children.push_back(ast_node("__literal__", literal, literal + 1));
    ResidualNodeKeeper keep;
    const std::vector<SiteNodes> subtrees{keep.nodes(first_nodes), keep.nodes(second_nodes)};
    const std::vector<SiteRange> spans{{0, first_copy.size()}, {second, source.size()}};
    const auto residual = prove_residual(subtrees, source, spans);
    if (c.refusal.empty()) {
      ASSERT_TRUE(residual.has_value()) << residual.error();
      EXPECT_EQ(residual->holes.size(), 1u);
    } else {
      EXPECT_EQ(residual.error(), c.refusal);
    }
  }
  // A span the texts cannot be cut from.
  const std::string source = first_copy + "\n" + first_copy;
  const std::vector<AstSketch> nodes{statement_of(19, 0, 1)};
  ResidualNodeKeeper keep;
  const std::vector<SiteNodes> subtrees{keep.nodes(nodes), keep.nodes(nodes)};
  // The source is 25 bytes long and the second span ends at 30. The line floor is judged on the
  // first span, which has six lines, so this failure appears only when the texts are cut.
  const std::vector<SiteRange> spans{{0, first_copy.size()}, {0, source.size() + 5}};
  EXPECT_EQ(prove_residual(subtrees, source, spans).error(),
            "occurrence bytes unavailable for the residual proof");
}

} // namespace
} // namespace kovrix::core::refactor
