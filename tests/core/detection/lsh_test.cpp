#include "core/detection/lsh.h"

#include "core/detection/lsh/shingle_values.h"
#include "core/detection/lsh/token_streams.h"
#include "core/detection/lsh/tree_signer.h"
#include "core/lang/language.h"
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

using testing::ast_node;
using testing::ast_tree;
using testing::AstSketch;

Fingerprint fragment(std::uint64_t start, std::uint64_t end, std::uint8_t seed = 1) {
  FingerprintHash hash{};
  hash.fill(seed);
  return make_fingerprint(hash, start, end, 0, 0);
}

// Golden values computed independently of this code.
TEST(SignatureTest, MatchesGoldenVectors) {
  const std::vector<Token> tokens = {"a", "b", "c", "d", "e"};
  const MinHashSignature one_shingle = minhash_signature(tokens, fragment(0, 1));
  EXPECT_EQ(one_shingle.slots[0], 0x439bb73369516bf1u);
  EXPECT_EQ(one_shingle.slots[127], 0x4b9d897a92bd6077u);
  const Shingle shingle = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(minhash_update(std::span<const Shingle>(&shingle, 1)), one_shingle);

  // The unique signature of an `__ident__` leaf fingerprint covering bytes 3..12.
  Fingerprint leaf =
      fingerprint_tree(ast_tree(ast_node("__ident__", 3, 12)).root(), 1, std::nullopt).at(0);
  const MinHashSignature unique = unique_signature(leaf);
  EXPECT_EQ(unique.slots[0], 0xe97bb8e79c9dd1f0u);
  EXPECT_EQ(unique.slots[127], 0x352a248ac660b937u);
}

TEST(SignatureTest, FewerThanFiveTokensGiveTheUniqueSignature) {
  const std::vector<Token> four = {"call", "__ident__", "argument_list", "__literal__"};
  const Fingerprint here = fragment(0, 10);
  const Fingerprint there = fragment(20, 30);
  EXPECT_EQ(minhash_signature(four, here), unique_signature(here));
  EXPECT_EQ(minhash_signature({}, here), unique_signature(here));
  // Identical tiny fragments in different places never look alike.
  EXPECT_NE(minhash_signature(four, here), minhash_signature(four, there));
}

TEST(SignatureTest, ShinglesCombineBySlotMinimum) {
  const std::vector<Token> six = {"a", "b", "c", "d", "e", "f"};
  const Shingle first = {"a", "b", "c", "d", "e"};
  const Shingle second = {"b", "c", "d", "e", "f"};
  const MinHashSignature signature = minhash_signature(six, fragment(0, 1));
  const std::vector<Shingle> both = {first, second};
  const std::vector<Shingle> reversed_with_repeat = {second, first, second};
  EXPECT_EQ(minhash_update(both), signature);
  EXPECT_EQ(minhash_update(reversed_with_repeat), signature);

  const MinHashSignature a = minhash_update(std::span<const Shingle>(&first, 1));
  const MinHashSignature b = minhash_update(std::span<const Shingle>(&second, 1));
  for (std::size_t k = 0; k < kMinHashSlots; ++k)
    EXPECT_EQ(signature.slots[k], std::min(a.slots[k], b.slots[k]));
  EXPECT_NE(signature, a);
  EXPECT_EQ(minhash_update({}).slots[5], std::numeric_limits<std::uint64_t>::max());
}

TEST(SignatureTest, EveryWayOfFoldingTakesTheUnsignedMinimum) {
  // Values either side of the top bit, equal ones, and the extremes: a signed compare, or a
  // lane taken from the wrong side, shows in some slot.
  std::mt19937_64 random(7);
  MinHashSignature sig;
  MinHashSignature values;
  for (std::size_t k = 0; k < kMinHashSlots; ++k) {
    sig.slots[k] = random();
    values.slots[k] = k % 5 == 0 ? sig.slots[k] : random();
  }
  sig.slots[1] = std::numeric_limits<std::uint64_t>::max();
  values.slots[2] = std::numeric_limits<std::uint64_t>::max();
  sig.slots[3] = 0;
  values.slots[4] = 0;
  sig.slots[6] = std::uint64_t{1} << 63;
  values.slots[6] = (std::uint64_t{1} << 63) - 1;
  MinHashSignature expected;
  for (std::size_t k = 0; k < kMinHashSlots; ++k)
    expected.slots[k] = std::min(sig.slots[k], values.slots[k]);
  const auto folds = lsh::fold_min_each_way(sig, values);
  ASSERT_FALSE(folds.empty());
  for (std::size_t way = 0; way < folds.size(); ++way)
    EXPECT_EQ(folds[way], expected) << "way " << way;
}

