/*
 * Exercises a table that hands out ids for paths and keeps, per id, a language, the installed
 * content, and what is derived from that content. The tests add a path, mark the id analysed with
 * a language, install bytes, and then ask for results. Syntax trees are parsed on the first ask
 * and then shared, until new content is installed or the tree is forgotten. Trees are held through
 * shared handles, so several tests keep an old one while the table moves on.
 */
#include "core/detection/storage/file_table.h"

#include "core/lang/language.h"
#include "core/lang/shared.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kovrix::core {
namespace {

using lang::LanguageId;

// The tree root and fingerprints stay empty because these tests rely on the bytes alone. Taking
// the string by value lets a caller keep its own copy.
FileContent content_of(std::string bytes) {
  return FileContent{.bytes = std::move(bytes), .root = {}, .fingerprints = {}};
}

TEST(FileTableTest, LineCountCountsLastLineWithoutFeed) {
  // The count is the number of line feeds, plus one when text follows the last feed: "a\nb" has
  // one feed and gives 2, as does "a\nb\n".
  const struct {
    std::string_view text;
    std::uint64_t lines;
  } cases[] = {
      {"", 0}, {"\n", 1}, {"a", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n", 2}, {"a\r\nb\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(line_count(c.text), c.lines);
  }
}

TEST(FileTableTest, IdsAreDenseAndADroppedFileKeepsItsPath) {
  FileTable files;
  EXPECT_EQ(files.add("/r/a.py"), 0u);
  EXPECT_EQ(files.add("/r/b.rs"), 1u);
  EXPECT_EQ(files.add("/r/c.go"), 2u);
  files.analyse(0, LanguageId::Python);
  files.analyse(1, LanguageId::Rust);
  files.analyse(1, LanguageId::Rust); // counted once
  files.install(0, content_of("x = 1\ny = 2\n"));
  EXPECT_EQ(files.analysed_count(), 2u);
  // File 1 is analysed but has no installed bytes, so it counts above yet is not listed here.
  EXPECT_EQ(files.content_ids(), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(files.line_count(0), 2u);
  EXPECT_EQ(files.line_count(1), std::nullopt); // analysed, never read
  EXPECT_EQ(files.bytes(2), std::nullopt);      // discovered, not analysed
  EXPECT_EQ(files.language(2), std::nullopt);

  files.drop(0);
  EXPECT_EQ(files.analysed_count(), 1u);
  EXPECT_FALSE(files.is_analysed(0));
  EXPECT_EQ(files.content(0), nullptr);
  EXPECT_EQ(files.language(0), std::nullopt);
  EXPECT_EQ(files.paths()[0], "/r/a.py");
  // The dropped entry still occupies id 0, so the same path is added as a fourth entry and the
  // size becomes 4.
  EXPECT_EQ(files.add("/r/a.py"), 3u); // never reused
  EXPECT_EQ(files.size(), 4u);

  // Ids beyond the table read as absent.
  EXPECT_EQ(files.bytes(99), std::nullopt);
  EXPECT_EQ(files.line_index(99), nullptr);
  EXPECT_EQ(files.syntax_tree(99), nullptr);
}

TEST(FileTableTest, NewContentReplacesTheTreeAndLinesWorkedOutFromTheOld) {
  FileTable files;
  files.add("/r/a.py");
  files.analyse(0, LanguageId::Python);
  files.install(0, content_of("def f():\n    return 1\n"));
  const SyntaxTree first = files.syntax_tree(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(files.syntax_tree(0), first); // parsed once
  EXPECT_EQ(files.line_index(0)->line_of(10), 2u);

  files.install(0, content_of("\n\n\ndef g():\n    return 2\n"));
  const SyntaxTree second = files.syntax_tree(0);
  ASSERT_NE(second, nullptr);
  // Holding the first tree keeps its address taken, so differing pointers do prove a new parse.
  EXPECT_NE(second, first);
  EXPECT_EQ(ts_node_start_byte(ts_node_named_child(ts_tree_root_node(second.get()), 0)), 3u);
  EXPECT_EQ(files.line_index(0)->line_of(10), 4u);
  EXPECT_EQ(files.line_count(0), 5u);
}

TEST(FileTableTest, ALargeSourcesTreeReadsAsASmallOnesAndOutlivesItsForgetting) {
  // From a megabyte on, a tree lives in mappings of its own that go with its last holder.
  std::string large;
  for (int i = 0; large.size() < (std::size_t{1} << 20) + 100; ++i)
    large += "value_" + std::to_string(i) + " = call(" + std::to_string(i) + ", [1, 2])\n";
  FileTable files;
  files.add("/r/large.py");
  files.analyse(0, LanguageId::Python);
  // Passes a copy, since the same text is parsed again below as the reference.
  files.install(0, content_of(large));
  const SyntaxTree tree = files.syntax_tree(0);
  ASSERT_NE(tree, nullptr);
  auto plain = lang::parse_source("python", lang::profile_named("python").grammar(), large);
  ASSERT_TRUE(plain.has_value());
  // A node points into its tree without owning it, so the handle above must outlive each use of
  // this root.
  const TSNode root = ts_tree_root_node(tree.get());
  const TSNode plain_root = ts_tree_root_node(plain->get());
  EXPECT_EQ(ts_node_end_byte(root), large.size());
  EXPECT_EQ(ts_node_descendant_count(root), ts_node_descendant_count(plain_root));
  EXPECT_EQ(ts_node_child_count(root), ts_node_child_count(plain_root));
  files.forget_syntax_tree(0);
  // Still whole in the hands of its holder, and read there from another thread.
  std::uint32_t last_end = 0;
  // Joining at once orders the write to the captured variable before the comparison below.
  std::thread([&] {
    last_end = ts_node_end_byte(ts_node_child(root, ts_node_child_count(root) - 1));
  }).join();
  EXPECT_EQ(last_end,
            ts_node_end_byte(ts_node_child(plain_root, ts_node_child_count(plain_root) - 1)));
}

TEST(FileTableTest, AForgottenTreeStaysWithItsHoldersAndIsParsedAgainOnTheNextAsk) {
  FileTable files;
  files.add("/r/a.py");
  files.analyse(0, LanguageId::Python);
  files.install(0, content_of("def f():\n    return 1\n"));
  // Asking whether a tree exists does not parse one; installing content alone leaves none.
  EXPECT_FALSE(files.has_syntax_tree(0));
  const SyntaxTree first = files.syntax_tree(0);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(files.has_syntax_tree(0));

  files.forget_syntax_tree(0);
  EXPECT_FALSE(files.has_syntax_tree(0));
  EXPECT_EQ(ts_node_end_byte(ts_tree_root_node(first.get())), 22u); // still whole
  const SyntaxTree second = files.syntax_tree(0);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(files.syntax_tree(0), second);
  EXPECT_EQ(ts_node_end_byte(ts_tree_root_node(second.get())), 22u);
  files.forget_syntax_tree(7); // no such id: nothing happens
}

TEST(FileTableTest, NoTreeWithoutAGrammarOrContent) {
  FileTable files;
  files.add("/r/notes.txt");
  files.add("/r/a.py");
  files.analyse(0, LanguageId::Unknown);
  // The bytes are valid Python, so the missing tree comes from the unknown language and not from
  // the text.
  files.install(0, content_of("def f(): pass\n"));
  files.analyse(1, LanguageId::Python);
  EXPECT_EQ(files.syntax_tree(0), nullptr);
  EXPECT_EQ(files.syntax_tree(1), nullptr); // analysed, never read
}

TEST(FileTableTest, ThreadsAskingAtOnceShareOneTreeAndIndex) {
  FileTable files;
  files.add("/r/a.py");
  files.analyse(0, LanguageId::Python);
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "def f" + std::to_string(i) + "(x):\n    return x + " + std::to_string(i) + "\n";
  files.install(0, content_of(text));
  // Sized before the threads start, so each one writes only its own slot and no element moves.
  std::vector<SyntaxTree> trees(8);
  std::vector<const LineIndex*> indexes(8);
  {
    // Leaving this block joins the threads, so the results are complete before they are compared.
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < trees.size(); ++t)
      threads.emplace_back([&, t] {
        trees[t] = files.syntax_tree(0);
        indexes[t] = files.line_index(0);
      });
  }
  for (std::size_t t = 0; t < trees.size(); ++t) {
    EXPECT_NE(trees[t], nullptr);
    EXPECT_EQ(trees[t], trees[0]);
    EXPECT_EQ(indexes[t], indexes[0]);
  }
  EXPECT_EQ(indexes[0]->line_of(text.size()), 4001u);
}

} // namespace
} // namespace kovrix::core
