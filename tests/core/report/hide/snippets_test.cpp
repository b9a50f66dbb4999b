/*
 * Checks how marked copies become views over parsed files and how syntax nodes are then found
 * around them. A fixture turns marked text into files and spans, the spans become views carrying
 * source, byte range and shared tree, and the searches start from that tree's root. The first
 * tests fix single answers for trees, views, ranges and texts. The later ones generate a long file
 * per language and compare each windowed search with a plain walk or filter that applies the same
 * rule without shortcuts. Their windows come from a running seed, so a failure repeats on the next
 * run.
 */
#include "core/report/hide/snippets.h"

#include "core/base/parallel.h"
#include "tests/core/report/hide/cluster_fixture.h"
#include "tests/support/file_table_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;

// The comparisons are between pointers, so a second parse giving an equal tree would still fail.
TEST(SnippetTreesTest, SameFileSharesOneTree) {
  ClusterFixture c("python");
  const auto id = c.file("⟦x = 1⟧\n⟦y = 2⟧\n");
  const auto views = c.views();
  ASSERT_EQ(views.size(), 2u);
  ASSERT_TRUE(views[0].tree);
  EXPECT_EQ(views[0].tree, views[1].tree);
  // A second request, also through another build's trees, returns the parsed tree unchanged.
  EXPECT_EQ(c.trees.tree_for_file(id), views[0].tree);
  // This SnippetTrees is new and has the file table in common with the fixture's own, so an equal
  // pointer means that the tree is kept for the table's file and not for one SnippetTrees object.
  EXPECT_EQ(SnippetTrees(c.files).tree_for_file(id), views[0].tree);
}

TEST(SnippetTreesTest, UnknownLanguageIsRememberedAsNoTree) {
  FileTable files;
  kovrix::testing::install_file(files, 7, lang::LanguageId::Unknown, "x = 1");
  SnippetTrees trees(files);
  EXPECT_EQ(trees.tree_for_file(7), nullptr);
  // The failure is remembered for this content: a real language now does not parse it.
  files.analyse(7, lang::LanguageId::Python);
  // Without the stored failure this call would parse "x = 1" as Python and return a tree.
  EXPECT_EQ(trees.tree_for_file(7), nullptr);
  // Files without content have no tree either.
  EXPECT_EQ(trees.tree_for_file(6), nullptr);
  // The one installed id is 7, so 6 and 99 try ids on both sides of it.
  EXPECT_EQ(trees.tree_for_file(99), nullptr);
}

TEST(SnippetTreesTest, EveryLanguageYieldsATree) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"csharp", "class A {}"},   {"rust", "fn f() {}"},        {"python", "x = 1"},
      {"dart", "void f() {}"},    {"javascript", "let x = 1;"}, {"typescript", "let x: number;"},
      {"tsx", "const a = <b/>;"}, {"php", "<?php echo 1;"},     {"fsharp", "let x = 1"},
      {"go", "package p"}};
  FileTable files;
  std::uint32_t id = 0;
  for (const auto& [language, source] : cases)
    kovrix::testing::install_file(files, ++id, lang::language_id(language), source);
  SnippetTrees trees(files);
  // Ids were given out from 1 in the order of the cases. The count restarts so that the second
  // loop, walking the same list, meets each language under the id it was installed with.
  id = 0;
  for (const auto& [language, source] : cases) {
    SCOPED_TRACE(language);
    EXPECT_NE(trees.tree_for_file(++id), nullptr);
  }
}

TEST(SnippetTreesTest, ThreadsAskingAtOnceShareOneTreePerFile) {
  FileTable files;
  // All four files get the same text, which lets the last check tell sharing by file from sharing
  // by content.
  const std::string source = "def f(a):\n    return a\n";
  for (std::uint32_t id = 0; id < 4; ++id)
    kovrix::testing::install_file(files, id, lang::LanguageId::Python, source);
  SnippetTrees trees(files);
  constexpr std::size_t kAsks = 64;
  std::vector<SharedTree> got(kAsks);
  // Ask i wants file i % 4, so each file is requested 16 times. Every task writes its own slot of
  // got, which was sized beforehand, so the tasks need no lock among themselves.
  parallel::for_each_index(
      kAsks,
      [&](std::size_t i) { got[i] = trees.tree_for_file(static_cast<std::uint32_t>(i % 4)); }, 1,
      8);
  for (std::size_t i = 0; i < kAsks; ++i) {
    ASSERT_TRUE(got[i]);
    // The first four slots hold one answer per file and serve as the reference: got[37], for
    // instance, must be the very tree in got[1].
    EXPECT_EQ(got[i], got[i % 4]) << i;
  }
  // Equal text under two ids still gives two trees.
  EXPECT_NE(got[0], got[1]);
}