TEST(SignatureTest, TokenBoundariesMatter) {
  const std::vector<Token> joined = {"ab", "c", "d", "e", "f"};
  const std::vector<Token> split = {"a", "bc", "d", "e", "f"};
  EXPECT_NE(minhash_signature(joined, fragment(0, 1)), minhash_signature(split, fragment(0, 1)));
}

TEST(SignatureTest, CanonicalTokenTable) {
  struct Case {
    std::string_view kind;
    std::string_view token;
  };
  const Case cases[] = {
      {"call", "__call__"},
      {"invocation_expression", "__call__"},
      {"mutable_specifier", "__modifier__"},
      {"parameter_list", "__params__"},
      {"let_declaration", "__assign__"},
      {"local_declaration_statement", "__assign__"},
      {"if_expression", "__if__"},
      {"function_definition", "__fn__"},
      {"method_declaration", "__fn__"},
      {"for_expression", "__for__"},
      {"argument_list", "__args__"},
      {"comparison_operator", "__binary__"},
      {"return_expression", "__return__"},
      {"range_expression", "__range__"},
      {"expression_statement", "__expr__"},
      {"__ident__", "__ident__"},
      {"__literal__", "__literal__"},
      {"call_expression", "call_expression"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(lsh::canonical_token(c.kind), c.token);
  }
}

// fn(0,60): use(0,10)[ident(4,9)]  let(12,30)[ident(16,17) call(20,29)[ident(20,25) args(25,29)]]
//           ret(32,60)[binary(39,59)[ident(39,40) literal(43,59)]]
AstSketch rust_function(bool with_use) {
  std::vector<AstSketch> body;
  if (with_use)
    body.push_back(ast_node("use_declaration", 0, 10, {ast_node("__ident__", 4, 9)}));
  body.push_back(
      ast_node("let_declaration", 12, 30,
               {ast_node("__ident__", 16, 17),
                ast_node("call_expression", 20, 29,
                         {ast_node("__ident__", 20, 25), ast_node("arguments", 25, 29)})}));
  body.push_back(
      ast_node("return_expression", 32, 60,
               {ast_node("binary_expression", 39, 59,
                         {ast_node("__ident__", 39, 40), ast_node("__literal__", 43, 59)})}));
  return ast_node("__file__", 0, 60, {ast_node("function_item", with_use ? 0 : 12, 60, body)});
}

TEST(SignatureTest, FragmentNodesFindsANodeOrASiblingRun) {
  const AstTree tree = ast_tree(rust_function(true));
  const AstNode root = tree.root();
  const AstNode fn = root.children()[0];
  struct Case {
    const char* name;
    std::uint64_t start, end;
    std::vector<AstNode> expected; // empty: none
  };
  const Case cases[] = {
      {"the node", 12, 30, {fn.children()[1]}},
      {"sibling run", 0, 30, {fn.children()[0], fn.children()[1]}},
      {"let and return", 12, 60, {fn.children()[1], fn.children()[2]}},
      {"inner run", 20, 29, {fn.children()[1].children()[1]}},
      {"no run ends there", 0, 25, {}},
      {"outside the tree", 50, 70, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = lsh::fragment_nodes(root, c.start, c.end);
    if (c.expected.empty()) {
      EXPECT_FALSE(found.has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, c.expected);
    }
  }
  EXPECT_EQ(lsh::node_spanning(root, 20, 29), fn.children()[1].children()[1]);
  EXPECT_FALSE(lsh::node_spanning(root, 0, 30).has_value());
}

TEST(SignatureTest, RustImportsLeaveTheStreamOnlyWhenPresent) {
  const AstTree with_use_tree = ast_tree(rust_function(true));
  const AstTree without_use_tree = ast_tree(rust_function(false));
  const AstNode with_use = with_use_tree.root();
  const AstNode without_use = without_use_tree.root();
  const Fingerprint fp_with = fragment(0, 60);
  const Fingerprint fp_without = fragment(12, 60);

  EXPECT_TRUE(lsh::range_has_import_boilerplate(with_use, 0, 60, "rust"));
  EXPECT_FALSE(lsh::range_has_import_boilerplate(without_use, 12, 60, "rust"));

  // The root and the function share 0..60; the root is found first and carries `__file__`.
  const std::vector<Token> expected_with = {"__file__",  "function_item",     "let_declaration",
                                            "__ident__", "call_expression",   "__ident__",
                                            "arguments", "return_expression", "binary_expression",
                                            "__ident__", "__literal__"};
  EXPECT_EQ(fingerprint_signature(fp_with, with_use, "rust"),
            minhash_signature(expected_with, fp_with));

  const AstNode fn = without_use.children()[0];
  EXPECT_EQ(fingerprint_signature(fp_without, without_use, "rust"),
            minhash_signature(lsh::fragment_tokens(fn), fp_without));
  // Without a language the import stays in the stream.
  EXPECT_EQ(fingerprint_signature(fp_with, with_use, std::nullopt),
            minhash_signature(lsh::fragment_tokens(with_use), fp_with));
}

TEST(SignatureTest, MissingTreeOrUnmatchedRangeGivesTheUniqueSignature) {
  const AstSketch function = rust_function(false);
  const AstTree tree = ast_tree(function);
  const AstNode root = tree.root();
  // let + return + identifier in a block: 12..60 is a run of two siblings, not one node.
  const AstTree run_only_tree = ast_tree(
      ast_node("__file__", 0, 70,
               {ast_node("block", 0, 70,
                         {function.children[0].children[0], function.children[0].children[1],
                          ast_node("__ident__", 62, 70)})}));
  const AstNode run_only = run_only_tree.root();
  struct Case {
    const char* name;
    Fingerprint fp;
    std::optional<AstNode> tree;
    std::optional<std::string_view> language;
  };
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
  const Fingerprint fp = fragment(11, 80);
  const std::vector<Token> expected = {
      "function_definition", "__ident__",     "parameters", "block", "return_statement", "call",
      "__ident__",           "argument_list", "__ident__"};
  EXPECT_EQ(lsh::fragment_tokens_without_imports(root, fp, "python"), expected);
  EXPECT_EQ(fingerprint_signature(fp, root, "python"), minhash_signature(expected, fp));

  const std::vector<Token> canonical = {"__fn__",    "__ident__",  "__params__",
                                        "block",     "__return__", "__call__",
                                        "__ident__", "__args__",   "__ident__"};
  EXPECT_EQ(lsh::canonical_tokens(root, fp, "python"), canonical);
  EXPECT_EQ(canonical_signature(fp, root, "python"), minhash_signature(canonical, fp));
}

TEST(SignatureTest, CollectLeavesFindsIdentifiersAndLiteralsInPreOrder) {
  const AstTree tree = ast_tree(
      ast_node("call", 0, 20,
               {ast_node("__ident__", 0, 3),
                ast_node("argument_list", 3, 20,
                         {ast_node("__literal__", 4, 10, {ast_node("string_content", 5, 9)}),
                          ast_node("__ident__", 12, 19)})}));
  std::vector<lsh::LeafRecord> leaves;
  lsh::collect_leaves(tree.root(), leaves);
  EXPECT_EQ(leaves, (std::vector<lsh::LeafRecord>{
                        {"__ident__", 0, 3}, {"__literal__", 4, 10}, {"__ident__", 12, 19}}));
  leaves.clear();
  lsh::collect_leaves(ast_tree(ast_node("block", 0, 5, {ast_node("pass_statement", 0, 4)})).root(),
                      leaves);
  EXPECT_TRUE(leaves.empty());
}

} // namespace
} // namespace kovrix::core

