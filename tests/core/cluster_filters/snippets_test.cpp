#include "core/cluster_filters/snippets.h"

#include "tests/core/cluster_filters/cluster_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;

TEST(SnippetTreesTest, SameFileSharesOneTreeAndIgnoresLaterLanguage) {
  ClusterFixture c("python");
  const auto id = c.file("⟦x = 1⟧\n⟦y = 2⟧\n");
  const auto views = c.views();
  ASSERT_EQ(views.size(), 2u);
  ASSERT_TRUE(views[0].tree);
  EXPECT_EQ(views[0].tree, views[1].tree);
  // A second request under another language returns the cached tree unchanged.
  EXPECT_EQ(c.trees.tree_for_file(id, "rust", "fn f() {}"), views[0].tree);
}

TEST(SnippetTreesTest, UnknownLanguageIsCachedAsNoTree) {
  SnippetTrees trees;
  EXPECT_EQ(trees.tree_for_file(7, "cobol", "x = 1"), nullptr);
  // The failure is remembered: asking again with a real language does not parse.
  EXPECT_EQ(trees.tree_for_file(7, "python", "x = 1"), nullptr);
}

TEST(SnippetTreesTest, EveryLanguageYieldsATree) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"csharp", "class A {}"},   {"rust", "fn f() {}"},        {"python", "x = 1"},
      {"dart", "void f() {}"},    {"javascript", "let x = 1;"}, {"typescript", "let x: number;"},
      {"tsx", "const a = <b/>;"}, {"php", "<?php echo 1;"},     {"fsharp", "let x = 1"},
      {"go", "package p"}};
  SnippetTrees trees;
  std::uint32_t id = 0;
  for (const auto& [language, source] : cases) {
    SCOPED_TRACE(language);
    EXPECT_NE(trees.tree_for_file(++id, language, source), nullptr);
  }
}

TEST(OccurrenceViewsTest, MissingSourceGivesNone) {
  ClusterFixture c("python");
  c.file("⟦x = 1⟧");
  c.spans.push_back(OccurrenceSpan{0, 1, /*file_id=*/99});
  EXPECT_FALSE(occurrence_views(c.spans, c.sources, "python", c.trees));
  EXPECT_TRUE(occurrence_views({}, c.sources, "python", c.trees)->empty());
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
  const auto views = occurrence_views(c.spans, c.sources, language, c.trees);
  language = "xx";
  ASSERT_TRUE(views);
  EXPECT_EQ((*views)[0].language, "go");
}

TEST(InnermostNodeTest, FindsTheInnermostEnclosingKind) {
  ClusterFixture c("csharp");
  c.file("class A {\n  void M() {\n    int L() { ⟦return 1;⟧ }\n  }\n}\n");
  const auto views = c.views();
  const auto node = innermost_node_of_kinds(root_of(views[0].tree), views[0].start_byte,
                                            views[0].end_byte, function_kinds("csharp"));
  ASSERT_TRUE(node);
  EXPECT_STREQ(ts_node_type(*node), "local_function_statement");
}

TEST(InnermostNodeTest, RangeBoundaries) {
  ClusterFixture c("rust");
  const auto id = c.file("fn a() {}\nfn b() {}\n");
  const auto& src = c.source(id);
  const auto tree = c.trees.tree_for_file(id, "rust", src);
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
  EXPECT_FALSE(innermost_node_of_kinds(root, 0, 9, {}));
}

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
  EXPECT_TRUE(occurrence_texts_differ(std::vector{view(a, 0, 3), view(b, 0, 3)}));
  EXPECT_TRUE(occurrence_texts_differ(std::vector{view(a, 0, 3), view(a, 0, 2)}));
  // A later view outside its source is passed over; a first one makes the answer false.
  EXPECT_FALSE(occurrence_texts_differ(std::vector{view(a, 0, 3), view(b, 0, 9)}));
  EXPECT_FALSE(occurrence_texts_differ(std::vector{view(a, 0, 9), view(b, 0, 3)}));
}

TEST(TextHelpersTest, UnicodeTrimAndLines) {
  EXPECT_EQ(trim_unicode_whitespace("\u00A0\u3000 x y\u2029\t"), "x y");
  EXPECT_EQ(trim_unicode_whitespace("\u200Bx"), "\u200Bx"); // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode_whitespace(" \u0085 "), "");
  EXPECT_EQ(split_lines("a\r\nb\n\n"), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(split_lines("  x\n"), (std::vector<std::string_view>{"  x"}));
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(find_unicode_whitespace("ab\u2003c d"), 2u);
}

} // namespace
} // namespace kovrix::core::cluster_filters