TEST(OccurrenceViewsTest, MissingSourceGivesNone) {
  ClusterFixture c("python");
  c.file("⟦x = 1⟧");
  // The first span is sound and this one names a file the table does not have. One such span makes
  // the whole result empty; the good view is not returned alone.
  c.spans.push_back(OccurrenceSpan{0, 1, /*file_id=*/99});
  EXPECT_FALSE(occurrence_views(c.spans, "python", c.trees));
  // A file the table knows but never read has no source either.
  c.spans.back().file_id = c.files.add("unread.py");
  // The file gets a language but no text, so the missing source is the reason for the refusal.
  c.files.analyse(c.spans.back().file_id, lang::LanguageId::Python);
  EXPECT_FALSE(occurrence_views(c.spans, "python", c.trees));
  // No spans at all is a success with zero views, which callers must tell apart from the empty
  // optional above.
  EXPECT_TRUE(occurrence_views({}, "python", c.trees)->empty());
}

TEST(OccurrenceViewsTest, ViewCarriesRangeLanguageAndFile) {
  ClusterFixture c("go");
  const auto id = c.file("package p\n⟦var x = 1⟧\n");
  const auto views = c.views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].language, "go");
  EXPECT_EQ(views[0].file_id, id);
  EXPECT_EQ(*occurrence_text(views[0]), "var x = 1");
}

TEST(OccurrenceViewsTest, LanguageNameOutlivesTheCallersText) {
  ClusterFixture c("go");
  c.file("package p\n⟦var x = 1⟧\n");
  std::string language = "go";
  const auto views = occurrence_views(c.spans, language, c.trees);
  // The new name has the same length, so it overwrites the string's characters in place. A view
  // that still pointed at the caller's string would now read "xx".
  language = "xx";
  ASSERT_TRUE(views);
  EXPECT_EQ((*views)[0].language, "go");
}

TEST(InnermostNodeTest, FindsTheInnermostEnclosingKind) {
  ClusterFixture c("csharp");
  c.file("class A {\n  void M() {\n    int L() { ⟦return 1;⟧ }\n  }\n}\n");
  const auto views = c.views();
  // The method M encloses the marked statement too and is also a function, but the local function
  // L lies deeper and must win.
  const auto node = innermost_node_of_kinds(root_of(views[0].tree), views[0].start_byte,
                                            views[0].end_byte, function_kinds("csharp"));
  ASSERT_TRUE(node);
  EXPECT_STREQ(ts_node_type(*node), "local_function_statement");
}

