#include "core/lang/shared.h"

#include "core/lang/language.h"
#include "tests/support/ast_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace kovrix::core::lang {
namespace {

AstTree parse_ok(std::string_view language, std::string_view source, std::uint32_t file_id = 0) {
  const auto* support = language_support_by_name(language);
  EXPECT_NE(support, nullptr);
  auto tree = support->parse(source, file_id);
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().message());
  return tree ? std::move(*tree) : AstTree{};
}

std::size_t max_depth(const AstNode& node) {
  std::size_t deepest = 0;
  for (const auto& child : node.children())
    deepest = std::max(deepest, 1 + max_depth(child));
  return deepest;
}

bool all_file_ids(const AstNode& node, std::uint32_t id) {
  if (node.file_id() != id)
    return false;
  for (const auto& child : node.children())
    if (!all_file_ids(child, id))
      return false;
  return true;
}

TEST(ParseTest, RootRanges) {
  struct Case {
    std::string_view name;
    std::string_view source;
    std::size_t children;
    std::uint64_t start;
    std::uint64_t end;
  };
  const Case cases[] = {
      {"empty file", "", 0, 0, 0},
      // Only comments: no children, and the range is the tree-sitter root's own.
      {"only comments", "# a\n# b\n", 0, 0, 8},
      // Leading and trailing whitespace is outside the root's range.
      {"padded", "\n\n  x = 1\n\n", 1, 4, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AstTree tree = parse_ok("python", c.source);
    const AstNode root = tree.root();
    EXPECT_EQ(root.kind(), kFileKind);
    EXPECT_EQ(root.children().size(), c.children);
    EXPECT_EQ(root.start_byte(), c.start);
    EXPECT_EQ(root.end_byte(), c.end);
  }
}

TEST(ParseTest, SyntaxErrorStillParses) {
  const AstTree tree = parse_ok("python", "def f(:\n  return )\n");
  const AstNode root = tree.root();
  std::function<bool(const AstNode&)> has_error = [&](const AstNode& n) {
    if (n.kind() == "ERROR")
      return true;
    for (const auto& c : n.children())
      if (has_error(c))
        return true;
    return false;
  };
  EXPECT_TRUE(has_error(root));
}

TEST(ParseTest, EveryNodeCarriesFileId) {
  const AstTree tree = parse_ok("rust", "fn f(a: u32) -> u32 { a + 1 }", 7);
  EXPECT_EQ(tree.file_id(), 7u);
  EXPECT_TRUE(all_file_ids(tree.root(), 7));
}

TEST(ParseTest, PythonStringKeepsNormalisedChildren) {
  const AstTree tree = parse_ok("python", "x = 'ab'\n");
  const AstNode root = tree.root();
  ASSERT_EQ(root.children().size(), 1u);
  ASSERT_EQ(root.children()[0].children().size(), 1u);
  const AstNode assignment = root.children()[0].children()[0];
  ASSERT_EQ(assignment.children().size(), 2u);
  const AstNode string = assignment.children()[1];
  EXPECT_EQ(string.kind(), kLiteralKind);
  ASSERT_EQ(string.children().size(), 3u);
  EXPECT_EQ(string.children()[0].kind(), "string_start");
  EXPECT_EQ(string.children()[1].kind(), "string_content");
  EXPECT_EQ(string.children()[2].kind(), "string_end");
}

TEST(ParseTest, DepthLimitIsFiveHundred) {
  // module > expression_statement (1) > n parenthesised expressions (2..n+1) > integer (n+2).
  auto nested = [](std::size_t n) { return std::string(n, '(') + "1" + std::string(n, ')'); };
  const AstTree deepest = parse_ok("python", nested(498));
  EXPECT_EQ(max_depth(deepest.root()), 500u);

  auto too_deep = language_support_by_name("python")->parse(nested(499), 0);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().kind, CoreError::Kind::AstTooDeep);
  EXPECT_EQ(too_deep.error().message(),
            "python source nests deeper than the 500-level AST depth limit");
}

TEST(ParseTest, GrammarOutsideAbiWindowIsRefused) {
  // The ABI version is the first field of a grammar; nothing else is read before the check.
  struct FakeGrammar {
    std::uint32_t abi_version;
  };
  for (const std::uint32_t version : {12u, 16u}) {
    SCOPED_TRACE(version);
    const FakeGrammar fake{version};
    auto tree = parse_source("python", reinterpret_cast<const TSLanguage*>(&fake), "x = 1");
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().kind, CoreError::Kind::GrammarLoad);
    EXPECT_EQ(tree.error().message(),
              "failed to load tree-sitter grammar for python: Incompatible language version " +
                  std::to_string(version) + ". Expected minimum 13, maximum 15");
  }
}