namespace kovrix::core {
namespace {

struct ParsedFile {
  std::string name;
  std::string language;
  AstTree tree;
};

// Sources with imports where the stream must leave them out: at the top, inside bodies, as
// decorators and docstrings, and as re-export boilerplate; long enough for many blocks of
// shingle positions.
std::vector<std::pair<std::string, std::string>> generated_sources() {
  std::string py = "\"\"\"Module docstring.\"\"\"\nimport os\nfrom a import b\n\n";
  std::string rs = "use std::io;\n\n";
  std::string ts = "import { a } from './a';\nexport * from './b';\n\n";
  std::string go = "package main\n\nimport \"fmt\"\n\n";
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    py += "@decorate(" + n + ")\ndef f" + n + "(a, b=" + n + "):\n    \"\"\"Doc.\"\"\"\n" +
          "    import sys\n    if a > b:\n        return [x * " + n + " for x in range(b)]\n" +
          "    for x in range(b):\n        a += g(x, a)\n    class C" + n +
          ":\n        def m(self):\n            from c import d\n            return d(self)\n" +
          "    return a\n\n";
    rs += "fn f" + n + "(a: u32, b: u32) -> u32 {\n    use std::fmt;\n    let c = a + b * " + n +
          ";\n    if c > 10 { return c; }\n    for x in 0..b { let _ = g(x, c); }\n    c\n}\n\n";
    ts += "export function f" + n + "(a: number, b: number): number {\n  const c = a + b * " + n +
          ";\n  if (c > 10) { return c; }\n  for (let x = 0; x < b; x++) { g(x, c); }\n" +
          "  return c;\n}\n\n";
    go += "func f" + n + "(a int, b int) int {\n\tc := a + b*" + n +
          "\n\tif c > 10 {\n\t\treturn c\n\t}\n\tfor x := 0; x < b; x++ {\n\t\tfmt.Println(x)\n" +
          "\t}\n\treturn c\n}\n\n";
  }
  return {{"generated.py", py}, {"generated.rs", rs}, {"generated.ts", ts}, {"generated.go", go}};
}

std::vector<ParsedFile> parsed_files() {
  std::vector<std::pair<std::string, std::string>> sources = generated_sources();
  std::vector<std::filesystem::path> fixtures;
  for (const auto& dir :
       std::filesystem::directory_iterator(std::filesystem::path(KOVRIX_FIXTURES_DIR) / "lang"))
    for (const auto& file : std::filesystem::directory_iterator(dir.path()))
      fixtures.push_back(file.path());
  std::sort(fixtures.begin(), fixtures.end());
  for (const auto& path : fixtures) {
    std::ifstream in(path, std::ios::binary);
    sources.emplace_back(path.string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::vector<ParsedFile> parsed;
  std::uint32_t id = 0;
  for (const auto& [name, source] : sources) {
    const lang::LanguageProfile* support = lang::language_support_for_path(name);
    if (support == nullptr)
      continue;
    auto root = support->parse(source, id++);
    if (!root)
      continue;
    parsed.push_back({name, std::string(support->name), std::move(*root)});
  }
  return parsed;
}

// Every fingerprint of the file, every node's own range (nodes inside import subtrees
// included) and ranges that match nothing.
std::vector<Fingerprint> probe_fragments(const AstNode& root, std::string_view language) {
  std::vector<Fingerprint> probes = fingerprint_tree(root, 1, language);
  std::vector<AstNode> pending{root};
  while (!pending.empty()) {
    const AstNode n = pending.back();
    pending.pop_back();
    probes.push_back(fragment(n.start_byte(), n.end_byte(), 7));
    probes.push_back(fragment(n.start_byte() + 1, n.end_byte(), 9));
    for (const auto& child : n.children())
      pending.push_back(child);
  }
  return probes;
}

// How often a signer, one-at-a-time and in a batch, plain and canonical, disagrees with signing
// each fragment from its own nodes. Plain and canonical alternate, so that neither relies on the
// other's tables. The batch is signed whole and again in short slices, which cover parts of the
// tree only, with the unique signatures only flagged.
std::size_t signer_mismatches(AstNode root, std::optional<std::string_view> language,
                              std::span<const Fingerprint> probes) {
  lsh::TreeSigner signer(root, language);
  std::vector<MinHashSignature> batch(probes.size());
  lsh::TreeSigner(root, language).signatures(probes, batch);
  std::vector<MinHashSignature> sliced(probes.size());
  std::vector<std::uint8_t> unique(probes.size(), 2);
  lsh::TreeSigner slicer(root, language);
  constexpr std::size_t kSlice = 5;
  for (std::size_t from = 0; from < probes.size(); from += kSlice) {
    const std::size_t count = std::min(kSlice, probes.size() - from);
    slicer.signatures(probes.subspan(from, count), std::span(sliced).subspan(from, count),
                      std::span(unique).subspan(from, count));
  }
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const Fingerprint& probe = probes[i];
    const MinHashSignature expected = fingerprint_signature(probe, root, language);
    mismatches += signer.signature(probe) != expected;
    mismatches += batch[i] != expected;
    mismatches += signer.canonical(probe) != canonical_signature(probe, root, language);
    if (unique[i] == 1)
      mismatches += expected != unique_signature(probe);
    else
      mismatches += unique[i] != 0 || sliced[i] != expected;
  }
  return mismatches;
}

TEST(TreeSignerTest, AgreesWithSigningEachFragmentOnRealFiles) {
  const auto files = parsed_files();
  std::set<std::string> languages;
  for (const auto& file : files)
    languages.insert(file.language);
  ASSERT_GE(languages.size(), 9u);
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const AstNode root = file.tree.root();
    const auto probes = probe_fragments(root, file.language);
    for (const std::optional<std::string_view> language :
         {std::optional<std::string_view>(file.language), std::optional<std::string_view>()}) {
      SCOPED_TRACE(language.value_or("(no language)"));
      EXPECT_EQ(signer_mismatches(root, language, probes), 0u)
          << "of " << probes.size() << " fragments";
    }
  }
}

TEST(TreeSignerTest, LargeSubtreesAreSignedAlikeFromBlockMinima) {
  // A bundle: one wrapper around thousands of functions, with a prologue, so that the wrapper
  // and its body are subtrees of many thousands of nodes on both ways of signing.
  std::string bundle = "(function () {\n  'use strict';\n";
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    bundle += "  function f" + n + "(a, b) { let t = a * " + n + "; while (t < b) { t += g(t, " +
              std::to_string(i % 11) + "); } return t; }\n";
  }
  bundle += "})();\nmodule.exports = { f1, f2 };\n";
  auto tree = lang::language_support_by_name("javascript")->parse(bundle, 1);
  ASSERT_TRUE(tree.has_value());
  const AstNode root = tree->root();
  const auto prints = fingerprint_tree(root, 5, "javascript");
  std::vector<Fingerprint> probes;
  std::size_t large = 0;
  for (std::size_t i = 0; i < prints.size(); ++i)
    if (prints[i].node_count > 16384 || i % 97 == 0) {
      probes.push_back(prints[i]);
      large += prints[i].node_count > 16384 ? 1U : 0U;
    }
  ASSERT_GE(large, 3u);
  lsh::TreeSigner prepared(root, "javascript");
  prepared.prepare_large_subtrees();
  std::vector<MinHashSignature> out(probes.size());
  std::vector<std::uint8_t> unique(probes.size());
  prepared.signatures(probes, out, unique);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    SCOPED_TRACE(i);
    const MinHashSignature expected = fingerprint_signature(probes[i], root, "javascript");
    if (unique[i] != 0)
      EXPECT_EQ(expected, unique_signature(probes[i]));
    else
      EXPECT_EQ(out[i], expected);
  }
}

