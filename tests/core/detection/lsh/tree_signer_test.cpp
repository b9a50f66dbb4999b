// The signer of a whole tree, against signing each fragment alone, on real files and on oddly
// shaped trees.
#include "core/detection/lsh/tree_signer.h"

#include "core/detection/fingerprint.h"
#include "core/detection/lsh.h"
#include "core/lang/language.h"
#include "tests/core/detection/lsh/lsh_fixture.h"
#include "tests/support/ast_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrix::core::lsh {
namespace {

using lang::AstNode;
using lang::AstTree;

using fixture::fragment;
using testing::ast_node;
using testing::ast_tree;
using testing::AstSketch;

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
  TreeSigner signer(root, language);
  std::vector<MinHashSignature> batch(probes.size());
  TreeSigner(root, language).signatures(probes, batch);
  std::vector<MinHashSignature> sliced(probes.size());
  std::vector<std::uint8_t> unique(probes.size(), 2);
  TreeSigner slicer(root, language);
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
  TreeSigner prepared(root, "javascript");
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
  TreeSigner signer(root, "rust");
  const Fingerprint inside = fragment(4, 29);
  EXPECT_EQ(signer.signature(inside), fingerprint_signature(inside, root, "rust"));
  EXPECT_EQ(signer.canonical(inside), canonical_signature(inside, root, "rust"));
  EXPECT_NE(signer.canonical(inside), unique_signature(inside));
}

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
    static constexpr std::string_view kKinds[] = {"block",
                                                  "call",
                                                  "__ident__",
                                                  "__literal__",
                                                  "use_declaration",
                                                  "import_statement",
                                                  "if_statement",
                                                  "expression_statement",
                                                  "export_statement",
                                                  "export_clause",
                                                  "function_item",
                                                  "argument_list",
                                                  "import_from_statement"};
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
} // namespace kovrix::core::lsh