// The table gives every symbol of every grammar the kind the text normaliser gives its name.
TEST(KindTableTest, EverySymbolNormalisesAsItsName) {
  for (const auto* language : language_registry()) {
    SCOPED_TRACE(language->name);
    const TSLanguage* grammar = language->grammar();
    const KindTable table(grammar, language->comment_kinds, language->identifier_kinds,
                          language->literal_kinds);
    const std::uint32_t count = ts_language_symbol_count(grammar);
    for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
      const std::string_view name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(symbol));
      SCOPED_TRACE(name);
      EXPECT_EQ(table.kind_of(static_cast<TSSymbol>(symbol)), language->normalise(name));
    }
    EXPECT_EQ(table.kind_of(static_cast<TSSymbol>(count)), std::nullopt);
  }
}

TEST(KindTableTest, NormalisedKinds) {
  struct Case {
    std::string_view language;
    std::string_view kind;
    std::optional<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"python", "comment", std::nullopt},
      {"python", "identifier", kIdentKind},
      {"python", "string", kLiteralKind},
      {"python", "call", "call"},
      {"rust", "line_comment", std::nullopt},
      {"rust", "field_identifier", kIdentKind},
      {"go", "raw_string_literal", kLiteralKind},
      {"javascript", "hash_bang_line", std::nullopt},
      {"csharp", "predefined_type", kIdentKind},
      {"csharp", "invocation_expression", "invocation_expression"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::string(c.kind));
    const auto* language = language_support_by_name(c.language);
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->normalise(c.kind), c.expected);
    const TSSymbol symbol = ts_language_symbol_for_name(
        language->grammar(), c.kind.data(), static_cast<std::uint32_t>(c.kind.size()), true);
    ASSERT_NE(symbol, 0);
    const KindTable table(language->grammar(), language->comment_kinds, language->identifier_kinds,
                          language->literal_kinds);
    EXPECT_EQ(table.kind_of(symbol), c.expected);
  }
}

std::vector<std::string> kinds_pre_order(const AstNode& root) {
  std::vector<std::string> out;
  std::vector<AstNode> stack{root};
  while (!stack.empty()) {
    const AstNode node = stack.back();
    stack.pop_back();
    out.emplace_back(node.kind());
    const AstChildren children = node.children();
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      stack.push_back(*it);
  }
  return out;
}

// Trees built on several threads carry the same kinds, and a kind outlives the thread that built
// its tree.
TEST(KindTableTest, SameKindsFromAnyThread) {
  const std::string source = "import os\n# note\ndef f(a):\n    return g(a, 'x', 1)\n";
  const AstTree here = parse_ok("python", source);
  std::vector<AstTree> elsewhere(3);
  std::vector<std::thread> threads;
  for (auto& tree : elsewhere)
    threads.emplace_back([&] { tree = parse_ok("python", source); });
  for (auto& t : threads)
    t.join();
  const auto expected = kinds_pre_order(here.root());
  EXPECT_EQ(expected.front(), kFileKind);
  EXPECT_NE(std::find(expected.begin(), expected.end(), "call"), expected.end());
  EXPECT_EQ(std::find(expected.begin(), expected.end(), "comment"), expected.end());
  for (const auto& tree : elsewhere)
    EXPECT_EQ(kinds_pre_order(tree.root()), expected);
}

// The runtime's error nodes lie outside the grammar's symbols and keep their own kind.
TEST(KindTableTest, ErrorNodesKeepTheirKind) {
  const AstTree tree = parse_ok("python", "def f(:\n  )\n");
  const auto kinds = kinds_pre_order(tree.root());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "ERROR"), kinds.end());
}