TEST(TreeSignerTest, FragmentInsideAnImportIsSignedFromItsOwnSubtree) {
  // The `use` subtree is left out of the file's stream but a fragment within it still has its
  // own five-token stream.
  const AstSketch use = ast_node(
      "use_declaration", 0, 30,
      {ast_node("scoped_identifier", 4, 29,
                {ast_node("__ident__", 4, 7),
                 ast_node("scoped_identifier", 9, 29,
                          {ast_node("__ident__", 9, 12), ast_node("__ident__", 14, 29)})})});
  const AstTree tree =
      ast_tree(ast_node("__file__", 0, 60, {use, ast_node("function_item", 31, 60)}));
  const AstNode root = tree.root();
  lsh::TreeSigner signer(root, "rust");
  const Fingerprint inside = fragment(4, 29);
  EXPECT_EQ(signer.signature(inside), fingerprint_signature(inside, root, "rust"));
  EXPECT_EQ(signer.canonical(inside), canonical_signature(inside, root, "rust"));
  EXPECT_NE(signer.canonical(inside), unique_signature(inside));
}

} // namespace
} // namespace kovrix::core

namespace kovrix::core {
namespace {

// A random tree over small byte offsets: mostly children that split their parent's range in
// order, with zero-width children, children covering their parent, equal ranges side by side,
// and now and then a child that overlaps its sibling, lies out of order or reaches beyond its
// parent, so that a lookup by range meets every shape a walk from the root can.
class OddTrees {
public:
  explicit OddTrees(std::uint32_t seed) : rng_(seed) {}

