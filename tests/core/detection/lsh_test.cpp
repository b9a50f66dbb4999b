/*
 * Checks how a signature is computed from tokens and how its token stream is chosen from a tree.
 * Small sketched trees and byte ranges go into fingerprint_signature or canonical_signature, and
 * the result is compared with minhash_signature over an expected token list. Where no usable
 * stream exists, the expected value is unique_signature, which depends on the fingerprint instead
 * of on tokens. The tests share no state, so each can run alone and in any order.
 */
#include "core/detection/lsh.h"

#include "core/detection/lsh/token_streams.h"
#include "core/lang/language.h"
#include "tests/core/detection/lsh/lsh_fixture.h"
#include "tests/support/ast_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace kovrix::core {
namespace {

using lang::AstNode;
using lang::AstTree;

using lsh::canonical_tokens;
using lsh::fragment_tokens;
using lsh::fragment_tokens_without_imports;
using lsh::range_has_import_boilerplate;
using lsh::fixture::fragment;
using lsh::fixture::rust_function;
using testing::ast_node;
using testing::ast_tree;
using testing::AstSketch;

// Golden values computed independently of this code.
TEST(SignatureTest, MatchesGoldenVectors) {
  // Five tokens make exactly one shingle, so this must equal minhash_update over that single
  // shingle. The equality also shows that the fragment's range does not enter the signature once
  // there are enough tokens.
  const std::vector<Token> tokens = {"a", "b", "c", "d", "e"};
  const MinHashSignature one_shingle = minhash_signature(tokens, fragment(0, 1));
  // Literal slot values catch a changed hash or token encoding that the comparison of the two
  // functions would miss, because both would change together.
  EXPECT_EQ(one_shingle.slots[0], 0x439bb73369516bf1u);
  EXPECT_EQ(one_shingle.slots[127], 0x4b9d897a92bd6077u);
  const Shingle shingle = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(minhash_update(std::span<const Shingle>(&shingle, 1)), one_shingle);

  // The unique signature of an `__ident__` leaf fingerprint covering bytes 3..12.
  Fingerprint leaf =
      fingerprint_tree(ast_tree(ast_node("__ident__", 3, 12)).root(), 1, std::nullopt).at(0);
  // The minimum of 1 passed to fingerprint_tree lets a lone leaf yield a fingerprint; if it
  // yielded none, at(0) would throw.
  const MinHashSignature unique = unique_signature(leaf);
  EXPECT_EQ(unique.slots[0], 0xe97bb8e79c9dd1f0u);
  EXPECT_EQ(unique.slots[127], 0x352a248ac660b937u);
}

// Four tokens or none cannot fill a five-token shingle, so the signature falls back to one made
// from the fingerprint. Without the fallback, all such fragments would get the same signature,
// that of an empty shingle list, and would match each other.
TEST(SignatureTest, FewerThanFiveTokensGiveTheUniqueSignature) {
  const std::vector<Token> four = {"call", "__ident__", "argument_list", "__literal__"};
  const Fingerprint here = fragment(0, 10);
  const Fingerprint there = fragment(20, 30);
  EXPECT_EQ(minhash_signature(four, here), unique_signature(here));
  EXPECT_EQ(minhash_signature({}, here), unique_signature(here));
  // Identical tiny fragments in different places never look alike.
  EXPECT_NE(minhash_signature(four, here), minhash_signature(four, there));
}

// Six tokens give 6 - 5 + 1 = 2 overlapping shingles, a..e and b..f.
TEST(SignatureTest, ShinglesCombineBySlotMinimum) {
  const std::vector<Token> six = {"a", "b", "c", "d", "e", "f"};
  const Shingle first = {"a", "b", "c", "d", "e"};
  const Shingle second = {"b", "c", "d", "e", "f"};
  const MinHashSignature signature = minhash_signature(six, fragment(0, 1));
  const std::vector<Shingle> both = {first, second};
  // A minimum ignores order and repeats, so a shingle that occurs twice in a fragment weighs no
  // more than one that occurs once.
  const std::vector<Shingle> reversed_with_repeat = {second, first, second};
  EXPECT_EQ(minhash_update(both), signature);
  EXPECT_EQ(minhash_update(reversed_with_repeat), signature);

  const MinHashSignature a = minhash_update(std::span<const Shingle>(&first, 1));
  const MinHashSignature b = minhash_update(std::span<const Shingle>(&second, 1));
  for (std::size_t k = 0; k < kMinHashSlots; ++k)
    EXPECT_EQ(signature.slots[k], std::min(a.slots[k], b.slots[k]));
  // If this were equal, the second shingle would have lowered no slot, and the loop above would
  // say nothing about combining.
  EXPECT_NE(signature, a);
  // With no shingles, a slot keeps the largest 64-bit value, the neutral start for a minimum.
  EXPECT_EQ(minhash_update({}).slots[5], std::numeric_limits<std::uint64_t>::max());
}

// Both lists join to "abcdef" and form one shingle each. Hashing the bare concatenation would make
// them equal, so the boundaries between tokens have to be part of what is hashed.
TEST(SignatureTest, TokenBoundariesMatter) {
  const std::vector<Token> joined = {"ab", "c", "d", "e", "f"};
  const std::vector<Token> split = {"a", "bc", "d", "e", "f"};
  EXPECT_NE(minhash_signature(joined, fragment(0, 1)), minhash_signature(split, fragment(0, 1)));
}

TEST(SignatureTest, RustImportsLeaveTheStreamOnlyWhenPresent) {
  const AstTree with_use_tree = ast_tree(rust_function(true));
  const AstTree without_use_tree = ast_tree(rust_function(false));
  const AstNode with_use = with_use_tree.root();
  const AstNode without_use = without_use_tree.root();
  const Fingerprint fp_with = fragment(0, 60);
  const Fingerprint fp_without = fragment(12, 60);

  EXPECT_TRUE(range_has_import_boilerplate(with_use, 0, 60, "rust"));
  EXPECT_FALSE(range_has_import_boilerplate(without_use, 12, 60, "rust"));

  // The root and the function share 0..60; the root is found first and carries `__file__`.
  const std::vector<Token> expected_with = {"__file__",  "function_item",     "let_declaration",
                                            "__ident__", "call_expression",   "__ident__",
                                            "arguments", "return_expression", "binary_expression",
                                            "__ident__", "__literal__"};
  // The expected list has no token for the import, though the range 0..60 takes it in. Its 11
  // tokens give 7 shingles, well clear of the fallback.
  EXPECT_EQ(fingerprint_signature(fp_with, with_use, "rust"),
            minhash_signature(expected_with, fp_with));

  // The expected stream starts at the root's first child, so the range 12..60 has to select the
  // function and not the root. With no import to drop, the plain fragment_tokens stream is used.
  const AstNode fn = without_use.children()[0];
  EXPECT_EQ(fingerprint_signature(fp_without, without_use, "rust"),
            minhash_signature(fragment_tokens(fn), fp_without));
  // Without a language the import stays in the stream.
  EXPECT_EQ(fingerprint_signature(fp_with, with_use, std::nullopt),
            minhash_signature(fragment_tokens(with_use), fp_with));
}

TEST(SignatureTest, MissingTreeOrUnmatchedRangeGivesTheUniqueSignature) {
  // The sketch is kept in a variable because its let and return subtrees are used again in the
  // second tree below.
  const AstSketch function = rust_function(false);
  const AstTree tree = ast_tree(function);
  const AstNode root = tree.root();
  // let + return + identifier in a block: 12..60 is a run of two siblings, not one node.
  const AstTree run_only_tree = ast_tree(
      ast_node("__file__", 0, 70,
               {ast_node("block", 0, 70,
                         {function.children[0].children[0], function.children[0].children[1],
                          ast_node("__ident__", 62, 70)})}));
  // The run is the first two of the block's three children, while the block and the root both span
  // 0..70, so neither matches 12..60.
  const AstNode run_only = run_only_tree.root();
  struct Case {
    const char* name;
    Fingerprint fp;
    std::optional<AstNode> tree;
    std::optional<std::string_view> language;
  };
  // Each row fails to find a stream for its own reason. A start of 13 misses the node at 12 by one
  // byte, which shows that bounds must match exactly, in Python too.
  const Case cases[] = {
      {"no tree", fragment(12, 60), std::nullopt, "rust"},
      {"no node spans it", fragment(13, 60), root, "rust"},
      {"no node or run spans it (python)", fragment(13, 60), root, "python"},
      {"sibling window outside python", fragment(12, 60, 3), run_only, "go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fingerprint_signature(c.fp, c.tree, c.language), unique_signature(c.fp));
  }
  EXPECT_EQ(canonical_signature(fragment(12, 60), std::nullopt, "rust"),
            unique_signature(fragment(12, 60)));
  EXPECT_EQ(canonical_signature(fragment(13, 60), root, "rust"),
            unique_signature(fragment(13, 60)));
  // Python streams read sibling runs, and so does the canonical stream in every language.
  EXPECT_NE(fingerprint_signature(fragment(12, 60, 3), run_only, "python"),
            unique_signature(fragment(12, 60, 3)));
  // Inequality proves only that a stream of at least five tokens was found; it does not pin which
  // tokens it holds.
  EXPECT_NE(canonical_signature(fragment(12, 60, 3), run_only, "go"),
            unique_signature(fragment(12, 60, 3)));
}

TEST(SignatureTest, PythonStreamsLeaveOutDecoratorsImportsAndDocstrings) {
  // decorated_definition(0,80): decorator(0,10)[ident]  function_definition(11,80)[ident(15,18)
  //   parameters(18,20) block(22,80)[docstring(22,30)[literal] import(31,40)[ident]
  //   return(41,80)[call(48,80)[ident(48,50) argument_list(50,80)[ident(51,52)]]]]]
  const AstTree tree = ast_tree(ast_node(
      "__file__", 0, 80,
      {ast_node(
          "decorated_definition", 0, 80,
          {ast_node("decorator", 0, 10, {ast_node("__ident__", 1, 10)}),
           ast_node(
               "function_definition", 11, 80,
               {ast_node("__ident__", 15, 18), ast_node("parameters", 18, 20),
                ast_node(
                    "block", 22, 80,
                    {ast_node("expression_statement", 22, 30, {ast_node("__literal__", 22, 30)}),
                     ast_node("import_statement", 31, 40, {ast_node("__ident__", 38, 40)}),
                     ast_node("return_statement", 41, 80,
                              {ast_node("call", 48, 80,
                                        {ast_node("__ident__", 48, 50),
                                         ast_node("argument_list", 50, 80,
                                                  {ast_node("__ident__", 51, 52)})})})})})})}));
  const AstNode root = tree.root();
  // This range selects the function_definition. The decorator at 0..10 lies outside it, while the
  // docstring at 22..30 and the import at 31..40 lie inside and must be filtered out.
  const Fingerprint fp = fragment(11, 80);
  // The function's subtree has 13 nodes; the docstring and the import take away two each, which
  // leaves these nine in preorder.
  const std::vector<Token> expected = {
      "function_definition", "__ident__",     "parameters", "block", "return_statement", "call",
      "__ident__",           "argument_list", "__ident__"};
  EXPECT_EQ(fragment_tokens_without_imports(root, fp, "python"), expected);
  EXPECT_EQ(fingerprint_signature(fp, root, "python"), minhash_signature(expected, fp));

  // The same nine nodes in the same order: canonical naming replaces some node kinds, such as call
  // by __call__, and leaves block and __ident__ as they are.
  const std::vector<Token> canonical = {"__fn__",    "__ident__",  "__params__",
                                        "block",     "__return__", "__call__",
                                        "__ident__", "__args__",   "__ident__"};
  EXPECT_EQ(canonical_tokens(root, fp, "python"), canonical);
  EXPECT_EQ(canonical_signature(fp, root, "python"), minhash_signature(canonical, fp));
}

} // namespace
} // namespace kovrix::core
