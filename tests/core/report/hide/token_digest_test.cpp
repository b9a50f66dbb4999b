/*
 * Checks that a digest of a syntax node follows its tokens and not its layout or comments, and
 * that the cache in front of it returns the same values. The main table takes two files through
 * views to the body node around each mark, digests both and compares. The remaining tests call the
 * digest on nodes directly, then through a cache that keeps results by file and range, first from
 * one thread and then from many at once.
 */
#include "core/report/hide/token_digest.h"

#include "core/base/parallel.h"
#include "core/report/hide/snippets.h"
#include "tests/core/report/hide/cluster_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;

// Two files of one language, each marking a point inside one function body (the innermost node
// of kind `body`); `same` tells whether the two bodies should digest alike.
struct BodyPair {
  const char* name;
  const char* language;
  // Must be the node type that the language's grammar uses for a function body, so it changes with
  // the language: block, statement_block, compound_statement or function_body.
  const char* body;
  std::string a;
  std::string b;
  bool same;
};

TEST(TokenDigestTest, BodiesDifferOnlyByTokens) {
  // Spaces between tokens do not count, so x + 1 and x+1 digest alike, but spaces inside a string
  // do: 'a b' and 'a  b' differ. Text in a tsx element stands between the two: moving its lines to
  // another indentation changes nothing, while a second space within a line does. The cases that
  // expect a difference guard against a digest that drops too much, the others against one that
  // keeps too much.
  const std::vector<BodyPair> cases = {
      {"python: comments, indentation and blank lines", "python", "block",
       "def f(x):\n    ⟦y = x + 1⟧\n    return [y, 'a b']\n",
       "def f(x):\n  # note\n  ⟦y = x+1⟧  # why\n\n\n  return [\n      y,\n      'a b'\n  ]\n",
       true},
      {"python: string contents", "python", "block", "def f():\n    ⟦return 'a b'⟧\n",
       "def f():\n    ⟦return 'a  b'⟧\n", false},
      {"python: a string of one space against two", "python", "block",
       "def f():\n    ⟦return ' '⟧\n", "def f():\n    ⟦return '  '⟧\n", false},
      {"python: a changed operator", "python", "block", "def f(x):\n    ⟦return x + 1⟧\n",
       "def f(x):\n    ⟦return x - 1⟧\n", false},
      {"go: comments and blank lines", "go", "block",
       "package p\nfunc f(x int) int {\n\t⟦y := x + 1⟧\n\tif y > 2 { return y }\n\treturn 0\n}\n",
       "package p\nfunc f(x int) int {\n    // note\n    /* c */ ⟦y := x + 1⟧ // why\n\n\n"
       "    if y > 2 {\n        return y\n    }\n    return 0\n}\n",
       true},
      {"go: string contents", "go", "block", "package p\nfunc f() string {\n\t⟦return \"a\"⟧\n}\n",
       "package p\nfunc f() string {\n\t⟦return \"b\"⟧\n}\n", false},
      {"rust: line, block and doc comments", "rust", "block",
       "fn f(x: i32) -> i32 {\n    ⟦let y = x * 2;⟧\n    y\n}\n",
       "fn f(x: i32) -> i32 {\n  /// doc\n  /* c */ ⟦let y = x*2;⟧ // why\n\n  y\n}\n", true},
      {"rust: raw string contents", "rust", "block",
       "fn f() -> &'static str {\n    ⟦r#\"a\"#⟧\n}\n",
       "fn f() -> &'static str {\n    ⟦r#\"b\"#⟧\n}\n", false},
      {"typescript: comments and layout", "typescript", "statement_block",
       "function f(x: number): number {\n  ⟦const y = x + 1;⟧\n  return y;\n}\n",
       "function f(x: number): number {\n    /** doc */\n    ⟦const y = x + 1;⟧\n\n"
       "    return y; // why\n}\n",
       true},
      {"typescript: template contents", "typescript", "statement_block",
       "function f(x: number): string {\n  ⟦return `a ${x}`;⟧\n}\n",
       "function f(x: number): string {\n  ⟦return `b ${x}`;⟧\n}\n", false},
      {"tsx: a re-indented element", "tsx", "statement_block",
       "function F() {\n  ⟦return <div>\n    <b>hi</b>\n    there\n  </div>;⟧\n}\n",
       "function F() {\n    ⟦return <div>\n        <b>hi</b>\n        there\n    </div>;⟧\n}\n",
       true},
      {"tsx: element text", "tsx", "statement_block",
       "function F() {\n  ⟦return <b>hi there</b>;⟧\n}\n",
       "function F() {\n  ⟦return <b>hi  there</b>;⟧\n}\n", false},
      {"csharp: comments and layout", "csharp", "block",
       "class A { int M(int x) { ⟦return x + 1;⟧ } }",
       "class A {\n  int M(int x)\n  {\n    // note\n    ⟦return x + 1;⟧ /* why */\n  }\n}", true},
      {"php: every comment form", "php", "compound_statement",
       "<?php\nfunction f($x) {\n  ⟦return $x + 1;⟧\n}\n",
       "<?php\nfunction f($x) {\n  # a\n  // b\n  /* c */ ⟦return $x + 1;⟧\n}\n", true},
      {"dart: string contents outside child tokens", "dart", "function_body",
       "String f() {\n  ⟦return 'a b';⟧\n}\n", "String f() {\n  ⟦return 'a c';⟧\n}\n", false},
      {"dart: comments", "dart", "function_body", "int f(int x) {\n  ⟦return x + 1;⟧\n}\n",
       "int f(int x) {\n  // note\n  ⟦return x + 1;⟧ /* why */\n}\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterFixture fixture(c.language);
    fixture.file(c.a);
    fixture.file(c.b);
    const auto views = fixture.views();
    ASSERT_EQ(views.size(), 2u);
    std::vector<TokenDigest> digests;
    for (const auto& view : views) {
      // The mark only points into the body. What is digested is the whole enclosing node, so
      // statements outside the marks count as well, such as the return line in the first case.
      const auto body =
          innermost_node_of_kind(root_of(view.tree), view.start_byte, view.end_byte, c.body);
      // Stops the test before the dereference below when a grammar has no such node around the
      // mark.
      ASSERT_TRUE(body.has_value());
      const auto digest = node_token_digest(view, *body);
      ASSERT_TRUE(digest.has_value());
      digests.push_back(*digest);
    }
    EXPECT_EQ(digests[0] == digests[1], c.same);
  }
}

// Without the space both calls consist of the same seven characters, but the names split in
// different places: ab and c against a and bc. The digests must tell them apart.
TEST(TokenDigestTest, TokensDoNotRunTogether) {
  ClusterFixture fixture("python");
  const auto id = fixture.file("f(ab, c)\nf(a, bc)\n");
  const auto tree = fixture.trees.tree_for_file(id);
  const TSNode root = root_of(tree);
  const TSNode first = ts_node_named_child(root, 0);
  const TSNode second = ts_node_named_child(root, 1);
  const auto a = token_digest(std::span<const TSNode>(&first, 1), fixture.source(id), {});
  const auto b = token_digest(std::span<const TSNode>(&second, 1), fixture.source(id), {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The node covers eight bytes, "f(ab, c)", and the text passed here has two. A node that reaches
  // past its source gives no digest.
  EXPECT_FALSE(token_digest(std::span<const TSNode>(&first, 1), "f(", {}));
}

TEST(TokenDigestTest, CacheWalksEachRangeOnce) {
  ClusterFixture fixture("python");
  const auto id = fixture.file("def f():\n    return 1\n");
  // The view and the node below refer to data held by the fixture and the tree, so both have to
  // stay in scope while the cache is asked.
  const std::string_view source = fixture.source(id);
  const auto tree = fixture.trees.tree_for_file(id);
  const TSNode function = ts_node_named_child(root_of(tree), 0);
  TokenDigestCache cache;
  const auto first = cache.digest(id, function, source, {});
  ASSERT_TRUE(first.has_value());
  // Same file and range: the stored digest, whatever text is passed now.
  std::string edited(source);
  // Puts one digit in place of another, so the text keeps its length and the node's byte range
  // still fits it. A fresh walk over this text would see a different token.
  edited.replace(edited.find('1'), 1, "2");
  EXPECT_EQ(cache.digest(id, function, edited, {}), first);
  // Another file id is another key, so the edited text is walked this time and the 2 shows in the
  // digest. The two checks together show that the key holds the file and leaves out the text.
  EXPECT_NE(cache.digest(id + 1, function, edited, {}), first);
}

TEST(TokenDigestTest, CacheAskedForOneNodeFromManyThreadsGivesEachTheWalkedDigest) {
  // Every copy inside a bundled script's wrapper asks for the wrapper's digest at once: each
  // asker gets the digest of a walk of its own, whether it walked the node or waited for it.
  ClusterFixture fixture("javascript");
  std::string text = "(function () {\n";
  // Four hundred functions inside one wrapper make the node large, so that walking it takes a
  // while and the askers are likely to overlap.
  for (int i = 0; i < 400; ++i)
    text +=
        "  function f" + std::to_string(i) + "(a) { return g(a, " + std::to_string(i) + "); }\n";
  text += "})();\n";
  const auto id = fixture.file(text);
  const std::string_view source = fixture.source(id);
  const auto tree = fixture.trees.tree_for_file(id);
  const TSNode statement = ts_node_named_child(root_of(tree), 0);
  // Computed without the cache and before any thread starts, so the reference does not depend on
  // the code under test.
  const auto expected = token_digest(std::span<const TSNode>(&statement, 1), source, {});
  ASSERT_TRUE(expected.has_value());
  TokenDigestCache cache;
  constexpr std::size_t kAskers = 8;
  // One slot for each asker, sized before the threads run, so each writes its own element and none
  // of them resizes the vector.
  std::vector<std::optional<TokenDigest>> got(kAskers);
  parallel::for_each_index(
      kAskers, [&](std::size_t i) { got[i] = cache.digest(id, statement, source, {}); }, 1,
      kAskers);
  // An asker that came back with no digest fails here too, because expected is known to hold a
  // value.
  for (const auto& digest : got)
    EXPECT_EQ(digest, expected);
}

} // namespace
} // namespace kovrix::core::cluster_filters