TEST(InnermostNodeTest, RangeBoundaries) {
  ClusterFixture c("rust");
  // "fn a() {}" takes bytes 0 to 9, the newline is byte 9, and the second function runs from 10 to
  // 19. With the last newline the source is 20 bytes long, so the range 0 to 20 fits in neither
  // function.
  const auto id = c.file("fn a() {}\nfn b() {}\n");
  const auto& src = c.source(id);
  const auto tree = c.trees.tree_for_file(id);
  const TSNode root = root_of(tree);
  // The full range of a function returns that function.
  const auto whole = innermost_node_of_kinds(root, 0, 9, function_kinds("rust"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(ts_node_start_byte(*whole), 0u);
  EXPECT_EQ(ts_node_end_byte(*whole), 9u);
  // A range past every function returns none.
  EXPECT_FALSE(innermost_node_of_kinds(root, 0, src.size(), function_kinds("rust")));
  // An empty range at the boundary of two siblings goes to the earlier one.
  const auto boundary = innermost_node_of_kinds(root, 9, 9, function_kinds("rust"));
  ASSERT_TRUE(boundary);
  EXPECT_EQ(ts_node_start_byte(*boundary), 0u);
  // With no kinds to look for nothing can match, even on a range that fits a function exactly.
  EXPECT_FALSE(innermost_node_of_kinds(root, 0, 9, {}));
}

// An unknown name gives an empty list and no error. The two sizes pin the lists, so adding or
// removing a kind for go or tsx means changing the number here.
TEST(FunctionKindsTest, UnknownNamesHaveNone) {
  EXPECT_TRUE(function_kinds("").empty());
  EXPECT_TRUE(function_kinds("cobol").empty());
  EXPECT_EQ(function_kinds("go").size(), 3u);
  EXPECT_EQ(function_kinds("tsx").size(), 5u);
}

TEST(TrimmedRangeTest, StrictAndLenientForms) {
  struct Case {
    const char* name;
    std::string source;
    std::uint64_t start, end;
    std::optional<ByteRange> strict;
    ByteRange lenient;
  };
  // In the first case three blanks lead and three trail, so bytes 0 to 8 shrink to 3 to 5, the
  // text "ab". When nothing is left, or the range is empty, reversed or past the end, the strict
  // form gives no range and the lenient form hands back the range it was given. The vertical tab
  // does not count as whitespace here, so it stays in the range.
  const std::vector<Case> cases = {
      {"trims ascii whitespace", " \t\nab\r\f ", 0, 8, ByteRange{3, 5}, ByteRange{3, 5}},
      {"vertical tab is kept", "\vab", 0, 3, ByteRange{0, 3}, ByteRange{0, 3}},
      {"only whitespace", "   ", 0, 3, std::nullopt, ByteRange{0, 3}},
      {"empty range", "ab", 1, 1, std::nullopt, ByteRange{1, 1}},
      {"past the source", "ab", 0, 9, std::nullopt, ByteRange{0, 9}},
      {"reversed", "ab", 2, 1, std::nullopt, ByteRange{2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tree is null because trimming works on the source bytes alone.
    const OccurrenceView view{.language = "python",
                              .source = c.source,
                              .start_byte = c.start,
                              .end_byte = c.end,
                              .tree = nullptr,
                              .file_id = 1};
    EXPECT_EQ(trimmed_range(view, TrimForm::Strict), c.strict);
    EXPECT_EQ(trimmed_range(view, TrimForm::Lenient), c.lenient);
  }
}

TEST(OccurrenceTextsDifferTest, ComparesBytesAndSkipsBadRanges) {
  const std::string a = "abc";
  const std::string b = "abd";
  const auto view = [](const std::string& src, std::uint64_t s, std::uint64_t e) {
    return OccurrenceView{.language = "python",
                          .source = src,
                          .start_byte = s,
                          .end_byte = e,
                          .tree = nullptr,
                          .file_id = 1};
  };
  EXPECT_FALSE(occurrence_texts_differ(std::vector{view(a, 0, 3), view(a, 0, 3)}));
  // The texts decide and not the positions: both views cover bytes 0 to 3, but "abc" and "abd"
  // part at the last byte. The next check takes 3 and 2 bytes of one source, where the length
  // makes the difference.
  EXPECT_TRUE(occurrence_texts_differ(std::vector{view(a, 0, 3), view(b, 0, 3)}));
  EXPECT_TRUE(occurrence_texts_differ(std::vector{view(a, 0, 3), view(a, 0, 2)}));
  // A later view outside its source is passed over; a first one makes the answer false.
  EXPECT_FALSE(occurrence_texts_differ(std::vector{view(a, 0, 3), view(b, 0, 9)}));
  EXPECT_FALSE(occurrence_texts_differ(std::vector{view(a, 0, 9), view(b, 0, 3)}));
}

// ---- Windowed walks against the plain rule ----------------------------------------------------

// A file per language whose one function (or class) holds many statements, comments among them
// and one broken line, so nodes with long child lists, extras and error recovery all occur.
struct LongFile {
  std::string language;
  std::string source;
};

std::vector<LongFile> long_files() {
  const auto repeat = [](std::string_view head, std::string_view line, std::string_view broken,
                         std::string_view tail) {
    std::string out(head);
    for (int i = 0; i < 120; ++i) {
      std::string l(line);
      // The search starts over after each replacement, since a line can hold several placeholders.
      // It ends because the digits put in contain no #.
      for (std::size_t at; (at = l.find('#')) != std::string::npos;)
        l.replace(at, 1, std::to_string(i));
      out += l;
      if (i == 60)
        out += broken;
    }
    return out + std::string(tail);
  };
  return {
      {"javascript", repeat("(function () {\n",
                            "  function f#(a) { return g(a, 'x#'); } // c\n  var v# = [1, 2];\n",
                            "  var = ;\n", "})();\n")},
      {"typescript",
       repeat("namespace N {\n", "  export function f#(a: number) { return g(a, 'x'); } /* c */\n",
              "  let : = ;\n", "}\n")},
      {"tsx", repeat("function W() {\n", "  const e# = <b k=\"#\">t{g(1, 'x')}</b>; // c\n",
                     "  const = <;\n", "  return null;\n}\n")},
      {"python", repeat("def w():\n", "    def f#(a):\n        return g(a, 'x')\n    # c\n",
                        "    x = = 1\n", "    return 0\n")},
      {"go",
       repeat("package p\n\nfunc w() {\n", "\tx# := g(a, \"x\") // c\n", "\tx := := 1\n", "}\n")},
      {"rust", repeat("fn w() {\n", "    let x# = g(a, \"x\"); // c\n", "    let = ;\n", "}\n")},
      {"csharp",
       repeat("class A {\n", "  int M#() { return g(1, \"x\"); } // c\n", "  int = ;\n", "}\n")},
      {"php",
       repeat("<?php\nfunction w() {\n", "  $x# = g(1, 'x'); // c\n", "  $x = = 1;\n", "}\n")},
      {"dart", repeat("void w() {\n", "  var x# = g(1, 'x'); // c\n", "  var = ;\n", "}\n")},
      {"fsharp", repeat("module M\n\n", "let x# = g 1 \"x\" // c\n", "let = \n", "let z = 0\n")},
  };
}

// The file's raw tree, parsed as the file table parses it (the tree outlives the table).
SharedTree raw_tree(std::string_view language, const std::string& source) {
  FileTable files;
  kovrix::testing::install_file(files, 1, lang::language_id(language), source);
  return files.syntax_tree(1);
}

// The visitor descends everywhere, so no named node is left out. The nodes point into the tree
// without owning it, so the caller must hold the SharedTree for as long as it uses them.
std::vector<TSNode> all_named_nodes(TSNode root) {
  std::vector<TSNode> out;
  walk_named(root, [&](TSNode n) {
    out.push_back(n);
    return Walk::Descend;
  });
  return out;
}

// Windows around a node's children: their own ranges, the empty ranges on their edges, ranges
// one byte off, reversed ranges and seeded random ones inside and just outside the node.
std::vector<std::pair<std::uint64_t, std::uint64_t>> windows_around(TSNode node,
                                                                    std::uint32_t seed) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  const std::uint64_t s = ts_node_start_byte(node);
  const std::uint64_t e = ts_node_end_byte(node);
  const auto children = all_children(node);
  // The step grows with the list so that at most 16 children are sampled. With 120 children it is
  // 1 + 7 = 8, which gives 15 samples; below 16 children every one is taken.
  for (std::size_t i = 0; i < children.size(); i += 1 + children.size() / 16) {
    const std::uint64_t cs = ts_node_start_byte(children[i]);
    const std::uint64_t ce = ts_node_end_byte(children[i]);
    out.insert(out.end(), {{cs, ce}, {cs, cs}, {ce, ce}, {cs + 1, ce}, {cs, ce + 1}, {ce, cs}});
    // The offsets are unsigned, so a child at byte 0 is left out here: cs - 1 would wrap to a huge
    // number.
    if (cs > 0)
      out.push_back({cs - 1, ce - 1});
  }
  // The state depends on the seed alone, and its unsigned arithmetic wraps by definition, so the
  // same seed gives the same windows on each run.
  std::uint32_t state = seed * 2654435761u + 1;
  const auto next = [&](std::uint64_t bound) {
    state = state * 1664525u + 1013904223u;
    // Dropping the low eight bits avoids the short cycles that the low bits of such a generator
    // have. The test for zero keeps the remainder from dividing by zero.
    return bound == 0 ? 0 : (state >> 8) % bound;
  };
  // Starts four bytes before the node, or at 0 when the node begins too near the start of the file
  // for the unsigned subtraction.
  const std::uint64_t low = s > 4 ? s - 4 : 0;
  for (int k = 0; k < 24; ++k) {
    // The start falls between low and e + 7, and the length between 0 and 39, so windows may be
    // empty, cross the node's edges or lie wholly after it.
    const std::uint64_t a = low + next(e + 8 - low);
    out.push_back({a, a + next(40)});
  }
  out.push_back({0, 0});
  out.push_back({e + 100, e + 200});
  return out;
}

TEST(NamedChildrenWithinTest, MatchesFilteringEveryChildInEveryLanguage) {
  std::uint32_t seed = 0;
  for (const auto& [language, source] : long_files()) {
    SCOPED_TRACE(language);
    std::size_t bisected = 0;
    const auto tree = raw_tree(language, source);
    ASSERT_TRUE(tree);
    for (const TSNode node : all_named_nodes(root_of(tree))) {
      // Counts the nodes with long child lists, so that the check after the loop can tell whether
      // the generated file held at least one. Shortening the repeated lines in long_files could
      // leave that check without such a node.
      if (ts_node_child_count(node) >= 32)
        ++bisected;
      const auto named = named_children(node);
      for (const auto& [min_end, max_start] : windows_around(node, ++seed)) {
        // The plain rule keeps a child that ends at or after min_end and starts at or before
        // max_start, both limits included. A reversed window is meaningful too: with min_end at a
        // child's end and max_start at its start, that child itself still qualifies. The order is
        // that of the child list, and the result must keep it.
        std::vector<TSNode> expected;
        for (const TSNode child : named)
          if (ts_node_end_byte(child) >= min_end && ts_node_start_byte(child) <= max_start)
            expected.push_back(child);
        const auto got = named_children_within(node, min_end, max_start);
        ASSERT_EQ(got.size(), expected.size()) << min_end << ".." << max_start;
        for (std::size_t i = 0; i < got.size(); ++i)
          ASSERT_TRUE(ts_node_eq(got[i], expected[i])) << min_end << ".." << max_start;
      }
    }
    // The long list went through bisection, not only the short-list pass.
    EXPECT_GE(bisected, 1u);
  }
}

// The innermost-node search as a walk over every named node, the rule the windowed walk keeps.
std::optional<TSNode> innermost_by_full_walk(TSNode root, std::uint64_t start, std::uint64_t end,
                                             std::span<const std::string_view> kinds) {
  std::optional<TSNode> result;
  // A node that does not contain the whole range is skipped with everything below it, because its
  // children cannot contain the range either. A parent is visited before its children, so each
  // later match replaces an outer one and the deepest is left at the end.
  walk_named(root, [&](TSNode node) {
    if (ts_node_start_byte(node) > start || ts_node_end_byte(node) < end)
      return Walk::Skip;
    if (kind_in(node, kinds))
      result = node;
    return Walk::Descend;
  });
  return result;
}

TEST(InnermostNodeTest, MatchesTheFullWalkOnLongFiles) {
  std::uint32_t seed = 100;
  for (const auto& [language, source] : long_files()) {
    SCOPED_TRACE(language);
    const auto tree = raw_tree(language, source);
    ASSERT_TRUE(tree);
    const TSNode root = root_of(tree);
    // The kinds are copied so that two more can be added. Identifiers are small nodes deep in the
    // tree and comments can turn up between any others, so the search is tried on more than
    // functions.
    std::vector<std::string_view> kinds(function_kinds(language).begin(),
                                        function_kinds(language).end());
    kinds.push_back("identifier");
    kinds.push_back("comment");
    for (const TSNode node : all_named_nodes(root)) {
      // Each window costs a full walk from the root, so nodes with few children are passed over to
      // keep the number of windows down.
      if (ts_node_child_count(node) < 8)
        continue;
      for (const auto& [start, end] : windows_around(node, ++seed)) {
        const auto expected = innermost_by_full_walk(root, start, end, kinds);
        const auto got = innermost_node_of_kinds(root, start, end, kinds);
        // Presence is compared first, since the next step dereferences both results.
        ASSERT_EQ(got.has_value(), expected.has_value()) << start << ".." << end;
        if (got) {
          ASSERT_TRUE(ts_node_eq(*got, *expected)) << start << ".." << end;
        }
      }
    }
  }
}

// The nodes found once around a copy answer every kinds' innermost node as the walk from the root
// does, on edges, reversed and empty ranges included, and for kinds found nowhere.
TEST(InnermostAroundTest, MatchesTheWalkFromTheRootOnLongFiles) {
  std::uint32_t seed = 300;
  for (const auto& [language, source] : long_files()) {
    SCOPED_TRACE(language);
    const auto tree = raw_tree(language, source);
    ASSERT_TRUE(tree);
    const TSNode root = root_of(tree);
    // Four kinds of question: the language's functions, small nodes together with the parser's
    // ERROR nodes, a kind that no tree contains, and an empty list.
    const std::vector<std::vector<std::string_view>> kind_sets{
        std::vector<std::string_view>(function_kinds(language).begin(),
                                      function_kinds(language).end()),
        {"identifier", "comment", "ERROR"},
        {"no_such_kind"},
        {}};
    for (const TSNode node : all_named_nodes(root)) {
      if (ts_node_child_count(node) < 8)
        continue;
      for (const auto& [start, end] : windows_around(node, ++seed)) {
        OccurrenceView view{.language = language,
                            .source = source,
                            .start_byte = start,
                            .end_byte = end,
                            .tree = tree,
                            .file_id = 1,
                            .token_digests = nullptr};
        const std::vector<TSNode> around = nodes_around(view);
        // The nodes are collected from the view first and then attached to it by pointer, so
        // around must live as long as the view is asked. One collection serves all four kind sets,
        // which shows that it does not depend on the kinds.
        view.around = &around;
        for (const auto& kinds : kind_sets) {
          const auto expected = innermost_node_of_kinds(root, start, end, kinds);
          const auto got = innermost_around(view, kinds);
          ASSERT_EQ(got.has_value(), expected.has_value()) << start << ".." << end;
          if (got) {
            ASSERT_TRUE(ts_node_eq(*got, *expected)) << start << ".." << end;
          }
        }
      }
    }
  }
}

// A walk that skips every node not touching [start, end] (the rule the call collector uses)
// visits the same nodes in the same order whether or not the window prunes it.
TEST(WalkNamedWithinTest, VisitsWhatTheFullWalkVisitsInsideTheWindow) {
  std::uint32_t seed = 200;
  for (const auto& [language, source] : long_files()) {
    SCOPED_TRACE(language);
    const auto tree = raw_tree(language, source);
    ASSERT_TRUE(tree);
    const TSNode root = root_of(tree);
    for (const TSNode node : all_named_nodes(root)) {
      if (ts_node_child_count(node) < 32)
        continue;
      for (const auto& [start, end] : windows_around(node, ++seed)) {
        // Runs the given walk with one fixed visitor and returns the nodes it accepted in order.
        // The visitor itself skips nodes outside the window, so both walks must agree; a walk that
        // pruned a node touching the window would give a shorter list. Touching is enough: a node
        // that ends exactly at start is kept.
        const auto collect = [&](auto&& walk) {
          std::vector<TSNode> seen;
          walk([&](TSNode n) {
            if (ts_node_end_byte(n) < start || ts_node_start_byte(n) > end)
              return Walk::Skip;
            seen.push_back(n);
            return Walk::Descend;
          });
          return seen;
        };
        const auto expected = collect([&](auto&& visit) { walk_named(root, visit); });
        const auto got = collect([&](auto&& visit) { walk_named_within(root, start, end, visit); });
        ASSERT_EQ(got.size(), expected.size()) << start << ".." << end;
        for (std::size_t i = 0; i < got.size(); ++i)
          ASSERT_TRUE(ts_node_eq(got[i], expected[i])) << start << ".." << end;
      }
    }
  }
}

} // namespace
} // namespace kovrix::core::cluster_filters
