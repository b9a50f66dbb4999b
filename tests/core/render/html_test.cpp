/*
 * Tests the HTML report page from render_html() and the helpers that choose its filter switches,
 * language sections and language names. page_report() supplies a report whose byte ranges point
 * into source files under kPageRoot, and empty_report() one without clusters. Tests build or alter
 * a report, render it with or without a source root, and look for exact pieces of markup. One test
 * compares the full page with a golden file, while the others pin single rules.
 */
#include "core/render/html.h"

#include "core/report/bucket.h"
#include "tests/support/golden.h"
#include "tests/support/sample_report.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kovrix::core::render {
namespace {

namespace fs = std::filesystem;
using report::Report;
using report::ReportCluster;
using report::ThresholdSource;

// Occurrence paths are relative to this directory, so read_fixture() and render_html() resolve
// them against the same root.
const fs::path kPageRoot = fs::path(KOVRIX_FIXTURES_DIR) / "render" / "page";

// Binary mode keeps string offsets equal to byte offsets in the file; newline translation would
// shift them. A file that cannot be opened reads as an empty string, which then fails the check in
// range_in().
std::string read_fixture(const std::string& relative) {
  std::ifstream in(kPageRoot / relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Byte range from the first `from` to the end of the first `to` after it.
std::pair<std::uint64_t, std::uint64_t> range_in(const std::string& relative, std::string_view from,
                                                 std::string_view to) {
  const std::string text = read_fixture(relative);
  const std::size_t start = text.find(from);
  // The end is exclusive. With `from` at 0 in "ab]\n" and `to` being "]\n", the match is at 2 and
  // the end is 2 + 2 = 4, so the closing newline belongs to the range.
  const std::size_t end = text.find(to, start) + to.size();
  // A fatal ASSERT only compiles in a function returning void, so a missing marker is recorded
  // here and the test runs on.
  EXPECT_NE(start, std::string::npos) << from;
  return {start, end};
}

// Only the path and the byte range change; the other fields keep what the sample report gave them.
void set_range(report::ReportOccurrence& o, std::string path,
               std::pair<std::uint64_t, std::uint64_t> range) {
  o.path = std::move(path);
  o.start_byte = range.first;
  o.end_byte = range.second;
}

// The sample report pointed at the page fixture, plus a same-behaviour cluster whose first
// file is missing and whose path holds markup characters.
Report page_report() {
  Report r = testing::sample_report();
  // This reference and `data` below point into r.clusters. They must not be used after the
  // push_back further down, which may move the elements.
  ReportCluster& rust = r.clusters[0];
  // The end markers include the indentation, because the copy in b.rs sits one level deeper: its
  // closing brace has four blanks before it, the one in a.rs none.
  set_range(rust.occurrences[0], "src/a.rs", range_in("src/a.rs", "pub fn", "    total\n}"));
  set_range(rust.occurrences[1], "src/b.rs",
            range_in("src/b.rs", "pub fn", "        total\n    }"));
  ReportCluster& data = r.clusters[1];
  set_range(data.occurrences[0], "data/x.py", range_in("data/x.py", "ROWS", "]\n"));
  set_range(data.occurrences[1], "data/y.py", range_in("data/y.py", "ROWS", "]\n"));
  // The third occurrence covers a single entry, from its opening brace to the first closing one,
  // and is marked hidden, so the page is also rendered with a hidden occurrence.
  set_range(data.occurrences[2], "data/y.py", range_in("data/y.py", "{\"name\": \"beta\"", "}"));
  data.occurrences[2].hidden = true;

  // The path contains <, >, a double quote and an apostrophe: three characters that must be
  // escaped and one that must stay.
  ReportCluster ai =
      testing::sample_cluster("9e8d7c6b5a493827", "same_behavior", "src/x<y>\"z'.rs", "src/b.rs");
  ai.weight = 3.0;
  ai.signals = {.structural = 0.31, .token_jaccard = 0.2, .embedding_cos = 0.875, .fused = 0.875};
  ai.interpretation = report::bucket_interpretation(report::CloneBucket::SameBehavior);
  r.clusters.push_back(ai);
  // The metrics are stored apart from the cluster list, so the total has to be raised by hand to
  // agree with the added cluster. The banner tests expect "3 clusters".
  r.metrics.clusters_total = 3;
  return r;
}

// The metrics keep their defaults, which is why the banner for this report shows 0 / 0 LOC. The
// hidden count is not zero, so a report can be empty and still have groups to mention.
Report empty_report() {
  Report r;
  r.tool_version = "0.32.0";
  r.files_analysed = 9;
  r.clusters_hidden = 3;
  r.action_hints = report::default_action_hints();
  return r;
}

using testing::count_of;

std::string between(const std::string& text, std::string_view open, std::string_view close) {
  const std::size_t start = text.find(open);
  // Returning a marker instead of an empty string makes a failed comparison name the tag that was
  // not found.
  if (start == std::string::npos)
    return "<missing " + std::string(open) + ">";
  const std::size_t from = start + open.size();
  // If `close` is missing, the length is larger than what remains and substr() returns everything
  // up to the end.
  return text.substr(from, text.find(close, from) - from);
}

TEST(RenderHtmlTest, WholePageMatchesGolden) {
  // The root is passed so that the excerpts in the golden page come from the fixture sources.
  EXPECT_TRUE(testing::matches_golden("html/page.html", render_html(page_report(), kPageRoot,
                                                                    /*split_by_language=*/false)));
}

// Runs both reports with and without the language split, four pages in all. In the list of
// containers, "<p " has a trailing blank because "<p" would also count "<pre". As the closing side
// counts each </p>, a paragraph without attributes would upset the balance.
TEST(RenderHtmlTest, PageIsSelfContainedAndWellFramed) {
  for (const bool split : {false, true}) {
    for (const Report& r : {page_report(), empty_report()}) {
      SCOPED_TRACE(split);
      const std::string page = render_html(r, kPageRoot, split);
      EXPECT_TRUE(page.starts_with(
          "<!doctype html><html lang=\"en\" data-theme=\"dark\"><head><meta charset=\"utf-8\">"
          "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>"));
      EXPECT_TRUE(page.ends_with("</details></main></body></html>"));
      EXPECT_EQ(count_of(page, "<html"), 1u);
      EXPECT_EQ(count_of(page, "</html>"), 1u);
      EXPECT_EQ(count_of(page, "<body>"), 1u);
      EXPECT_EQ(count_of(page, "</body>"), 1u);
      // Any of these would mean a script or a reference to something outside the page, which has
      // to work as a single file.
      for (const char* banned : {"<script", "@import", "http:", "https:", "src=", "href="})
        EXPECT_EQ(page.find(banned), std::string::npos) << banned;
      // Every opened container is closed.
      for (const auto& [open, close] :
           std::vector<std::pair<const char*, const char*>>{{"<details", "</details>"},
                                                            {"<section>", "</section>"},
                                                            {"<article", "</article>"},
                                                            {"<pre", "</pre>"},
                                                            {"<ul", "</ul>"},
                                                            {"<li", "</li>"},
                                                            {"<p ", "</p>"},
                                                            {"<span", "</span>"}})
        EXPECT_EQ(count_of(page, open), count_of(page, close)) << open;
    }
  }
}

TEST(RenderHtmlTest, EmptyReportPage) {
  // The split is requested, but without clusters there are no languages to split by, so the page
  // falls back to the one "Duplicate groups" section.
  const std::string page = render_html(empty_report(), std::nullopt, /*split_by_language=*/true);
  EXPECT_NE(page.find("<title>Kovrix report \xE2\x80\x94 0 duplicate group(s) across 9 file(s)"
                      "</title>"),
            std::string::npos);
  // The three hidden groups are not mentioned in this sentence; their number appears in the
  // definition list checked below.
  EXPECT_EQ(between(page, "<p class=\"lede\">", "</p>"),
            "Scanned 9 file(s). No duplicated code worth reporting was found.");
  EXPECT_NE(page.find("<p class=\"metrics-banner metrics-banner--neutral\">repo: 0.0% duplicated "
                      "(0 / 0 LOC, 0 clusters across 0 files)</p><section><h2>Duplicate groups"
                      "</h2><p class=\"empty\">No duplication detected.</p></section>"),
            std::string::npos);
  // Without clusters there is nothing to filter, so the checkboxes, the bar with their labels and
  // the generated style rules must all be gone.
  EXPECT_EQ(page.find("<input"), std::string::npos);
  EXPECT_EQ(page.find("<div class=\"facet-bar\">"), std::string::npos);
  EXPECT_EQ(page.find(":not(:checked)"), std::string::npos);
  EXPECT_EQ(page.find("Per-group signals"), std::string::npos);
  EXPECT_NE(page.find("<dt>Hidden groups</dt><dd>3</dd><dt>Embeddings</dt><dd>embeddings: off"),
            std::string::npos);
  EXPECT_NE(page.find("<h3>Action hints</h3><ul><li><code>bucket=identical</code> \xE2\x80\x94 "),
            std::string::npos);
}

TEST(RenderHtmlTest, LedeBreakdownHiddenSentenceAndLanguages) {
  Report r = page_report();
  // The first number includes the second: of 3 hidden groups 1 is due to the config, which leaves
  // 3 - 1 = 2 for the built-in rules.
  r.clusters_hidden = 3;
  r.clusters_hidden_by_config = 1;
  std::string lede = between(render_html(r, std::nullopt, true), "<p class=\"lede\">", "</p>");
  EXPECT_EQ(lede,
            "Scanned 14 file(s) and found 3 group(s) of duplicated code. Breakdown: 1 identical "
            "code \xC2\xB7 1 nearly identical code \xC2\xB7 1 same behavior, different code. Worst "
            "offenders are listed first \xE2\x80\x94 each card shows one example with syntax "
            "highlighting and tells you where else the same code appears. (1 group(s) were hidden "
            "by your config.) (2 group(s) were hidden by built-in rules.) By language: Rust (2) "
            "\xC2\xB7 Python (1).");
  // At zero both sentences about hidden groups disappear, and without the split so does the list
  // of languages, so the text ends earlier.
  r.clusters_hidden = 0;
  r.clusters_hidden_by_config = 0;
  lede = between(render_html(r, std::nullopt, false), "<p class=\"lede\">", "</p>");
  EXPECT_TRUE(lede.ends_with("same code appears.")) << lede;
}

TEST(RenderHtmlTest, BannerModifierAndThresholdPart) {
  struct Case {
    const char* name;
    report::ThresholdSummary threshold;
    const char* expected;
  };
  // Without a threshold source the banner stays neutral and names no threshold, even though
  // `breached` is set. The share is printed with one decimal (148 / 1200 gives 12.3%), the
  // threshold with two.
  const Case cases[] = {
      {"none",
       {.percent = 5.0, .breached = true, .source = ThresholdSource::None},
       "metrics-banner--neutral\">repo: 12.3% duplicated (148 / 1200 LOC, 3 clusters across 4 "
       "files)</p>"},
      {"cli breached",
       {.percent = 5.0, .breached = true, .source = ThresholdSource::Cli},
       "metrics-banner--breached\">repo: 12.3% duplicated (148 / 1200 LOC, 3 clusters across 4 "
       "files) \xC2\xB7 threshold 5.00% (breached)</p>"},
      {"config ok",
       {.percent = 15.0, .breached = false, .source = ThresholdSource::Config},
       "metrics-banner--ok\">repo: 12.3% duplicated (148 / 1200 LOC, 3 clusters across 4 "
       "files) \xC2\xB7 threshold 15.00% (ok)</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r = page_report();
    r.metrics.threshold = c.threshold;
    EXPECT_NE(render_html(r, std::nullopt, false).find(c.expected), std::string::npos);
  }
}

TEST(ReportFacetsTest, SwitchesForBucketsAndCategories) {
  // Only the bucket and the category matter here; the rest comes from the sample cluster.
  auto cluster = [](const char* bucket, const char* category) {
    ReportCluster c = testing::sample_cluster("id", bucket, "a.rs", "b.rs");
    c.category = category;
    return c;
  };
  struct Case {
    const char* name;
    std::vector<ReportCluster> clusters;
    std::vector<std::string> ids;
  };
  // Buckets get switches only when at least two occur, categories only when both occur. Just the
  // exact text "data" counts as data: an empty category and "Data" are both logic, so the second
  // case has one category and the third has two. In the last case "identical" comes first although
  // its cluster is second, so the order is fixed and not taken from the list.
  const Case cases[] = {
      {"none", {}, {}},
      {"one bucket, logic only", {cluster("identical", "logic"), cluster("identical", "")}, {}},
      {"one bucket, both categories",
       {cluster("identical", "data"), cluster("identical", "Data")},
       {"facet-cat-logic", "facet-cat-data"}},
      {"two buckets, both categories, bucket order",
       {cluster("same_behavior", "data"), cluster("identical", "logic")},
       {"facet-identical", "facet-same-behavior", "facet-cat-logic", "facet-cat-data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const Facet& f : report_facets(c.clusters))
      ids.push_back(f.id);
    EXPECT_EQ(ids, c.ids);
  }
  const auto facets = report_facets(cases[3].clusters);
  // The underscore in the bucket name same_behavior becomes a hyphen in ids and class names.
  EXPECT_EQ(facets[1].selector, ".bucket-group.kind-same-behavior");
  EXPECT_EQ(facets[1].label, "Same behavior, different code");
  EXPECT_EQ(facets[3].selector, ".cluster-card.cat-data");
  EXPECT_EQ(facets[3].label, "data table");
}

TEST(RenderHtmlTest, FacetRulesAndControls) {
  Report r = page_report();
  const std::string page = render_html(r, std::nullopt, false);
  // Filtering needs no script: an unchecked box hides its group through the sibling combinator
  // "~". That matches only elements further on under the same parent, so the boxes must come
  // before the label bar and the sections.
  EXPECT_NE(page.find(".facet-identical:not(:checked)~section .bucket-group.kind-identical{"
                      "display:none;}.facet-identical:checked~.facet-bar>[for=facet-identical]{"
                      "background:var(--secondary-container);color:var(--on-secondary-container);"
                      "}"),
            std::string::npos);
  // Together with the next check this pins that order: the boxes follow a paragraph, and the label
  // bar ends right where the first section starts.
  EXPECT_NE(page.find("</p><input type=\"checkbox\" id=\"facet-identical\" class=\"facet-input "
                      "facet-identical\" checked>"),
            std::string::npos);
  EXPECT_NE(page.find("<label class=\"facet-chip\" for=\"facet-cat-data\">data table</label>"
                      "</div><section>"),
            std::string::npos);
  // Three buckets and two categories give 3 + 2 = 5 boxes.
  EXPECT_EQ(count_of(page, "type=\"checkbox\""), 5u);
}

TEST(RenderHtmlTest, BucketGroupsFollowFirstAppearance) {
  Report r;
  // The two nearly identical clusters share one group although another bucket lies between them.
  // The group takes the place of its first member, n1, and so precedes the identical one.
  r.clusters = {testing::sample_cluster("n1", "nearly_identical", "a.rs", "b.rs"),
                testing::sample_cluster("i1", "identical", "a.rs", "b.rs"),
                testing::sample_cluster("n2", "nearly_identical", "a.rs", "b.rs")};
  const std::string page = render_html(r, std::nullopt, false);
  const std::size_t nearly = page.find("<details class=\"bucket-group kind-nearly-identical\" "
                                       "open><summary>Nearly identical code \xE2\x80\x94 2 "
                                       "group(s)</summary>");
  // Only the first group is open; here the tag ends directly after the class.
  const std::size_t identical = page.find("<details class=\"bucket-group kind-identical\">"
                                          "<summary>Identical code \xE2\x80\x94 1 group(s)");
  // These must be fatal: npos is the largest value, so a missing second group would otherwise pass
  // the order check.
  ASSERT_NE(nearly, std::string::npos);
  ASSERT_NE(identical, std::string::npos);
  EXPECT_LT(nearly, identical);
}

TEST(RenderHtmlTest, SplitByLanguageSectionsEachOpenTheirFirstGroup) {
  Report r;
  // The first occurrence decides the language, so r1 counts as Rust although its second file is
  // Python. That gives Python 1 and Rust 2.
  r.clusters = {testing::sample_cluster("p1", "identical", "x.py", "y.py"),
                testing::sample_cluster("r1", "nearly_identical", "a.rs", "b.py"),
                testing::sample_cluster("r2", "identical", "b.rs", "a.rs")};
  const std::string page = render_html(r, std::nullopt, true);
  EXPECT_TRUE(between(page, "<p class=\"lede\">", "</p>")
                  .ends_with(" By language: Python (1) \xC2\xB7 Rust (2)."));
  // The first group is open in each language section, not just in the first section of the page.
  const std::size_t python = page.find("<section><h2>Python \xE2\x80\x94 1 group(s)</h2>"
                                       "<details class=\"bucket-group kind-identical\" open>");
  const std::size_t rust = page.find("<section><h2>Rust \xE2\x80\x94 2 group(s)</h2>"
                                     "<details class=\"bucket-group kind-nearly-identical\" open>");
  ASSERT_NE(python, std::string::npos);
  ASSERT_NE(rust, std::string::npos);
  EXPECT_LT(python, rust);
  EXPECT_EQ(page.find("Duplicate groups"), std::string::npos);
}

TEST(ClustersByLanguageTest, GroupsInFirstAppearanceOrder) {
  std::vector<ReportCluster> clusters = {
      testing::sample_cluster("a", "identical", "x.php", "y.rs"),
      testing::sample_cluster("b", "identical", "z.rs", "x.php"),
      testing::sample_cluster("c", "identical", "w.php", "w.rs"),
      testing::sample_cluster("d", "identical", "v.rs", "v.rs"),
  };
  clusters.push_back(testing::sample_cluster("e", "identical", "q.rs", "q.rs"));
  // With no occurrence there is no path to take a language from, so this cluster ends up under
  // "unknown".
  clusters.back().occurrences.clear();
  // The groups hold pointers into `clusters`, so the vector must be complete before this call and
  // stay unchanged while they are in use.
  const auto groups = clusters_by_language(clusters);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].language, "php");
  EXPECT_EQ(groups[0].clusters, (std::vector<const ReportCluster*>{&clusters[0], &clusters[2]}));
  EXPECT_EQ(groups[1].language, "rust");
  EXPECT_EQ(groups[1].clusters, (std::vector<const ReportCluster*>{&clusters[1], &clusters[3]}));
  EXPECT_EQ(groups[2].language, "unknown");
  // A language can be recognised and still have no display name: php forms its own group but is
  // shown as "Other", just like unknown.
  EXPECT_EQ(language_display_name(groups[0].language), "Other");
  EXPECT_EQ(language_display_name(groups[2].language), "Other");
}

TEST(LanguageDisplayNameTest, ExactKeysOnly) {
  EXPECT_EQ(language_display_name("csharp"), "C#");
  EXPECT_EQ(language_display_name("fsharp"), "F#");
  EXPECT_EQ(language_display_name("tsx"), "TSX");
  EXPECT_EQ(language_display_name("typescript"), "TypeScript");
  // The lookup is case-sensitive, so the display name "Rust" is not itself a key.
  EXPECT_EQ(language_display_name("Rust"), "Other");
  EXPECT_EQ(language_display_name(""), "Other");
}

TEST(RenderHtmlTest, ReportTextsAreEscapedAndApostrophesKept) {
  Report r = page_report();
  r.tool_version = "0.32.0<b>\"x\"";
  r.action_hints = {{.pattern = "bucket=<i>", .recommendation = "a & b's"}};
  // Relies on the sample report having at least one boilerplate hint and, for the line below,
  // embedding provenance that is set.
  r.boilerplate_hints[0].language = "py<th>";
  r.embedding_provenance->model_id = "m<1>";
  const std::string page = render_html(r, kPageRoot, false);
  // The first four come from the fields changed above. "<worst>" is already in the sample report,
  // and "x<y>" is in the path added by page_report().
  for (const char* raw : {"<b>", "<i>", "<th>", "m<1>", "<worst>", "x<y>"})
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  for (const char* escaped : {"<dd>0.32.0&lt;b&gt;&quot;x&quot;</dd>",
                              "<code>bucket=&lt;i&gt;</code> \xE2\x80\x94 a "
                              "&amp; b's</li>",
                              "<code>py&lt;th&gt;/imports</code> - ",
                              "ollama/m&lt;1&gt;@0a109f422b47 (768-d, indexed "
                              "38/40, failures 1)",
                              "Clusters are &lt;worst&gt; first &amp; &quot;ranked&quot;.",
                              "src/x&lt;y&gt;&quot;z'.rs:line unavailable"})
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
}

TEST(RenderHtmlTest, SignalsTableColumnsAndWideIds) {
  Report r;
  // The second id has three characters in five bytes and is padded exactly like "abc", so the
  // width counts characters, not bytes. The third is wider than its column: it is kept whole and
  // pushes its row to the right.
  r.clusters = {testing::sample_cluster("abc", "identical", "a.rs", "b.rs"),
                testing::sample_cluster("\xC3\xA9t\xC3\xA9", "identical", "a.rs", "b.rs"),
                testing::sample_cluster("0123456789abcdef", "identical", "a.rs", "b.rs")};
  EXPECT_EQ(
      between(render_html(r, std::nullopt, false), "<h3>Per-group signals</h3><pre>", "</pre>"),
      "group  structural  token_jaccard  embedding_cos  fused\n"
      "abc           1.00           0.98           0.00   0.99\n"
      "\xC3\xA9t\xC3\xA9           1.00           0.98           0.00   0.99\n"
      "0123456789abcdef        1.00           0.98           0.00   0.99\n");
}

} // namespace
} // namespace kovrix::core::render
