#include "core/lang/parse_arena.h"

#include "core/lang/language.h"
#include "core/lang/shared.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kovrix::core::lang {
namespace {

// Every node of a raw tree, named or not, in pre-order: what a parse made, whichever allocator
// held it.
using RawNodes = std::vector<std::tuple<TSSymbol, std::uint32_t, std::uint32_t, std::uint32_t>>;

RawNodes raw_nodes(const TSTree* tree) {
  RawNodes out;
  Cursor cursor(ts_tree_root_node(tree));
  TSTreeCursor* c = cursor.get();
  std::uint32_t depth = 0;
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(c);
    out.emplace_back(ts_node_symbol(node), ts_node_start_byte(node), ts_node_end_byte(node), depth);
    if (ts_tree_cursor_goto_first_child(c)) {
      ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(c)) {
      if (depth == 0 || !ts_tree_cursor_goto_parent(c))
        return out;
      --depth;
    }
  }
}

RawNodes parse_raw(const LanguageProfile& language, std::string_view source) {
  auto tree = parse_source(language.name, language.grammar(), source);
  EXPECT_TRUE(tree.has_value());
  return tree ? raw_nodes(tree->get()) : RawNodes{};
}

// A module of `statements` top-level statements: its child list alone outgrows the arena's
// largest chunk, so the parser's doubling of it goes through mappings of their own.
std::string long_python_module(int statements) {
  std::string out;
  for (int i = 0; i < statements; ++i)
    out += "value_" + std::to_string(i) + " = call(" + std::to_string(i) + ", [1, 2])\n";
  return out;
}

TEST(ParseArenaTest, TreesMadeInTheArenaMatchThoseOfTheCAllocator) {
  struct Case {
    std::string_view name;
    std::string_view language;
    std::string source;
  };
  // Python and JavaScript keep state in external scanners (indentation, template strings); the
  // error case makes the parser fork and discard stack versions.
  const Case cases[] = {
      {"small module", "python",
       "def f(x):\n    if x:\n        return [x, 'a']\n    return None\n"},
      {"long module", "python", long_python_module(40000)},
      {"template strings", "javascript",
       "const s = `a${b + `c${d}`}e`;\nfunction g() { return s; }\n"},
      {"syntax errors", "javascript", "function (( { let = ; } ] class { x y z\n"},
      {"rust", "rust", "fn main() { let v: Vec<u8> = (0..3).map(|i| i * 2).collect(); }\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LanguageProfile& language = profile_named(c.language);
    const RawNodes expected = parse_raw(language, c.source);
    RawNodes in_arena;
    {
      const ParseArenaScope arena;
      in_arena = parse_raw(language, c.source);
    }
    EXPECT_EQ(in_arena, expected);
  }
}

TEST(ParseArenaTest, HandsItsMappingsBackWhenTheScopeEnds) {
  const LanguageProfile& python = profile_named("python");
  const std::string source = long_python_module(40000);
  std::size_t during = 0;
  std::size_t after_first = 0;
  for (int round = 0; round < 2; ++round) {
    {
      const ParseArenaScope arena;
      auto tree = parse_source(python.name, python.grammar(), source);
      ASSERT_TRUE(tree.has_value());
      during = parse_arena_mapped_bytes();
    }
    // Only the small first block stays, the same after every scope.
    const std::size_t after = parse_arena_mapped_bytes();
    EXPECT_LE(after, std::size_t{1} << 20);
    EXPECT_GT(during, 4 * after);
    if (round == 0)
      after_first = after;
    else
      EXPECT_EQ(after, after_first);
  }
}

TEST(ParseArenaTest, AKeptTreeLivesInItsBlocksAfterTheScopeAndTheThreadKeepsItsOwnBlock) {
  const LanguageProfile& python = profile_named("python");
  const std::string source = long_python_module(40000);
  const RawNodes expected = parse_raw(python, source);
  {
    const ParseArenaScope arena; // leaves the thread its small kept block
    ASSERT_TRUE(parse_source(python.name, python.grammar(), "x = 1\n").has_value());
  }
  const std::size_t kept_before = parse_arena_mapped_bytes();
  std::unique_ptr<ParseArenaBlocks> blocks;
  TSTree* tree = nullptr;
  {
    ParseArenaScope arena(/*own_blocks=*/true);
    auto parsed = parse_source(python.name, python.grammar(), source);
    ASSERT_TRUE(parsed.has_value());
    blocks = arena.keep_blocks();
    tree = parsed->release(); // goes with its blocks, never through tree-sitter
  }
  EXPECT_EQ(parse_arena_mapped_bytes(), kept_before);
  EXPECT_GT(blocks->bytes(), std::size_t{4} << 20);
  // Read on another thread, and after this thread has parsed in its own block again.
  {
    const ParseArenaScope arena;
    ASSERT_TRUE(parse_source(python.name, python.grammar(), source).has_value());
  }
  RawNodes read;
  std::thread([&] { read = raw_nodes(tree); }).join();
  EXPECT_EQ(read, expected);
  blocks.reset();
  EXPECT_EQ(parse_arena_mapped_bytes(), kept_before);
}

TEST(ParseArenaTest, OtherThreadsAndTreesMadeOutsideAScopeUseTheCAllocator) {
  const LanguageProfile& python = profile_named("python");
  const std::string source = long_python_module(2000);
  const RawNodes expected = parse_raw(python, source);
  // A tree made outside any scope while another thread's scope is open, and freed after that
  // scope ended, must never have been served by the arena.
  TreePtr outside;
  RawNodes in_arena;
  {
    const ParseArenaScope arena;
    std::thread other([&] {
      auto tree = parse_source(python.name, python.grammar(), source);
      ASSERT_TRUE(tree.has_value());
      outside = std::move(*tree);
    });
    auto tree = parse_source(python.name, python.grammar(), source);
    ASSERT_TRUE(tree.has_value());
    other.join();
    in_arena = raw_nodes(tree->get());
  }
  ASSERT_NE(outside, nullptr);
  EXPECT_EQ(raw_nodes(outside.get()), expected);
  EXPECT_EQ(in_arena, expected);
  outside.reset();
  // This thread, its scope ended, parses from the C allocator again: a tree that outlives the
  // next scope (the one a profile's parse opens) is left alone by it.
  auto later = parse_source(python.name, python.grammar(), source);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(python.parse(source, 0).has_value());
  EXPECT_EQ(raw_nodes(later->get()), expected);
}

} // namespace
} // namespace kovrix::core::lang