  AstTree tree() { return ast_tree(node(0, 60, 0)); }

private:
  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  AstSketch node(std::uint64_t start, std::uint64_t end, int depth) {
    static constexpr std::string_view kKinds[] = {
        "block",           "call",        "__ident__",   "__literal__",   "use_declaration",
        "import_statement", "if_statement", "expression_statement", "export_statement",
        "export_clause",   "function_item", "argument_list", "import_from_statement"};
    AstSketch n = ast_node(kKinds[pick(std::size(kKinds))], start, end);
    const std::uint64_t count = depth >= 5 ? 0 : pick(depth == 0 ? 7 : 5);
    std::uint64_t at = start;
    for (std::uint64_t k = 0; k < count; ++k) {
      std::uint64_t s = at;
      std::uint64_t e = std::min(end, at + pick(end - at + 1));
      switch (pick(10)) {
      case 0: // covers the parent
        s = start;
        e = end;
        break;
      case 1: // zero width
        e = s;
        break;
      case 2: // overlaps the previous sibling or starts with it
        s = start + pick(at - start + 1);
        break;
      case 3: // reaches beyond the parent
        e = end + pick(5);
        break;
      case 4: // anywhere
        s = pick(70);
        e = s + pick(20);
        break;
      default:
        break;
      }
      n.children.push_back(node(s, e, depth + 1));
      if (pick(4) != 0)
        at = std::max(at, e);
    }
    return n;
  }

