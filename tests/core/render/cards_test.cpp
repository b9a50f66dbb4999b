/*
 * Checks the HTML produced for a cluster of duplicated code, and the rules by which source files
 * are read for it. A test typically lays out small files in a temporary tree, describes duplicates
 * in them as byte ranges and wraps these in a cluster; a source cache built from the root and that
 * cluster then supplies the text behind snippets and line:column labels. Files and links have to
 * exist before the cache is first asked for them, because its answer, even a failed one, is kept.
 * Offsets count bytes, so editing a file's text means recomputing the ranges that point into it.
 */
#include "core/render/cards.h"

#include "core/report/bucket.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/html_nesting.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace kovrix::core::render {
namespace {

namespace fs = std::filesystem;
using report::ReportCluster;
using report::ReportOccurrence;

// A temporary tree whose "root" directory is the analysed root, with room beside it for
// files that must stay out of reach.
class TempTree {
public:
  TempTree() { tree_.mkdir("root"); }
  fs::path base() const { return tree_.root(); }
  fs::path root() const { return tree_ / "root"; }
  // Paths start at the base, not at the analysed root: a file the cache may read needs the "root/"
  // prefix, while "secret.rs" lands beside the root.
  void write(std::string_view relative_to_base, std::string_view bytes) const {
    tree_.write(relative_to_base, bytes);
  }

private:
  testing::FixtureTree tree_;
};

ReportOccurrence occ(std::string path, std::uint64_t start, std::uint64_t end,
                     bool hidden = false) {
  // The line fields stay 0 on purpose of the data: labels such as "src/a.rs:2:1" still come out
  // right, so they must be worked out from the byte offsets and the file's text.
  return ReportOccurrence{.path = std::move(path),
                          .start_byte = start,
                          .end_byte = end,
                          .start_line = 0,
                          .end_line = 0,
                          .hidden = hidden};
}

ReportCluster cluster_of(std::vector<ReportOccurrence> occurrences,
                         std::string bucket = "identical", std::string category = "logic") {
  ReportCluster c;
  c.id = "00000000000000aa";
  // Appears in the card head as "~42 AST nodes per copy".
  c.canonical_node_count = 42;
  c.bucket = std::move(bucket);
  c.category = std::move(category);
  c.occurrences = std::move(occurrences);
  // Counts the member, not the parameter, which has already been moved from by this point.
  c.occurrences_total = c.occurrences.size();
  return c;
}

std::string card(const ReportCluster& c, const std::optional<fs::path>& root) {
  // The cache gets a one-element span over the same cluster that is rendered, so the paths it is
  // willing to read are exactly those the card asks for. A new cache for each call keeps one
  // rendering's reads from affecting the next.
  SourceCache cache(root, std::span(&c, 1));
  std::string out;
  render_cluster_card(out, c, cache);
  return out;
}

using testing::count_of;

// Pins the whole card byte for byte, so a change in markup, class names or wording shows up here
// first. The first occurrence becomes the example with its snippet; the second is only listed,
// with the class and note for hidden entries.
TEST(ClusterCardTest, FullCardMarkup) {
  TempTree tree;
  tree.write("root/src/a.rs", "// head\nfn a() {}\n");
  tree.write("root/src/b.rs", "x\n\n  fn a() {}\n");
  const ReportCluster c =
      cluster_of({occ("src/a.rs", 8, 17), occ("src/b.rs", 5, 14, /*hidden=*/true)});
  EXPECT_EQ(card(c, tree.root()),
            "<article class=\"cluster-card kind-identical cat-logic\">"
            "<header class=\"cluster-card__head\"><h3 class=\"cluster-card__title\">"
            "Identical code in 2 places</h3><span class=\"cluster-card__cost\">~42 AST nodes per "
            "copy</span></header><p class=\"cluster-card__action\">Safe to extract \xE2\x80\x94 "
            "every copy is the same.</p>"
            "<p class=\"cluster-card__example\">Example \xE2\x80\x94 src/a.rs:2:1</p>"
            "<pre class=\"snippet\"><span class=\"ln\">2</span> <span class=\"tok-keyword\">fn"
            "</span> <span class=\"tok-function\">a</span><span class=\"tok-punctuation\">("
            "</span><span class=\"tok-punctuation\">)</span> <span class=\"tok-punctuation\">{"
            "</span><span class=\"tok-punctuation\">}</span>\n</pre>"
            "<p class=\"cluster-card__example\">Also found in:</p><ul class=\"also-list\">"
            "<li class=\"is-hidden\">src/b.rs:3:3<span class=\"also-loc\"> \xC2\xB7 hidden by "
            "a hide rule</span></li></ul></article>");
}

TEST(ClusterCardTest, HeadVariantsByBucketAndCategory) {
  struct Case {
    const char* name;
    const char* bucket;
    const char* category;
    // Fragments that must occur in the card. The first case spans the end of one badge and the
    // start of the next, which fixes their order and not just their presence.
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"same behavior data cluster shows both badges, AI first",
       "same_behavior",
       "data",
       {"kind-same-behavior cat-data",
        "AI match</span><span class=\"cluster-card__ai-badge\" "
        "title=\"Repeated data rows",
        ">data table</span>", std::string(report::kDataClusterAdvice)},
       {}},
      {"empty category is logic",
       "nearly_identical",
       "",
       {"kind-nearly-identical cat-logic", "Nearly identical code in 0 places",
        std::string(report::bucket_advice(report::CloneBucket::NearlyIdentical))},
       {"ai-badge"}},
      {"foreign bucket text is routed from the signals",
       "Identical",
       "Data",
       {"kind-loosely-similar cat-logic"},
       {"ai-badge"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no occurrences and no root the card consists of its head and advice alone, which is why
    // the title counts 0 places.
    const std::string html = card(cluster_of({}, c.bucket, c.category), std::nullopt);
    // The advice paragraph has to be the last thing before the closing tag: without an example,
    // neither a snippet nor a list may follow it.
    EXPECT_TRUE(html.ends_with("</p></article>")) << html;
    EXPECT_EQ(html.find("cluster-card__example"), std::string::npos);
    for (const auto& s : c.expected)
      EXPECT_NE(html.find(s), std::string::npos) << s << "\nin: " << html;
    for (const auto& s : c.absent)
      EXPECT_EQ(html.find(s), std::string::npos) << s;
  }
}

TEST(ClusterCardTest, SevenOccurrencesFoldOneLocation) {
  // The totals sit on the limits: 1 gives no list at all, 6 fills the visible list, and 7 is the
  // first to need folding.
  for (std::size_t total : {1u, 6u, 7u}) {
    SCOPED_TRACE(total);
    std::vector<ReportOccurrence> list;
    for (std::size_t i = 0; i < total; ++i)
      list.push_back(occ("f" + std::to_string(i) + ".go", 0, 1));
    const std::string html = card(cluster_of(list), std::nullopt);
    // The example takes one occurrence, so the list items, folded or not, number one less than the
    // total.
    EXPECT_EQ(count_of(html, "<li"), total - 1);
    EXPECT_EQ(count_of(html, "Also found in:"), total > 1 ? 1u : 0u);
    EXPECT_EQ(count_of(html, "<details"), total > 6 ? 1u : 0u);
    if (total == 7) {
      // With seven occurrences f0 is the example, f1 to f5 stay visible and f6 alone is folded. No
      // root was given, so its label has no line number.
      EXPECT_NE(html.find("</ul><details class=\"also-toggle\"><summary>Show 1 more location(s)"
                          "</summary><ul class=\"also-list\"><li class=\"\">f6.go:line "
                          "unavailable<span class=\"also-loc\"></span></li></ul></details>"),
                std::string::npos)
          << html;
    }
  }
}

TEST(ClusterCardTest, FortyOneLineSnippetFoldsOneLineWithSharedWidth) {
  TempTree tree;
  std::string source;
  for (int i = 1; i <= 120; ++i)
    source += "l" + std::to_string(i) + "\n";
  tree.write("root/t.txt", source);
  // Lines 60 to 100: 41 lines, numbered to the width of "100" in both blocks.
  const std::size_t start = source.find("l60\n");
  const std::size_t end = source.find("l100\n") + 4;
  const std::string html = card(cluster_of({occ("t.txt", start, end)}), tree.root());
  // Lines in both blocks are counted together, so folding must neither drop nor repeat one.
  EXPECT_EQ(count_of(html, "<span class=\"ln\">"), 41u);
  EXPECT_NE(html.find("<pre class=\"snippet\"><span class=\"ln\"> 60</span> l60\n"),
            std::string::npos);
  EXPECT_NE(html.find("<span class=\"ln\"> 99</span> l99\n</pre><details class=\"also-toggle\">"
                      "<summary>Show 1 more line(s)</summary><pre class=\"snippet\">"
                      "<span class=\"ln\">100</span> l100\n</pre></details></article>"),
            std::string::npos)
      << html;
}

// A function whose docstring runs from line 2 to line `last_doc_line`, the file's text.
std::string python_with_docstring(int last_doc_line) {
  std::string source = "def f(a):\n    \"\"\"Summary.\n";
  for (int line = 3; line <= last_doc_line; ++line)
    source += "    doc " + std::to_string(line) + "\n";
  return source + "    \"\"\"\n    return a\n";
}

// The snippet is shown in two `pre` blocks; a token that spans lines may be cut between them,
// and so may the snippet itself (an occurrence that begins or ends inside a string).
TEST(ClusterCardTest, CutsInsideAMultiLineTokenKeepTheMarkupNested) {
  TempTree tree;
  const std::string python = python_with_docstring(60);
  tree.write("root/doc.py", python);
  std::string rust = "fn f() {\n    /* start\n";
  for (int line = 3; line <= 50; ++line)
    rust += "       note " + std::to_string(line) + "\n";
  rust += "    */\n}\n";
  tree.write("root/note.rs", rust);
  const std::size_t doc_10 = python.find("    doc 10\n");
  // Searching with the newline and the indentation gives the offset of the line's first byte;
  // adding 6 to it below lands after "do", in the middle of the docstring's text.
  const std::size_t doc_45 = python.find("    doc 45\n");
  struct Case {
    const char* name;
    ReportOccurrence example;
    std::string folded_start; // how the folded block begins; empty: not checked
  };
  const Case cases[] = {
      {"a docstring across the fold", occ("doc.py", 0, python.size()),
       "<summary>Show 23 more line(s)</summary><pre class=\"snippet\"><span class=\"ln\">41</span> "
       "<span class=\"tok-string\">    doc 41\n"},
      {"a block comment across the fold", occ("note.rs", 0, rust.size()),
       "<summary>Show 13 more line(s)</summary><pre class=\"snippet\"><span class=\"ln\">41</span> "
       "<span class=\"tok-comment\">       note 41\n"},
      {"a snippet that ends inside the docstring", occ("doc.py", 0, doc_45 + 6), ""},
      {"a snippet that begins inside the docstring", occ("doc.py", doc_10, python.size()), ""},
      {"a snippet that begins and ends inside the docstring", occ("doc.py", 20, doc_45 + 6), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = card(cluster_of({c.example}), tree.root());
    EXPECT_EQ(testing::first_nesting_fault(html), "") << html;
    // A single occurrence has no list of further locations, so the one toggle found here belongs
    // to the snippet.
    EXPECT_EQ(count_of(html, "<details class=\"also-toggle\">"), 1u) << html;
    if (!c.folded_start.empty()) {
      EXPECT_NE(html.find(c.folded_start), std::string::npos) << html;
    }
  }
}

TEST(ClusterCardTest, SnippetEdgeCases) {
  TempTree tree;
  tree.write("root/crlf.py", "a = 1\r\nb = 2\r\n");
  tree.write("root/multi.py", "x = '\xC3\xA9'\n");
  struct Case {
    const char* name;
    ReportOccurrence example;
    std::string expected;
  };
  const Case cases[] = {
      {"empty range gives one empty numbered line", occ("crlf.py", 7, 7),
       "Example \xE2\x80\x94 crlf.py:2:1</p><pre class=\"snippet\"><span class=\"ln\">2</span> "
       "\n</pre>"},
      {"carriage returns stay at the line ends", occ("crlf.py", 0, 14),
       "<span class=\"ln\">1</span> <span class=\"tok-identifier\">a</span> <span "
       "class=\"tok-operator\">=</span> <span class=\"tok-number\">1</span>\r\n"},
      {"offsets past the end clamp to an empty snippet at the end", occ("crlf.py", 100, 200),
       "crlf.py:3:1</p><pre class=\"snippet\"><span class=\"ln\">3</span> \n</pre>"},
      {"a cut through a character makes the source unavailable but keeps the label",
       occ("multi.py", 6, 8),
       "Example \xE2\x80\x94 multi.py:1:7</p><p class=\"snippet-missing\">Source unavailable on "
       "disk.</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = card(cluster_of({c.example}), tree.root());
    EXPECT_NE(html.find(c.expected), std::string::npos) << html;
  }
}

TEST(ClusterCardTest, MarkupInPathsIsEscapedEverywhere) {
  TempTree tree;
  // Holds characters that matter in markup, plus an apostrophe, which the expected label leaves
  // unescaped.
  const std::string name = "x<y>\"z'.rs";
  tree.write("root/" + name, "fn a() {}\n");
  // The same file is both example and listed location, and a missing file adds the "line
  // unavailable" form, so the three ways a path is printed are covered.
  const ReportCluster c = cluster_of({occ(name, 0, 9), occ(name, 3, 4), occ("gone<b>.rs", 0, 1)});
  const std::string html = card(c, tree.root());
  // The raw forms must be absent, while the highlighter's own tags, checked last, must remain real
  // markup and not be escaped along with the paths.
  EXPECT_EQ(html.find("x<y>"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(count_of(html, "x&lt;y&gt;&quot;z'.rs:1:"), 2u) << html;
  EXPECT_NE(html.find("gone&lt;b&gt;.rs:line unavailable"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"tok-keyword\">fn</span>"), std::string::npos);
}

TEST(SourceCacheTest, ReadsOnlyRegularFilesInsideTheRoot) {
  TempTree tree;
  tree.write("secret.rs", "fn secret() {}\n");
  tree.write("root/ok.rs", "fn ok() {}\n");
  tree.write("root/sub/inner.rs", "fn inner() {}\n");
  fs::create_directories(tree.root() / "dir.rs");
  // The assertion matters: if the pipe were not created, its case below would pass merely because
  // the file is missing. Opening a FIFO for reading normally blocks until a writer appears, so a
  // regression may show as a hang.
  ASSERT_EQ(::mkfifo((tree.root() / "pipe.rs").c_str(), 0600), 0);
  fs::create_directories(tree.base() / "deep");
  fs::create_directory_symlink(tree.base() / "deep", tree.root() / "up");
  // The operating system resolves "up" before "..", so the raw join reaches the secret.
  ASSERT_TRUE(fs::exists(tree.root() / "up/../secret.rs"));
  // Names a file that does exist, so a refusal cannot be put down to a missing file.
  const std::string absolute = (tree.base() / "secret.rs").string();
  // Links planted in the tree: out of it to a file, to a directory and to a device, and one
  // that stays inside.
  fs::create_symlink(tree.base() / "secret.rs", tree.root() / "link.rs");
  fs::create_directory_symlink(tree.base(), tree.root() / "outdir");
  // This device never reaches end of file, so reading it to the end would not finish.
  fs::create_symlink("/dev/zero", tree.root() / "zero.rs");
  fs::create_symlink("ok.rs", tree.root() / "alias.rs");
  fs::create_directory_symlink("sub", tree.root() / "subalias");

  struct Case {
    std::string path;
    bool readable;
  };
  // Two checks are at work: the path as written must not climb above the root, which refuses
  // "../root/ok.rs" even though it leads back inside, and the file reached after following links
  // must lie inside the root, which refuses "link.rs" but accepts "alias.rs".
  const Case cases[] = {
      {"ok.rs", true},
      {"./sub/../ok.rs", true},
      {"sub//inner.rs", true},
      {"../secret.rs", false},
      {"sub/../../secret.rs", false},
      {"../root/ok.rs", false},
      {absolute, false},
      {"/etc/passwd", false},
      {"../../etc/passwd", false},
      // "up" leads out of the root, but the normalised path "secret.rs" is looked up inside it.
      {"up/../secret.rs", false},
      {"dir.rs", false},
      {"pipe.rs", false}, // a FIFO must neither be read nor block the rendering
      {"link.rs", false},
      {"outdir/secret.rs", false},
      {"outdir/root/ok.rs", true}, // leaves through the link but resolves back inside
      {"zero.rs", false},
      {"alias.rs", true},
      {"subalias/inner.rs", true},
      {"missing.rs", false},
      {"", false},
      {".", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ReportCluster cluster = cluster_of({occ(c.path, 0, 6)});
    SourceCache cache(tree.root(), std::span(&cluster, 1));
    const auto text = cache.text(c.path);
    EXPECT_EQ(text.has_value(), c.readable);
    const std::string html = card(cluster, tree.root());
    // Both sides are booleans, so the card must show the notice exactly when the file is
    // unreadable; this ties the rendered result to the cache's own answer.
    EXPECT_EQ(html.find("Source unavailable on disk.") == std::string::npos, c.readable) << html;
    EXPECT_EQ(html.find("fn secret"), std::string::npos);
  }

  // A root reached through a link of its own is resolved first; its files stay readable.
  fs::create_directory_symlink(tree.root(), tree.base() / "root-link");
  const ReportCluster cluster = cluster_of({occ("ok.rs", 0, 6)});
  SourceCache linked(tree.base() / "root-link", std::span(&cluster, 1));
  EXPECT_TRUE(linked.text("ok.rs").has_value());
}

TEST(SourceCacheTest, ReadsOnlyAsFarAsTheOccurrencesReach) {
  TempTree tree;
  // Valid code, then a character straddling the furthest needed offset, then bytes that are
  // not UTF-8: only the part the snippet needs is read, so the card still shows it.
  std::string content = "def f():\n    return 1\n\xE2\x80\x94";
  // The two code lines take 22 bytes and the dash bytes 22 to 24, so this is 23, the second byte
  // of the dash.
  const std::size_t need = content.size() - 2; // inside the em dash
  // The byte 0xFF never occurs in UTF-8, so validating the whole file instead of the needed part
  // would make it unavailable.
  content += std::string(1 << 20, '\xFF');
  tree.write("root/big.py", content);
  const ReportCluster c = cluster_of({occ("big.py", 0, 21), occ("big.py", need, need)});
  SourceCache cache(tree.root(), std::span(&c, 1));
  const auto text = cache.text("big.py");
  ASSERT_TRUE(text.has_value());
  // The text runs to byte 25, not 23: the character that straddles the limit is completed instead
  // of being cut.
  EXPECT_EQ(*text, "def f():\n    return 1\n\xE2\x80\x94");
  EXPECT_EQ(location_label(cache, "big.py", need), "big.py:3:2");

  // A path no occurrence names is not read at all.
  tree.write("root/other.py", "x = 1\n");
  EXPECT_FALSE(cache.text("other.py").has_value());

  // A file that is not UTF-8 where the occurrences reach is unavailable.
  tree.write("root/bad.py", "ok\xFF\n");
  // The range ends at 3 and so takes in the bad byte at offset 2.
  const ReportCluster bad = cluster_of({occ("bad.py", 0, 3)});
  SourceCache bad_cache(tree.root(), std::span(&bad, 1));
  EXPECT_FALSE(bad_cache.text("bad.py").has_value());
}

TEST(SourceCacheTest, EachPathIsReadOncePerRendering) {
  TempTree tree;
  tree.write("root/a.rs", "fn a() {}\n");
  // late.rs is named here but not written yet, so its first lookup fails.
  const ReportCluster c = cluster_of({occ("a.rs", 0, 9), occ("late.rs", 0, 1)});
  SourceCache cache(tree.root(), std::span(&c, 1));
  ASSERT_TRUE(cache.text("a.rs").has_value());
  EXPECT_FALSE(cache.text("late.rs").has_value());
  // Swapping the files on disk tells a remembered answer from a second read: a.rs is gone yet
  // keeps its text, and late.rs now exists yet stays unavailable. Labels and snippets of one
  // rendering thus agree even if the tree changes meanwhile.
  fs::remove(tree.root() / "a.rs");
  tree.write("root/late.rs", "fn late() {}\n");
  EXPECT_EQ(cache.text("a.rs"), "fn a() {}\n");
  EXPECT_FALSE(cache.text("late.rs").has_value()) << "a failed read stays failed";
}

TEST(SourceCacheTest, NoRootReadsNothing) {
  const ReportCluster c = cluster_of({occ("a.rs", 0, 1)});
  SourceCache cache(std::nullopt, std::span(&c, 1));
  EXPECT_FALSE(cache.text("a.rs").has_value());
  EXPECT_EQ(location_label(cache, "a.rs", 0), "a.rs:line unavailable");
}

TEST(LocationLabelTest, LineAndByteColumnOfTheClampedOffset) {
  TempTree tree;
  tree.write("root/f.rs", "ab\n\xC3\xA9z\nlast");
  // The end of 1000 lies far past the 11 bytes of the file, so the whole text is within reach for
  // the offsets below.
  const ReportCluster c = cluster_of({occ("f.rs", 0, 1000)});
  SourceCache cache(tree.root(), std::span(&c, 1));
  struct Case {
    std::uint64_t offset;
    const char* expected;
  };
  for (const Case& k : {Case{0, "f.rs:1:1"}, Case{2, "f.rs:1:3"}, Case{3, "f.rs:2:1"},
                        Case{5, "f.rs:2:3"}, Case{7, "f.rs:3:1"}, Case{999, "f.rs:3:5"}}) {
    SCOPED_TRACE(k.offset);
    EXPECT_EQ(location_label(cache, "f.rs", k.offset), k.expected);
  }
}

TEST(RenderSnippetTest, NumbersShareTheWidestWidth) {
  const std::vector<std::string_view> lines = {"a", "", "b"};
  std::string out;
  // The caller chooses the first number and the width. Width 3 pads 95 to 97 with a space although
  // two digits would do, which is what lets two blocks of one snippet line up. The empty middle
  // line keeps its number and the space after it.
  render_snippet(out, lines, 95, 3);
  EXPECT_EQ(out, "<pre class=\"snippet\"><span class=\"ln\"> 95</span> a\n"
                 "<span class=\"ln\"> 96</span> \n<span class=\"ln\"> 97</span> b\n</pre>");
}

} // namespace
} // namespace kovrix::core::render