// file [0,30): a [0,10) { b [2,8) }, c [10,20), d [10,30) { e [12,18) }. c and d both cover
// [12,15); the earlier sibling wins even though d holds a deeper covering node.
TEST(InnermostNodeCoveringTest, DeepestCoveringNodePreferringEarlierChildren) {
  using testing::ast_node;
  const AstTree tree = testing::ast_tree(
      ast_node(kFileKind, 0, 30,
               {ast_node("a", 0, 10, {ast_node("b", 2, 8)}), ast_node("c", 10, 20),
                ast_node("d", 10, 30, {ast_node("e", 12, 18)})}));
  const AstNode root = tree.root();
  struct Case {
    std::uint64_t start;
    std::uint64_t end;
    std::string_view expected; // "" for none
  };
  const Case cases[] = {
      {3, 5, "b"},        {2, 8, "b"},        {1, 5, "a"}, {12, 15, "c"}, {12, 25, "d"},
      {5, 15, kFileKind}, {0, 30, kFileKind}, {8, 8, "b"}, {25, 31, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    const auto found = innermost_node_covering(c.start, c.end, root);
    if (c.expected.empty()) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->kind(), c.expected);
  }
}

} // namespace
} // namespace kovrix::core::lang

namespace kovrix::core::lang {
namespace {

// A hand-built tree keeps every node's children side by side, in order, with the tree's file id
// on each handle; handles to one node compare equal however they were reached.
TEST(AstTreeTest, ChildrenOfABuiltTree) {
  using testing::ast_node;
  // root [0,40): a [0,10) { b [1,2), c [3,4), d [5,6) }, e [10,20), f [20,40) { g [25,30) }
  const testing::AstSketch sketch = ast_node(
      kFileKind, 0, 40,
      {ast_node("a", 0, 10, {ast_node("b", 1, 2), ast_node("c", 3, 4), ast_node("d", 5, 6)}),
       ast_node("e", 10, 20), ast_node("f", 20, 40, {ast_node("g", 25, 30)})},
      9);
  AstTree tree = testing::ast_tree(sketch);
  EXPECT_EQ(tree.node_count(), 8u);
  EXPECT_EQ(tree.file_id(), 9u);
  EXPECT_TRUE(testing::ast_sketch(tree.root()) == sketch);

  const AstNode root = tree.root();
  const AstChildren top = root.children();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top.front(), top[0]);
  EXPECT_EQ(top.back(), top[2]);
  EXPECT_NE(top[0], top[1]);
  EXPECT_EQ(top[1].kind(), "e");
  EXPECT_TRUE(top[1].children().empty());

  const AstChildren a = top[0].children();
  std::vector<std::string_view> kinds;
  for (const AstNode child : a)
    kinds.push_back(child.kind());
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"b", "c", "d"}));
  kinds.clear();
  for (auto it = a.rbegin(); it != a.rend(); ++it)
    kinds.push_back(it->kind());
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"d", "c", "b"}));
  EXPECT_EQ(a.end() - a.begin(), 3);
  EXPECT_EQ(a.begin()[2], a[2]);
  EXPECT_EQ(a.subrange(1, 2)[0], a[1]);
  EXPECT_EQ(a.subrange(1, 2).size(), 2u);
  const auto at =
      std::partition_point(a.begin(), a.end(), [](const AstNode& n) { return n.end_byte() <= 3; });
  EXPECT_EQ(*at, a[1]);
  EXPECT_EQ(a[2].start_byte(), 5u);
  EXPECT_EQ(a[2].end_byte(), 6u);
  for (const AstNode child : a)
    EXPECT_EQ(child.file_id(), 9u);
  // The same node reached twice, and a handle that outlives a move of its tree.
  EXPECT_EQ(innermost_node_covering(26, 29, root), top[2].children()[0]);
  const AstNode g = top[2].children()[0];
  const AstTree moved = std::move(tree);
  EXPECT_EQ(g.kind(), "g");
  EXPECT_EQ(moved.root().children()[2].children()[0], g);
}

