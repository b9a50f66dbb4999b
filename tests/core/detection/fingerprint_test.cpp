/*
 * Checks which fragments of a syntax tree get a fingerprint, in what order, with what node count
 * and with what hash. Small trees are sketched with fingerprint_node, built by fingerprint_built
 * and passed to the fingerprinting functions; the results are compared as digests through hex or
 * as ranges through spans. Other tests parse real source text and look up expected ranges by
 * searching that text. The language argument matters throughout: with std::nullopt the import
 * rules are off, while literal collections are suppressed either way. Two tests use large trees
 * and compare an ordinary call with one made inside a parallel loop, which must give the same
 * list.
 */
#include "core/detection/fingerprint.h"

#include "core/base/parallel.h"
#include "core/lang/language.h"
#include "tests/support/ast_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace kovrix::core {
namespace {

using testing::AstSketch;

// Every node of these trees lies in file 4.
AstSketch fingerprint_node(std::string_view kind, std::uint64_t start, std::uint64_t end,
                           std::vector<AstSketch> children = {}) {
  return testing::ast_node(kind, start, end, std::move(children), 4);
}

// The sketched tree, built; a temporary that lives as long as the expression reading it.
lang::AstTree fingerprint_built(const AstSketch& sketch) {
  return testing::ast_tree(sketch);
}

// Writes each byte as two lowercase hex digits, so a digest can be compared with the literal
// strings in the golden test. The buffer has three chars because snprintf also writes a
// terminating NUL.
std::string hex(const FingerprintHash& h) {
  std::string out;
  for (auto b : h) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

using Span = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>; // start, end, node count

// Reduces fingerprints to range and node count, keeping their order, so an expected list also
// checks emission order. Hash and file id are dropped here and have to be checked separately.
std::vector<Span> spans(const std::vector<Fingerprint>& fps) {
  std::vector<Span> out;
  for (const auto& f : fps)
    out.emplace_back(f.start_byte, f.end_byte, f.node_count);
  return out;
}

// Golden digests computed independently of this code; a change here alters every stored id.
TEST(FingerprintTest, LargeTreeGivesTheSameListOnAllThreadsAsOnOne) {
  // Trees large enough to be cut into parts: a bundle whose wrapper holds every statement, and
  // a module whose huge literal table (suppressed, with all below it) sits among functions.
  std::string bundle = "(function () {\n";
  std::string module = "TABLE = [";
  for (int i = 0; i < 12000; ++i)
    module += std::to_string(i) + ", ";
  // The loop leaves a trailing comma and space, so the nested list becomes the table's last
  // element and puts a collection inside the collection.
  module += "[1, 2]]\n";
  // Each pass adds two statements to the wrapper's body, the function and its export, so the
  // wrapper ends up with 2400 direct statements; the module gains one top-level function per pass,
  // after the table.
  for (int i = 0; i < 1200; ++i) {
    const std::string n = std::to_string(i);
    bundle += "  function f" + n + "(a, b) { let t = a * " + n +
              "; for (let k = 0; k < b; k++) { t += k % 3 ? k : -k; } return [t, a, b]; }\n";
    bundle += "  exports.f" + n + " = f" + n + ";\n";
    module += "def f" + n + "(a, b):\n    t = a * " + n +
              "\n    for k in range(b):\n        t += k if k % 3 else -k\n    return [t, a]\n";
  }
  bundle += "})();\n";
  // The cases hold pointers to the two large strings instead of copies, so bundle and module must
  // be complete by now and outlive the loop.
  const std::array<std::pair<std::string_view, const std::string*>, 2> cases = {
      {{"javascript", &bundle}, {"python", &module}}};
  for (const auto& [language, source] : cases) {
    SCOPED_TRACE(language);
    auto tree = lang::language_support_by_name(language)->parse(*source, 2);
    ASSERT_TRUE(tree.has_value());
    ASSERT_GT(tree->node_count(), 40000u);
    const std::vector<Fingerprint> spread = fingerprint_tree(tree->root(), 5, language);
    // Inside a parallel loop the same call walks the tree on one thread.
    std::vector<Fingerprint> alone;
    // Only index 0 does any work, so alone has a single writer; index 1 returns at once and is
    // there so that the call runs within a loop of two.
    parallel::for_each_index(
        2,
        [&](std::size_t i) {
          if (i == 0)
            alone = fingerprint_tree(tree->root(), 5, language);
        },
        1, 2);
    // Two empty lists would also compare equal, so the comparison below means something only once
    // this holds.
    ASSERT_FALSE(alone.empty());
    EXPECT_TRUE(spread == alone);
  }
}

TEST(FingerprintTest, LargeSuppressedSubtreeStaysSuppressedWhenCutIntoParts) {
  // An import statement too large to be one part: everything below it stays unfingerprinted,
  // while the functions beside it are fingerprinted, on all threads as on one.
  std::uint64_t at = 0;
  // Builds consecutive statements of one kind and moves the shared offset at forward, so a second
  // call continues where the first stopped. Statement i holds i % 5 + 9 calls of three nodes each.
  // For i = 0 that is 9 calls, 28 nodes with the statement itself, over bytes 0 to 36; the next
  // statement starts at 36.
  const auto statements = [&](std::string_view kind, int count) {
    std::vector<AstSketch> out;
    for (int i = 0; i < count; ++i) {
      std::vector<AstSketch> calls;
      const std::uint64_t start = at;
      // Each call takes three bytes and at moves by four, which leaves a one-byte gap: the first
      // call covers 0 to 3 and the second 4 to 7. The second child alternates between identifier
      // and literal, and the varying number of calls keeps neighbouring statements from being
      // identical.
      for (int k = 0; k <= i % 5 + 8; ++k, at += 4)
        calls.push_back(fingerprint_node(
            "call", at, at + 3,
            {fingerprint_node("__ident__", at, at + 1),
             fingerprint_node(k % 2 != 0 ? "__literal__" : "__ident__", at + 2, at + 3)}));
      out.push_back(fingerprint_node(kind, start, at, std::move(calls)));
    }
    return out;
  };
  auto imported = statements("block", 800);
  // at has to be read after the statements are built, because building them is what advances it.
  // The import then ends exactly where its last statement does.
  const AstSketch import = fingerprint_node("import_statement", 0, at, std::move(imported));
  // Saved before the functions are built, since building them moves at on. The 800 statements hold
  // 8800 calls of four bytes, so this is 35200.
  const std::uint64_t import_end = at;
  auto functions = statements("function_declaration", 800);
  std::vector<AstSketch> top{import};
  top.insert(top.end(), functions.begin(), functions.end());
  const lang::AstTree tree = fingerprint_built(fingerprint_node("__file__", 0, at, std::move(top)));
  // Each group of 800 statements has 27200 nodes, 54402 in all with the import and the root, so
  // the import alone is larger than 16384 nodes.
  ASSERT_GT(tree.node_count(), 2 * 16384u);
  const std::vector<Fingerprint> spread = fingerprint_tree(tree.root(), 5, "javascript");
  std::vector<Fingerprint> alone;
  parallel::for_each_index(
      2,
      [&](std::size_t i) {
        if (i == 0)
          alone = fingerprint_tree(tree.root(), 5, "javascript");
      },
      1, 2);
  EXPECT_TRUE(spread == alone);
  ASSERT_FALSE(spread.empty());
  // The first function starts exactly at import_end, so a fragment ending at or before that offset
  // could only be the import or something inside it. Fragments that reach into the functions end
  // later and are not counted here.
  EXPECT_TRUE(std::none_of(spread.begin(), spread.end(),
                           [&](const Fingerprint& f) { return f.end_byte <= import_end; }));
}

// Covers the three forms that are hashed: a leaf, a node with children, and a window over
// siblings. The same identifier and literal give one digest as the children of a call and another
// as a window, so the two forms are told apart.
TEST(FingerprintTest, HashesMatchGoldenVectors) {
  const AstSketch ident = fingerprint_node("__ident__", 0, 3);
  const AstSketch literal = fingerprint_node("__literal__", 4, 6);
  EXPECT_EQ(hex(subtree_hash(fingerprint_built(ident).root())),
            "a23c148bd7d1c40d5b4c415c6b632ccc5e452bbecaf38990a6bb8547ed5c3fb3");
  EXPECT_EQ(
      hex(subtree_hash(fingerprint_built(fingerprint_node("call", 0, 6, {ident, literal})).root())),
      "a783bb4f7853ffd4905539c6f199835e7ffc81e3aff86ff7c185992315208ae0");

  std::vector<Fingerprint> windows;
  const lang::AstTree parent = fingerprint_built(fingerprint_node("call", 0, 6, {ident, literal}));
  hash_sibling_windows(parent.root().children(), 1, windows, std::nullopt);
  // Stops the test before windows[0] is read from an empty list.
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(hex(windows[0].hash),
            "829f94c679546b3c472239a550a84f8e5c8fe564ba55853012110a043dcbbabc");
  // The window runs from the start of its first sibling to the end of its last and counts only the
  // siblings' nodes, so the parent call is left out and the count is 2, not 3.
  EXPECT_EQ(spans(windows), (std::vector<Span>{{0, 6, 2}}));
  EXPECT_EQ(windows[0].file_id, 4u);
}

TEST(FingerprintTest, HashIgnoresOffsetsAndNames) {
  // Offsets never enter the hash: the same shape elsewhere hashes alike.
  const AstSketch a = fingerprint_node(
      "call", 0, 6, {fingerprint_node("__ident__", 0, 3), fingerprint_node("__literal__", 4, 6)});
  // Besides starting at 90, the children have other widths than in a, 5 and 3 bytes instead of 3
  // and 2, so neither position nor length may reach the hash.
  const AstSketch b = fingerprint_node(
      "call", 90, 99,
      {fingerprint_node("__ident__", 90, 95), fingerprint_node("__literal__", 96, 99)});
  EXPECT_EQ(subtree_hash(fingerprint_built(a).root()), subtree_hash(fingerprint_built(b).root()));
  // Dropping the literal child changes the shape, and the hash must follow, although the kind and
  // the range of the call stay the same.
  EXPECT_NE(subtree_hash(fingerprint_built(a).root()),
            subtree_hash(fingerprint_built(
                             fingerprint_node("call", 0, 6, {fingerprint_node("__ident__", 0, 3)}))
                             .root()));
}

TEST(FingerprintTest, TreeOrderIsPostOrderSubtreesThenWindowsByParentWidthStart) {
  // file
  //   stmt(0,8): ident(0,3) literal(4,8)
  //   stmt(10,20): ident(10,13)
  //   call(22,30): ident(22,24) ident(25,27) literal(28,30)
  const AstSketch root = fingerprint_node(
      "__file__", 0, 30,
      {fingerprint_node(
           "expression_statement", 0, 8,
           {fingerprint_node("__ident__", 0, 3), fingerprint_node("__literal__", 4, 8)}),
       fingerprint_node("return_statement", 10, 20, {fingerprint_node("__ident__", 10, 13)}),
       fingerprint_node("call", 22, 30,
                        {fingerprint_node("__ident__", 22, 24),
                         fingerprint_node("__ident__", 25, 27),
                         fingerprint_node("__literal__", 28, 30)})});
  // A minimum of 1 lets everything through. A window's count is the sum over its siblings: the
  // three statements have 3, 2 and 4 nodes, so the root's windows count 5, 6 and 9, while the root
  // itself counts 10. The root and its full-width window share the range 0 to 30 and both are
  // listed. The return statement has a single child and so gives no window.
  const std::vector<Fingerprint> fps =
      fingerprint_tree(fingerprint_built(root).root(), 1, std::nullopt);
  const std::vector<Span> expected = {
      // subtrees, post-order
      {0, 3, 1},
      {4, 8, 1},
      {0, 8, 3},
      {10, 13, 1},
      {10, 20, 2},
      {22, 24, 1},
      {25, 27, 1},
      {28, 30, 1},
      {22, 30, 4},
      {0, 30, 10},
      // root windows: width 2 at 0 and 1, then width 3
      {0, 20, 5},
      {10, 30, 6},
      {0, 30, 9},
      // first statement's window, then the call's (width 2 at 0, 1; width 3)
      {0, 8, 2},
      {22, 27, 2},
      {25, 30, 2},
      {22, 30, 3}};
  EXPECT_EQ(spans(fps), expected);
  for (const auto& f : fps)
    EXPECT_EQ(f.file_id, 4u);
}

TEST(FingerprintTest, MinNodesFiltersSubtreesAndWindows) {
  const AstSketch root = fingerprint_node(
      "__file__", 0, 30,
      {fingerprint_node(
           "expression_statement", 0, 8,
           {fingerprint_node("__ident__", 0, 3), fingerprint_node("__literal__", 4, 8)}),
       fingerprint_node("return_statement", 10, 20, {fingerprint_node("__ident__", 10, 13)})});
  // The limit is inclusive: the statement of exactly 3 nodes stays, while the return statement of
  // 2 and the window over identifier and literal, also 2, are dropped. The window over both
  // statements counts 3 + 2 = 5 and stays.
  EXPECT_EQ(spans(fingerprint_tree(fingerprint_built(root).root(), 3, std::nullopt)),
            (std::vector<Span>{{0, 8, 3}, {0, 30, 6}, {0, 20, 5}}));
  // The whole tree has 6 nodes, so a limit of 7 leaves nothing, not even the root.
  EXPECT_TRUE(fingerprint_tree(fingerprint_built(root).root(), 7, std::nullopt).empty());
}

TEST(FingerprintTest, IdenticalSiblingsFormNoWindows) {
  std::vector<AstSketch> statements;
  // The statements lie at 0 to 5, 10 to 15 and so on: they differ in position only, which the hash
  // ignores, so they count as identical.
  for (std::uint64_t i = 0; i < 10; ++i)
    statements.push_back(
        fingerprint_node("expression_statement", i * 10, i * 10 + 5,
                         {fingerprint_node("call", i * 10, i * 10 + 5,
                                           {fingerprint_node("__ident__", i * 10, i * 10 + 2)})}));
  const AstSketch root = fingerprint_node("block", 0, 95, statements);
  const std::vector<Fingerprint> fps =
      fingerprint_tree(fingerprint_built(root).root(), 1, std::nullopt);
  // 10 x 3 subtree nodes plus the block, and not a single window.
  EXPECT_EQ(fps.size(), 31u);
  // Windows are listed after all subtrees, so finding the block in last place also shows that no
  // window follows it.
  EXPECT_EQ(fps.back().start_byte, 0u);
  EXPECT_EQ(fps.back().end_byte, 95u);
}

TEST(FingerprintTest, FileRootCoveringItsOnlyChildIsNotEmitted) {
  const AstSketch child =
      fingerprint_node("function_definition", 2, 9, {fingerprint_node("__ident__", 2, 5)});
  struct Case {
    const char* name;
    AstSketch root;
    std::size_t expected;
  };
  // The root is left out only when its kind is __file__, it has one child and both cover the same
  // range. The child has 2 nodes, which is all the first case yields; a wider root or another kind
  // adds the root for 3. With two children there are 4 subtrees, root included, and one window,
  // making 5.
  const Case cases[] = {
      {"same range", fingerprint_node("__file__", 2, 9, {child}), 2},
      {"wider root", fingerprint_node("__file__", 0, 9, {child}), 3},
      {"two children",
       fingerprint_node("__file__", 2, 12, {child, fingerprint_node("__ident__", 10, 12)}), 5},
      {"other kind", fingerprint_node("module", 2, 9, {child}), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Fingerprint> out;
    const lang::AstTree tree = fingerprint_built(c.root);
    fingerprint_subtrees(tree.root(), 1, out, std::nullopt, false);
    std::vector<Fingerprint> windows;
    fingerprint_sibling_windows(tree.root(), 1, windows, std::nullopt, false);
    EXPECT_EQ(out.size() + windows.size(), c.expected);
  }
}

TEST(FingerprintTest, LiteralWindowsAreSkippedButMixedOnesKept) {
  // A list holding only literals counts as literal itself. Since it differs in kind from its
  // neighbours, no window below consists of identical siblings, and only the literal rule can
  // account for the empty result.
  const AstSketch literal_list = fingerprint_node(
      "list", 0, 9, {fingerprint_node("__literal__", 1, 2), fingerprint_node("__literal__", 4, 5)});
  const lang::AstTree all_literal =
      fingerprint_built(fingerprint_node("block", 0, 29,
                                         {fingerprint_node("__literal__", 0, 1), literal_list,
                                          fingerprint_node("__literal__", 20, 29)}));
  std::vector<Fingerprint> out;
  hash_sibling_windows(all_literal.root().children(), 1, out, std::nullopt);
  EXPECT_TRUE(out.empty());

  const lang::AstTree mixed = fingerprint_built(
      fingerprint_node("block", 0, 9,
                       {fingerprint_node("__literal__", 0, 1),
                        fingerprint_node("call", 3, 9, {fingerprint_node("__ident__", 3, 4)})}));
  // out is still empty from the check above, so it can be reused. The window counts 1 for the
  // literal and 2 for the call with its identifier; one sibling that is not literal is enough to
  // keep it.
  hash_sibling_windows(mixed.root().children(), 1, out, std::nullopt);
  EXPECT_EQ(spans(out), (std::vector<Span>{{0, 9, 3}}));
}

TEST(FingerprintTest, LiteralCollectionsAreNeverFingerprinted) {
  const AstSketch table = fingerprint_node(
      "dictionary", 0, 40,
      {fingerprint_node(
           "pair", 1, 10,
           {fingerprint_node("__literal__", 1, 4), fingerprint_node("__literal__", 6, 10)}),
       fingerprint_node(
           "pair", 12, 20,
           {fingerprint_node("__literal__", 12, 14),
            fingerprint_node("list", 16, 20, {fingerprint_node("__literal__", 17, 18)})})});
  // The suppressed table still counts towards what contains it. It has 8 nodes, so the assignment
  // counts 10 and the window over identifier and table 9. Suppression removes the table's own
  // fingerprints and those below it, not the fragments around it.
  const AstSketch root =
      fingerprint_node("assignment", 0, 40, {fingerprint_node("__ident__", 0, 0), table});
  // Only the assignment and the identifier are left; the dictionary and all below it are not.
  EXPECT_EQ(spans(fingerprint_tree(fingerprint_built(root).root(), 1, std::nullopt)),
            (std::vector<Span>{{0, 0, 1}, {0, 40, 10}, {0, 40, 9}}));
  EXPECT_FALSE(is_literal_collection(
      fingerprint_built(fingerprint_node("list", 0, 3, {fingerprint_node("__ident__", 1, 2)}))
          .root()));
  // A collection without children is not a literal collection; at least one literal is needed.
  EXPECT_FALSE(is_literal_collection(fingerprint_built(fingerprint_node("list", 0, 2)).root()));
}

TEST(FingerprintTest, ImportLikeKindsByLanguage) {
  struct Case {
    const char* language;
    const char* kind;
    bool expected;
  };
  // The answer depends on the pair of language and kind: import_statement counts for javascript
  // but not for rust, and use_declaration for rust but not for go. Python decorators count
  // although they import nothing, while the php and fsharp kinds listed here do not count.
  const Case cases[] = {
      {"go", "import_declaration", true},
      {"go", "package_clause", true},
      {"rust", "use_declaration", true},
      {"rust", "extern_crate_declaration", true},
      {"csharp", "using_directive", true},
      {"csharp", "file_scoped_namespace_declaration", true},
      {"python", "import_from_statement", true},
      {"python", "future_import_statement", true},
      {"python", "decorator", true},
      {"javascript", "import_statement", true},
      {"tsx", "import_statement", true},
      {"dart", "import_or_export", true},
      {"php", "namespace_use_declaration", false},
      {"fsharp", "import_decl", false},
      {"rust", "import_statement", false},
      {"go", "use_declaration", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + c.kind);
    EXPECT_EQ(is_import_like(c.language, c.kind), c.expected);
  }
}

TEST(FingerprintTest, ImportBoilerplateRules) {
  const AstSketch use =
      fingerprint_node("use_declaration", 0, 5, {fingerprint_node("__ident__", 4, 5)});
  // The second use declaration has no children, so it must be recognised by its kind alone.
  const AstSketch only_uses =
      fingerprint_node("declaration_list", 0, 20, {use, fingerprint_node("use_declaration", 6, 9)});
  const AstSketch export_clause = fingerprint_node(
      "export_statement", 0, 20,
      {fingerprint_node("export_clause", 0, 10), fingerprint_node("__literal__", 15, 20)});
  const AstSketch export_decl = fingerprint_node(
      "export_statement", 0, 20,
      {fingerprint_node("export_clause", 0, 10), fingerprint_node("lexical_declaration", 11, 20)});
  // Same shape as the docstring below, but an export statement needs an export clause to be
  // boilerplate; a literal by itself is not enough.
  const AstSketch export_literal =
      fingerprint_node("export_statement", 0, 5, {fingerprint_node("__literal__", 0, 5)});
  const AstSketch docstring =
      fingerprint_node("expression_statement", 0, 5, {fingerprint_node("__literal__", 0, 5)});
  const AstSketch call_stmt =
      fingerprint_node("expression_statement", 0, 5, {fingerprint_node("call", 0, 5)});
  // Without a child there is no literal to make it a docstring, so an empty statement must not
  // pass for one.
  const AstSketch empty_stmt = fingerprint_node("expression_statement", 0, 5);
  // The identifier standing for the condition is not an import, yet it does not keep the whole
  // statement from counting as boilerplate.
  const AstSketch guarded_imports = fingerprint_node(
      "if_statement", 0, 30,
      {fingerprint_node("__ident__", 3, 10),
       fingerprint_node("block", 12, 30, {fingerprint_node("import_statement", 12, 30)})});
  // One child that is not boilerplate, the call statement, is enough to make the whole block
  // ordinary code, even next to a docstring.
  const AstSketch block_with_call = fingerprint_node("block", 0, 10, {docstring, call_stmt});
  struct Case {
    const char* name;
    const char* language;
    const AstSketch* node;
    bool expected;
  };
  // The cases point to the sketches above, so one sketch can be tried under several languages: the
  // same container of uses is boilerplate in rust and not in go.
  const Case cases[] = {
      {"use", "rust", &use, true},
      {"container of uses", "rust", &only_uses, true},
      {"uses are not go imports", "go", &only_uses, false},
      {"export clause and source", "typescript", &export_clause, true},
      {"export clause is only js", "python", &export_clause, false},
      {"export with a declaration", "javascript", &export_decl, false},
      {"export of literals only", "javascript", &export_literal, false},
      {"docstring", "python", &docstring, true},
      {"docstring outside python", "rust", &docstring, false},
      {"call statement", "python", &call_stmt, false},
      {"childless statement", "python", &empty_stmt, false},
      {"if guarding imports", "python", &guarded_imports, true},
      {"block with a call", "python", &block_with_call, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_import_boilerplate(c.language, fingerprint_built(*c.node).root()), c.expected);
  }
}

TEST(FingerprintTest, ImportsAreSuppressedWithALanguageOnly) {
  const AstSketch fn = fingerprint_node(
      "function_item", 0, 40,
      {fingerprint_node(
           "use_declaration", 0, 10,
           {fingerprint_node("scoped_identifier", 4, 9, {fingerprint_node("__ident__", 4, 9)})}),
       fingerprint_node("call_expression", 12, 20, {fingerprint_node("__ident__", 12, 15)}),
       fingerprint_node("return_expression", 22, 30, {fingerprint_node("__ident__", 26, 30)})});
  // Nothing inside the use declaration, and no window containing it.
  const std::vector<Fingerprint> with_rust =
      fingerprint_tree(fingerprint_built(fn).root(), 1, "rust");
  // The function still counts all 8 of its nodes, the 3 of the use declaration included. Of the
  // three possible windows only the one over call and return remains, with 2 + 2 = 4 nodes.
  // Without a language the 8 subtrees and all 3 windows come out, 11 in total.
  EXPECT_EQ(spans(with_rust),
            (std::vector<Span>{
                {12, 15, 1}, {12, 20, 2}, {26, 30, 1}, {22, 30, 2}, {0, 40, 8}, {12, 30, 4}}));
  // Unsaved text has no language: the import is an ordinary fragment.
  EXPECT_EQ(fingerprint_tree(fingerprint_built(fn).root(), 1, std::nullopt).size(), 11u);
}

TEST(FingerprintTest, CollectImportRangesStopsAtTheImport) {
  const AstSketch root = fingerprint_node(
      "__file__", 0, 60,
      {fingerprint_node("import_statement", 0, 10, {fingerprint_node("import_statement", 2, 8)}),
       fingerprint_node("function_definition", 12, 60,
                        {fingerprint_node("block", 20, 60,
                                          {fingerprint_node("import_from_statement", 25, 40),
                                           fingerprint_node("decorator", 45, 50)})})});
  std::vector<ImportRange> out;
  collect_import_ranges(fingerprint_built(root).root(), "python", out);
  // The import at 2 to 8 lies inside another import and is not reported again, while the ones deep
  // in the function's block are found, in source order. The last field is the file id of the
  // nodes.
  EXPECT_EQ(out, (std::vector<ImportRange>{
                     {"python", 0, 10, 4}, {"python", 25, 40, 4}, {"python", 45, 50, 4}}));
  // The same tree is read again as php, where none of these kinds is an import, so the list must
  // start out empty for the check to hold.
  out.clear();
  collect_import_ranges(fingerprint_built(root).root(), "php", out);
  EXPECT_TRUE(out.empty());
}

TEST(FingerprintTest, ParsedPythonNeverFingerprintsImportsDecoratorsDocstringsOrTables) {
  const std::string source = R"("""Module doc."""
import os
from a import b

TABLE = {"a": 1, "b": [2, 3]}

@decorator
def f(x):
    """Doc."""
    return os.path.join(x, TABLE["a"])
)";
  const auto* python = lang::language_support_by_name("python");
  ASSERT_NE(python, nullptr);
  // The second argument is the file id, and each fingerprint taken from this tree must carry it.
  const auto root = python->parse(source, 6);
  ASSERT_TRUE(root.has_value());
  const std::vector<Fingerprint> fps = fingerprint_tree(root->root(), 1, "python");

  // Gives the first occurrence as a half-open byte range, so a text must appear in the source
  // exactly as written. The capital D keeps the search for the function's docstring from matching
  // the module's.
  const auto range_of = [&](std::string_view text) {
    const auto at = source.find(text);
    return std::pair<std::uint64_t, std::uint64_t>(at, at + text.size());
  };
  const std::pair<std::uint64_t, std::uint64_t> never[] = {
      range_of(R"("""Module doc.""")"),     range_of("import os"),  range_of("from a import b"),
      range_of(R"({"a": 1, "b": [2, 3]})"), range_of("@decorator"), range_of(R"("""Doc.""")")};
  for (const auto& f : fps) {
    EXPECT_EQ(f.file_id, 6u);
    for (const auto& [start, end] : never) {
      SCOPED_TRACE(source.substr(start, end - start));
      // Rejects a fragment equal to the range or lying inside it. A fragment that encloses the
      // whole range is allowed, as the table's assignment encloses its dictionary.
      EXPECT_FALSE(start <= f.start_byte && f.end_byte <= end)
          << "fragment " << f.start_byte << ".." << f.end_byte;
      // A window never starts inside boilerplate or spans part of it.
      EXPECT_FALSE(f.start_byte < end && end < f.end_byte && start < f.start_byte);
    }
  }
  const auto function =
      range_of("def f(x):\n    \"\"\"Doc.\"\"\"\n    return os.path.join(x, TABLE[\"a\"])");
  // Compares ranges only, so it cannot tell a subtree from a window that covers the same bytes.
  const auto has = [&](std::pair<std::uint64_t, std::uint64_t> r) {
    return std::any_of(fps.begin(), fps.end(), [&](const Fingerprint& f) {
      return f.start_byte == r.first && f.end_byte == r.second;
    });
  };
  // Suppressing the decorator must not take the function below it along: the definition, from def
  // to the end of the return statement, is still fingerprinted.
  EXPECT_TRUE(has(function));
  EXPECT_TRUE(has(range_of(R"(TABLE = {"a": 1, "b": [2, 3]})")));
  // No window pairs the docstring with the return statement: only the block itself spans both.
  const auto body =
      std::pair<std::uint64_t, std::uint64_t>(range_of(R"("""Doc.""")").first, function.second);
  EXPECT_EQ(std::count_if(fps.begin(), fps.end(),
                          [&](const Fingerprint& f) {
                            return f.start_byte == body.first && f.end_byte == body.second;
                          }),
            1);
}

TEST(FingerprintTest, ParsedImportsAreNeverInsideAFragment) {
  struct Case {
    const char* language;
    std::string source;
    std::vector<std::string> boilerplate; // texts no fragment may lie within or cut into
    std::string kept;                     // a text that is fingerprinted all the same
  };
  // In the rust case the braces of mod m are boilerplate as a whole, because they hold nothing but
  // uses. In the javascript case a plain export of everything is kept, while the form with a
  // namespace name and the one with an export clause are suppressed.
  const Case cases[] = {
      {"rust",
       "use std::io;\nextern crate foo;\nmod m { use a::b; use c::d; }\n"
       "fn f() { use x::y; let v = vec![1, 2]; }\n",
       {"use std::io;", "extern crate foo;", "{ use a::b; use c::d; }", "use x::y;"},
       "let v = vec![1, 2];"},
      {"javascript",
       "import x from \"y\";\nexport { a, b } from \"./m\";\nexport * from \"./n\";\n"
       "export * as ns from \"./k\";\nf(a, b);\n",
       {"import x from \"y\";", "export { a, b } from \"./m\";", "export * as ns from \"./k\";"},
       "export * from \"./n\";"},
      {"go",
       "package p\n\nimport \"fmt\"\n\nfunc f() { fmt.Println(1) }\n",
       {"package p", "import \"fmt\""},
       "fmt.Println(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const auto root = lang::language_support_by_name(c.language)->parse(c.source, 0);
    ASSERT_TRUE(root.has_value());
    const std::vector<Fingerprint> fps = fingerprint_tree(root->root(), 1, c.language);
    for (const auto& text : c.boilerplate) {
      SCOPED_TRACE(text);
      const std::uint64_t start = c.source.find(text);
      const std::uint64_t end = start + text.size();
      for (const auto& f : fps) {
        EXPECT_FALSE(start <= f.start_byte && f.end_byte <= end)
            << "fragment " << f.start_byte << ".." << f.end_byte;
        // This check and the next reject partial overlap from either side: a fragment that begins
        // before the text and ends inside it, or begins inside and ends after it. One that covers
        // the text entirely, such as the whole file, passes.
        EXPECT_FALSE(f.start_byte < start && start < f.end_byte && f.end_byte < end);
        EXPECT_FALSE(start < f.start_byte && f.start_byte < end && end < f.end_byte);
      }
    }
    // Guards against passing merely because too little was fingerprinted: a fragment with exactly
    // the range of the kept text has to exist.
    const std::uint64_t kept = c.source.find(c.kept);
    EXPECT_TRUE(std::any_of(fps.begin(), fps.end(), [&](const Fingerprint& f) {
      return f.start_byte == kept && f.end_byte == kept + c.kept.size();
    }));
  }
}

} // namespace
} // namespace kovrix::core