  std::mt19937 rng_;
};

// The range of every node and of every run of consecutive siblings, and some arbitrary ones.
std::vector<Fingerprint> range_probes(const AstNode& root, std::mt19937& rng) {
  std::vector<Fingerprint> probes;
  std::vector<AstNode> pending{root};
  while (!pending.empty()) {
    const AstNode n = pending.back();
    pending.pop_back();
    probes.push_back(fragment(n.start_byte(), n.end_byte(), 3));
    const lang::AstChildren children = n.children();
    for (std::size_t i = 0; i < children.size(); ++i) {
      pending.push_back(children[i]);
      for (std::size_t j = i + 1; j < children.size(); ++j)
        probes.push_back(fragment(children[i].start_byte(), children[j].end_byte(), 5));
    }
  }
  for (int k = 0; k < 20; ++k) {
    const std::uint64_t start = rng() % 70;
    probes.push_back(fragment(start, start + rng() % 30, 8));
  }
  return probes;
}

TEST(TreeSignerTest, AgreesWithSigningEachFragmentOnOddlyShapedTrees) {
  // One by one and all at once.
  std::mt19937 rng(5);
  std::size_t signed_from_nodes = 0;
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    const AstTree tree = OddTrees(seed).tree();
    const AstNode root = tree.root();
    const auto probes = range_probes(root, rng);
    for (const std::optional<std::string_view> language :
         {std::optional<std::string_view>("rust"), std::optional<std::string_view>("python"),
          std::optional<std::string_view>("javascript"), std::optional<std::string_view>()}) {
      SCOPED_TRACE(language.value_or("(no language)"));
      EXPECT_EQ(signer_mismatches(root, language, probes), 0u)
          << "of " << probes.size() << " fragments";
      for (const Fingerprint& probe : probes)
        signed_from_nodes +=
            fingerprint_signature(probe, root, language) != unique_signature(probe) ? 1U : 0U;
    }
  }
  // Most probes must reach a node: a table that found nothing would agree only on the rest.
  EXPECT_GT(signed_from_nodes, 10000u);
}

} // namespace
} // namespace kovrix::core