// A parsed tree reaches every record exactly once through the children ranges, and the walk
// sees the parser's nesting: each child inside its parent, siblings in order.
TEST(AstTreeTest, ParsedTreeReachesEveryRecordOnce) {
  const std::string source = "import os\nclass A:\n    def f(self, a):\n        return [a, (1, "
                             "2)]\n\nprint(A().f(3))\n";
  const AstTree tree = parse_ok("python", source, 3);
  std::vector<int> seen(tree.node_count(), 0);
  std::vector<AstNode> pending{tree.root()};
  while (!pending.empty()) {
    const AstNode node = pending.back();
    pending.pop_back();
    ASSERT_LT(node.index(), seen.size());
    ++seen[node.index()];
    std::uint64_t previous_end = node.start_byte();
    for (const AstNode child : node.children()) {
      EXPECT_LE(previous_end, child.start_byte());
      EXPECT_LE(child.end_byte(), node.end_byte());
      EXPECT_EQ(child.file_id(), 3u);
      previous_end = child.end_byte();
      pending.push_back(child);
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(seen.size()));
  EXPECT_GT(seen.size(), 20u);
}

// A node with more children than a record's count holds (a generated table) keeps them all, in
// order, and the nodes built after it are where they belong; the count beside the children is
// no node.
TEST(AstTreeTest, NodesWithVeryManyChildren) {
  using testing::ast_node;
  for (const std::uint32_t many : {65534U, 65535U, 65536U, 70000U}) {
    SCOPED_TRACE(many);
    std::vector<testing::AstSketch> items;
    items.reserve(many);
    for (std::uint32_t i = 0; i < many; ++i)
      items.push_back(ast_node(i % 2 == 0 ? "x" : "y", i, i + 1));
    const testing::AstSketch sketch =
        ast_node(kFileKind, 0, many + 10,
                 {ast_node("table", 0, many, std::move(items)),
                  ast_node("after", many, many + 10, {ast_node("z", many + 1, many + 2)})},
                 4);
    const AstTree tree = testing::ast_tree(sketch);
    EXPECT_EQ(tree.node_count(), std::size_t{many} + 4);
    EXPECT_TRUE(testing::ast_sketch(tree.root()) == sketch);
    const AstChildren top = tree.root().children();
    ASSERT_EQ(top.size(), 2u);
    const AstChildren table = top[0].children();
    ASSERT_EQ(table.size(), many);
    EXPECT_EQ(table[many - 1].start_byte(), many - 1);
    EXPECT_EQ(table[many - 1].kind(), many % 2 == 0 ? "y" : "x");
    EXPECT_EQ(top[1].kind(), "after");
    ASSERT_EQ(top[1].children().size(), 1u);
    EXPECT_EQ(top[1].children()[0].kind(), "z");
  }
}

// A tree with nothing in it is a lone file root over [0, 0).
TEST(AstTreeTest, DefaultTreeIsALoneFileRoot) {
  const AstTree tree;
  EXPECT_EQ(tree.node_count(), 1u);
  EXPECT_EQ(tree.root().kind(), kFileKind);
  EXPECT_EQ(tree.root().start_byte(), 0u);
  EXPECT_EQ(tree.root().end_byte(), 0u);
  EXPECT_TRUE(tree.root().children().empty());
}

// Threads interning the same new kinds in different orders, while others read texts, all get
// one id per text; the placeholders keep their fixed ids; a full table refuses only new kinds.
TEST(KindInternTest, OneIdPerTextFromManyThreads) {
  EXPECT_EQ(intern_kind(kFileKind), kFileKindId);
  EXPECT_EQ(intern_kind(kIdentKind), kIdentKindId);
  EXPECT_EQ(intern_kind(kLiteralKind), kLiteralKindId);

  constexpr std::size_t kTexts = 300;
  constexpr std::size_t kThreads = 8;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kTexts; ++i)
    texts.push_back("intern_test_kind_" + std::to_string(i));
  std::vector<std::vector<KindId>> ids(kThreads, std::vector<KindId>(kTexts));
  std::vector<std::size_t> misread(kThreads, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < kTexts; ++k) {
        // Odd threads walk the texts backwards, so each text is new to some thread first.
        const std::size_t i = t % 2 == 0 ? k : kTexts - 1 - k;
        const auto id = intern_kind(texts[i]);
        ids[t][i] = id.value_or(kFileKindId);
        if (!id || kind_text(*id) != texts[i])
          ++misread[t];
      }
    });
  for (auto& thread : threads)
    thread.join();
  std::set<KindId> distinct;
  for (std::size_t t = 0; t < kThreads; ++t) {
    EXPECT_EQ(misread[t], 0u);
    EXPECT_EQ(ids[t], ids[0]);
  }
  distinct.insert(ids[0].begin(), ids[0].end());
  EXPECT_EQ(distinct.size(), kTexts);
  EXPECT_FALSE(distinct.contains(kFileKindId));

  // Past the limit a known text still has its id; a new one has none and is not stored.
  EXPECT_EQ(intern_kind(texts[0], 1), ids[0][0]);
  EXPECT_EQ(intern_kind("intern_test_kind_never_stored", 1), std::nullopt);
}

} // namespace
} // namespace kovrix::core::lang
