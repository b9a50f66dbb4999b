// The analysis tree: a literal is one leaf whatever its text, escapes or interpolations, in every
// language's literal kinds, while the full tree keeps their insides; a JSX expression container
// holding only comments goes with them in both trees.
#include "core/detection/fingerprint.h"
#include "core/lang/language.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::lang {
namespace {

// One comparison case: two complete programs in the same language that should look identical to
// the analysis tree. The views point at string literals, while the sources are built at run time
// and so are owned.
struct LiteralPair {
  std::string_view language;
  std::string_view what;
  std::string a;
  std::string b; // `a` with only a literal's text changed
};

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value. A
// failed parse therefore marks the test as failed, prints the source, and hands back an empty tree
// so that the caller can go on.
AstTree parse_in_form(std::string_view language, const std::string& source, TreeForm form) {
  const auto* profile = language_support_by_name(language);
  EXPECT_NE(profile, nullptr);
  auto tree =
      form == TreeForm::Full ? profile->parse(source, 0) : profile->parse_for_analysis(source, 0);
  EXPECT_TRUE(tree.has_value()) << source;
  return tree ? std::move(*tree) : AstTree();
}

// The ERROR kind anywhere in the tree: a case must parse cleanly to say anything.
bool holds_error_node(const AstNode& node) {
  if (node.kind() == "ERROR")
    return true;
  for (const AstNode child : node.children())
    if (holds_error_node(child))
      return true;
  return false;
}

// Each lambda wraps a literal in the smallest program its language needs, so the two sources of a
// pair differ in nothing but the literal. For example, go("\"x\"") gives a package clause, a blank
// line and `var x = "x"`. The explicit std::string conversion is there because a string and a
// string_view do not concatenate with `+`. A doubled backslash such as `\\n` puts a backslash and
// an `n` into the source, making an escape sequence for the parsed language rather than a real
// line break.
std::vector<LiteralPair> literal_pairs() {
  const auto rust = [](std::string_view literal) {
    return "fn f() { let x = " + std::string(literal) + "; }\n";
  };
  const auto csharp = [](std::string_view literal) {
    return "class C { void M() { var x = " + std::string(literal) + "; } }\n";
  };
  const auto go = [](std::string_view literal) {
    return "package p\n\nvar x = " + std::string(literal) + "\n";
  };
  const auto dart = [](std::string_view literal) {
    return "void f() { var x = " + std::string(literal) + "; }\n";
  };
  const auto script = [](std::string_view literal) {
    return "let x = " + std::string(literal) + ";\n";
  };
  const auto php = [](std::string_view literal) {
    return "<?php\n$x = " + std::string(literal) + ";\n";
  };
  const auto python = [](std::string_view literal) { return "x = " + std::string(literal) + "\n"; };
  const auto fsharp = [](std::string_view literal) {
    return "let x = " + std::string(literal) + "\n";
  };
  // The pairs vary more than the text: concatenations differ in the number of pieces, templates
  // and interpolated strings in the expressions they hold, heredocs in their delimiter, and some
  // pairs in the quoting style. All of that has to vanish into one leaf. The TSX pair with a JSX
  // comment combines two rules, as the comment's container must be dropped inside a literal too,
  // or the node counts of the two forms would disagree.
  return {
      {"python", "empty string", python("''"), python("'x'")},
      {"python", "escape", python("\"ab\""), python("\"a\\n\"")},
      {"python", "f-string", python("f\"{a}\""), python("f\"b{a.c!r:>{w}}\\t\"")},
      {"python", "concatenation", python("\"a\" \"b\""), python("\"a\" 'b\\n' \"c\"")},
      {"go", "escape", go("\"ab\""), go("\"a\\n\"")},
      {"go", "empty string", go("\"\""), go("\"x\"")},
      {"go", "raw and interpreted string", go("`a`"), go("\"a\\n\"")},
      {"javascript", "empty string", script("''"), script("'x'")},
      {"javascript", "escape", script("\"ab\""), script("\"a\\n\"")},
      {"javascript", "template", script("`a${b}`"), script("`${b.c(1)}\\n${d}`")},
      {"javascript", "regex", script("/a/"), script("/a+/gi")},
      {"typescript", "escape", script("\"ab\""), script("\"a\\n\"")},
      {"typescript", "template", script("`a`"), script("`${b} c`")},
      {"typescript", "template literal type", "type T = `a${B}`;\n", "type T = `${B}-${C}`;\n"},
      {"tsx", "escape", script("'ab'"), script("'a\\n'")},
      {"tsx", "template", script("`a`"), script("`${b}`")},
      {"tsx", "template holding a JSX comment", script("`${<div>{/* c */}<b /></div>}`"),
       script("`a${<div>{/* c */}<b /></div>}`")},
      {"php", "empty string", php("''"), php("'x'")},
      {"php", "escape", php("\"ab\""), php("\"a\\n\"")},
      {"php", "interpolation", php("\"a\""), php("\"a {$b->c} $d\"")},
      {"php", "heredoc", php("<<<EOT\na\nEOT"), php("<<<TXT\n$b and {$c}\nTXT")},
      {"php", "nowdoc", php("<<<'EOT'\na\nEOT"), php("<<<'EOT'\nEOT")},
      {"rust", "escape", rust("\"ab\""), rust("\"a\\n\"")},
      {"rust", "empty string", rust("\"\""), rust("\"x\"")},
      {"rust", "raw and plain string", rust("r#\"a\"#"), rust("\"a\\n\"")},
      {"rust", "byte string", rust("b\"ab\""), rust("b\"a\\n\"")},
      {"csharp", "escape", csharp("\"ab\""), csharp("\"a\\n\"")},
      {"csharp", "empty string", csharp("\"\""), csharp("\"x\"")},
      {"csharp", "character", csharp("'a'"), csharp("'\\n'")},
      {"csharp", "interpolated string", csharp("$\"a{b}\""), csharp("$\"{b.C()}\\n{d,5:x}\"")},
      {"dart", "escape", dart("'ab'"), dart("'a\\n'")},
      {"dart", "interpolation", dart("'a'"), dart("'$a ${b.c} d'")},
      {"fsharp", "interpolated string", fsharp("$\"a{b}\""), fsharp("$\"{b} and {c}\"")},
  };
}

TEST(AnalysisTreeTest, ALiteralIsOneLeafWhateverItsText) {
  for (const auto& c : literal_pairs()) {
    SCOPED_TRACE(std::string(c.language) + " " + std::string(c.what));
    const AstTree full_a = parse_in_form(c.language, c.a, TreeForm::Full);
    const AstTree full_b = parse_in_form(c.language, c.b, TreeForm::Full);
    // Error recovery could give trees that match or differ for reasons unrelated to literals, so a
    // case that does not parse cleanly stops the test here.
    ASSERT_FALSE(holds_error_node(full_a.root()) || holds_error_node(full_b.root()));
    // The case reaches a literal's insides: the full trees tell the two apart.
    EXPECT_NE(subtree_hash(full_a.root()), subtree_hash(full_b.root()));

    const AstTree a = parse_in_form(c.language, c.a, TreeForm::Analysis);
    const AstTree b = parse_in_form(c.language, c.b, TreeForm::Analysis);
    // Together with the inequality above, this shows that it is the analysis form that hides the
    // difference: the same two sources hash differently in full form and alike here.
    EXPECT_EQ(subtree_hash(a.root()), subtree_hash(b.root()));
    // Sizes are the full tree's: a literal leaf weighs the insides it stands for.
    EXPECT_EQ(subtree_node_count(a.root()), subtree_node_count(full_a.root()));
    EXPECT_EQ(subtree_node_count(b.root()), subtree_node_count(full_b.root()));
    const auto* profile = language_support_by_name(c.language);
    EXPECT_TRUE(profile->is_analysis_tree(a.root()));
    // The check must tell the forms apart by looking at the tree, since it is given only a root
    // node.
    EXPECT_FALSE(profile->is_analysis_tree(full_b.root()));
  }
}

// A statement holding a literal is fingerprinted at its full size, the literal's insides
// counted: with `min_nodes` exactly that size it is a fragment, and its copy with another
// literal text hashes alike.
TEST(AnalysisTreeTest, FingerprintsWeighALiteralsInsidesAndHashItAsOneLeaf) {
  for (const auto& c : literal_pairs()) {
    SCOPED_TRACE(std::string(c.language) + " " + std::string(c.what));
    std::vector<std::vector<FingerprintHash>> hashes;
    // `a` and `b` go through the same steps, leaving exactly two hash lists to compare after the
    // loop.
    for (const std::string* source : {&c.a, &c.b}) {
      const AstTree full = parse_in_form(c.language, *source, TreeForm::Full);
      const AstTree analysis = parse_in_form(c.language, *source, TreeForm::Analysis);
      ASSERT_FALSE(full.root().children().empty());
      // Finds the top-level node with the most nodes under it, which skips small siblings such as
      // the `package p` clause in the Go sources. On a tie the earlier one stays. Indexing with
      // [0] relies on the check just above.
      AstNode largest = full.root().children()[0];
      for (const AstNode child : full.root().children())
        if (subtree_node_count(child) > subtree_node_count(largest))
          largest = child;
      // The size is measured on the full tree but used as the threshold on the analysis tree. If a
      // literal leaf counted as one node there, a statement whose literal has insides would fall
      // below the threshold and yield no fingerprint.
      const std::uint64_t nodes = subtree_node_count(largest);
      const auto fps = fingerprint_tree(analysis.root(), nodes, c.language);
      EXPECT_TRUE(std::any_of(fps.begin(), fps.end(), [&](const Fingerprint& f) {
        // Byte ranges link the two trees: the fragment found in the analysis tree must cover the
        // same source span as the node picked from the full tree.
        return f.start_byte == largest.start_byte() && f.end_byte == largest.end_byte() &&
               f.node_count == nodes;
      })) << *source;
      hashes.emplace_back();
      for (const Fingerprint& f : fps)
        hashes.back().push_back(f.hash);
    }
    // Compares whole lists, so the number and order of the fingerprints must agree too, not just
    // the hash of the largest statement.
    EXPECT_EQ(hashes[0], hashes[1]);
  }
}

// Code beside a literal still counts: only the literal's own insides are left out.
TEST(AnalysisTreeTest, CodeAroundALiteralStillDiffers) {
  const AstTree one = parse_in_form("python", "x = f('a')\n", TreeForm::Analysis);
  // Both calls hold the same literal; the extra argument `b` lies outside it and must change the
  // hash.
  const AstTree two = parse_in_form("python", "x = f('a', b)\n", TreeForm::Analysis);
  EXPECT_NE(subtree_hash(one.root()), subtree_hash(two.root()));
  // Here the operands are two separate literals under an operator, which must not be confused with
  // a call that takes one.
  const AstTree other = parse_in_form("python", "x = 'a' + 'b'\n", TreeForm::Analysis);
  EXPECT_NE(subtree_hash(one.root()), subtree_hash(other.root()));
}

TEST(AnalysisTreeTest, AJsxContainerHoldingOnlyCommentsGoesWithThem) {
  struct Case {
    std::string_view language;
    std::string with;
    std::string without;
  };
  // The pairs cover block and line comments, an empty `{}`, and two containers in a row. The `{x}`
  // container appears on both sides and has to survive. Removing text shifts every later byte
  // offset, and the second pair also drops line breaks, so equal hashes show that neither
  // positions nor that whitespace counts.
  const std::vector<Case> cases = {
      {"tsx", "const e = <div>{/* note */}<b>{x}</b></div>;\n",
       "const e = <div><b>{x}</b></div>;\n"},
      {"tsx", "const e = <div>\n  {// note\n  }\n  <b />\n</div>;\n",
       "const e = <div><b /></div>;\n"},
      {"tsx", "const e = <div>{}<b /></div>;\n", "const e = <div><b /></div>;\n"},
      {"javascript", "const e = <div>{/* a */}{/* b */}<b>{x}</b></div>;\n",
       "const e = <div><b>{x}</b></div>;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with);
    // Unlike literal folding, this removal belongs to both forms, so each pair must already match
    // in the full tree.
    for (const TreeForm form : {TreeForm::Full, TreeForm::Analysis}) {
      const AstTree with = parse_in_form(c.language, c.with, form);
      const AstTree without = parse_in_form(c.language, c.without, form);
      ASSERT_FALSE(holds_error_node(with.root()));
      EXPECT_EQ(subtree_hash(with.root()), subtree_hash(without.root()));
    }
  }
  // A container that holds code beside its comment stays.
  const AstTree kept =
      parse_in_form("tsx", "const e = <div>{/* a */ x}<b /></div>;\n", TreeForm::Full);
  const AstTree bare = parse_in_form("tsx", "const e = <div><b /></div>;\n", TreeForm::Full);
  EXPECT_NE(subtree_hash(kept.root()), subtree_hash(bare.root()));
}

// Nodes inside a literal still count for the depth limit, so both trees of a file fail alike.
TEST(AnalysisTreeTest, BothFormsRefuseTheSameDepth) {
  const auto* python = language_support_by_name("python");
  // Builds `x = f"{(((a)))}"` with 600 pairs of parentheses, so all the nesting sits inside one
  // literal. If depth were counted only after folding the literal to a leaf, the analysis form
  // would see a shallow tree and accept a file that the full form refuses.
  std::string deep = "x = f\"{";
  for (int i = 0; i < 600; ++i)
    deep += "(";
  deep += "a";
  for (int i = 0; i < 600; ++i)
    deep += ")";
  deep += "}\"\n";
  const auto full = python->parse(deep, 0);
  const auto analysis = python->parse_for_analysis(deep, 0);
  ASSERT_FALSE(full.has_value());
  ASSERT_FALSE(analysis.has_value());
  EXPECT_EQ(analysis.error().kind, CoreError::Kind::AstTooDeep);
}

} // namespace
} // namespace kovrix::core::lang
