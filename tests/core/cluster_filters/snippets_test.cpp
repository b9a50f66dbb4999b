/*
 * Exercises the way from an occurrence's byte range to its text and syntax tree. The fixture turns
 * ⟦⟧ marks in a source into spans, occurrence_views resolves those into views carrying language,
 * source, range and tree, and the helpers then find enclosing nodes, trim ranges or compare texts.
 * SnippetTrees supplies the trees by file id, and its results, failures included, outlast a single
 * request. The helpers for trimming and comparing are tested on views built by hand with no tree,
 * since they work from text and range.
 */
#include "core/cluster_filters/snippets.h"

#include "tests/core/cluster_filters/cluster_fixture.h"
#include "tests/support/file_table_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {
namespace {

using testing::ClusterFixture;

TEST(SnippetTreesTest, SameFileSharesOneTree) {
  ClusterFixture c("python");
  const auto id = c.file("⟦x = 1⟧\n⟦y = 2⟧\n");
  const auto views = c.views();
  ASSERT_EQ(views.size(), 2u);
  ASSERT_TRUE(views[0].tree);
  EXPECT_EQ(views[0].tree, views[1].tree);
  // A second request, also through another build's trees, returns the parsed tree unchanged.
  EXPECT_EQ(c.trees.tree_for_file(id), views[0].tree);
  // This SnippetTrees is new and shares just the file table with the fixture's, so the tree must
  // be held with the files and not in the object that first asked for it.
  EXPECT_EQ(SnippetTrees(c.files).tree_for_file(id), views[0].tree);
}

TEST(SnippetTreesTest, UnknownLanguageIsRememberedAsNoTree) {
  FileTable files;
  kovrix::testing::install_file(files, 7, lang::LanguageId::Unknown, "x = 1");
  SnippetTrees trees(files);
  // This request has to come before the analyse call below: it is what records the failure that
  // the next expectation relies on.
  EXPECT_EQ(trees.tree_for_file(7), nullptr);
  // The failure is remembered for this content: a real language now does not parse it.
  files.analyse(7, lang::LanguageId::Python);
  EXPECT_EQ(trees.tree_for_file(7), nullptr);
  // Files without content have no tree either.
  EXPECT_EQ(trees.tree_for_file(6), nullptr);
  // Id 6 is a gap below the one installed file and 99 lies above it, so both kinds of absent id
  // are covered.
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
  // Ids are handed out by pre-increment, 1 to 10 in case order; restarting at 0 makes the second
  // loop walk the same ids beside the same languages.
  id = 0;
  for (const auto& [language, source] : cases) {
    SCOPED_TRACE(language);
    EXPECT_NE(trees.tree_for_file(++id), nullptr);
  }
}

TEST(OccurrenceViewsTest, MissingSourceGivesNone) {
  ClusterFixture c("python");
  c.file("⟦x = 1⟧");
  // The first span still resolves, so this shows that one span without a source voids the whole
  // result instead of being left out of it.
  c.spans.push_back(OccurrenceSpan{0, 1, /*file_id=*/99});
  EXPECT_FALSE(occurrence_views(c.spans, "python", c.trees));
  // A file the table knows but never read has no source either.
  c.spans.back().file_id = c.files.add("unread.py");
  c.files.analyse(c.spans.back().file_id, lang::LanguageId::Python);
  EXPECT_FALSE(occurrence_views(c.spans, "python", c.trees));
  // No spans is a success with an empty list, distinct from the missing result above.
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
  // The new text has the same length, so a view still pointing at the caller's characters would
  // read "xx" here.
  language = "xx";
  ASSERT_TRUE(views);
  EXPECT_EQ((*views)[0].language, "go");
}

TEST(InnermostNodeTest, FindsTheInnermostEnclosingKind) {
  ClusterFixture c("csharp");
  // The marked return lies within both M and the local function L nested in it, so a search that
  // stopped at the outer function would give a different node type.
  c.file("class A {\n  void M() {\n    int L() { ⟦return 1;⟧ }\n  }\n}\n");
  const auto views = c.views();
  const auto node = innermost_node_of_kinds(root_of(views[0].tree), views[0].start_byte,
                                            views[0].end_byte, function_kinds("csharp"));
  ASSERT_TRUE(node);
  EXPECT_STREQ(ts_node_type(*node), "local_function_statement");
}

TEST(InnermostNodeTest, RangeBoundaries) {
  ClusterFixture c("rust");
  // Each function is 9 bytes: the first spans 0-9, the newline sits at byte 9, and the second
  // spans 10-19. The source is 20 bytes long, wider than either function.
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
  // The same range found a function above; with no kinds to match there is no answer.
  EXPECT_FALSE(innermost_node_of_kinds(root, 0, 9, {}));
}

TEST(FunctionKindsTest, UnknownNamesHaveNone) {
  EXPECT_TRUE(function_kinds("").empty());
  EXPECT_TRUE(function_kinds("cobol").empty());
  // The sizes are pinned, so adding or removing a kind for these languages means updating the
  // counts here.
  EXPECT_EQ(function_kinds("go").size(), 3u);
  EXPECT_EQ(function_kinds("tsx").size(), 5u);
}

TEST(TrimmedRangeTest, StrictAndLenientForms) {
  struct Case {
    const char* name;
    std::string source;
    std::uint64_t start, end;
    // No value when nothing is left after trimming or when the range does not fit the source, as
    // with 0-9 on two bytes or the reversed 2-1.
    std::optional<ByteRange> strict;
    // Where the strict form has no value, this one hands back the range exactly as given, neither
    // clamped nor emptied: three spaces stay 0-3. Otherwise both agree: in the first case three
    // leading and three trailing bytes go, turning 0-8 into 3-5.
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
  // The same text gives false. The next two pairs differ as little as possible: "abc" and "abd" in
  // the last byte alone, "abc" and "ab" in length alone, so a shared prefix does not count as
  // equal.
  EXPECT_FALSE(occurrence_texts_differ(std::vector{view(a, 0, 3), view(a, 0, 3)}));
  EXPECT_TRUE(occurrence_texts_differ(std::vector{view(a, 0, 3), view(b, 0, 3)}));
  EXPECT_TRUE(occurrence_texts_differ(std::vector{view(a, 0, 3), view(a, 0, 2)}));
  // A later view outside its source is passed over; a first one makes the answer false.
  EXPECT_FALSE(occurrence_texts_differ(std::vector{view(a, 0, 3), view(b, 0, 9)}));
  EXPECT_FALSE(occurrence_texts_differ(std::vector{view(a, 0, 9), view(b, 0, 3)}));
}

} // namespace
} // namespace kovrix::core::cluster_filters
