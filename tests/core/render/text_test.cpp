/*
 * Checks the plain-text report and the opening of a single cluster's document by comparing
 * rendered strings. Most tests take a sample or empty report, change the few fields under test and
 * render it, then compare the whole text or split it with lines_of and pick lines by position.
 * Those positions rest on the layout: two fixed lines, the optional lines, the hint heading, and
 * the clusters at the end.
 */
#include "core/render/text.h"

#include "core/report/bucket.h"
#include "tests/support/golden.h"
#include "tests/support/sample_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::render {
namespace {

using report::Report;
using report::ThresholdSource;

// Returns the lines without their feeds. After the loop `start` is one past the last feed, so it
// equals the size only if nothing follows: "a\nb\n" gives {"a", "b"} with start at 4. An
// unterminated tail is left out of the result and fails the check; empty text passes with no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  EXPECT_EQ(start, text.size()) << "text must end with a line feed";
  return lines;
}

TEST(RenderTextTest, TwoClusterReportMatchesGolden) {
  EXPECT_TRUE(
      testing::matches_golden("text/two_clusters.txt", render_text(testing::sample_report())));
}

TEST(RenderTextTest, OptionalHeaderLinesFollowTheReportState) {
  struct Case {
    const char* name;
    // A plain function pointer, so each edit must be a lambda without captures.
    void (*edit)(Report&);
    std::vector<std::string> expected_head; // lines 3 onwards, up to the action hints heading
  };
  const Case cases[] = {
      {"config threshold ok, provenance, cache",
       [](Report&) {},
       {"threshold: 15.00% (ok)", "embeddings: ollama/nomic-embed-text@0a109f422b47 (768-d)",
        "cache: 12 hit / 3 miss"}},
      {"no threshold, no provenance, empty cache",
       [](Report& r) {
         r.metrics.threshold = {};
         r.embedding_provenance.reset();
         r.cache_stats = {};
       },
       {"embeddings: off"}},
      {"cli threshold breached, only misses",
       [](Report& r) {
         r.metrics.threshold = {.percent = 5.0, .breached = true, .source = ThresholdSource::Cli};
         // One non-zero count is enough to keep the cache line, which the case above loses by
         // resetting both.
         r.cache_stats = {.hits = 0, .misses = 5};
       },
       {"threshold: 5.00% (breached)", "embeddings: ollama/nomic-embed-text@0a109f422b47 (768-d)",
        "cache: 0 hit / 5 miss"}},
      {"a threshold source of none hides even a set percent",
       [](Report& r) {
         r.metrics.threshold = {.percent = 10.0, .breached = true, .source = ThresholdSource::None};
       },
       {"embeddings: ollama/nomic-embed-text@0a109f422b47 (768-d)", "cache: 12 hit / 3 miss"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r = testing::sample_report();
    c.edit(r);
    const auto lines = lines_of(render_text(r));
    std::vector<std::string> head;
    // Index 2 skips the title and repo lines. If the heading were missing, the loop would run to
    // the end and the surplus lines would fail the comparison.
    for (std::size_t i = 2; i < lines.size() && lines[i] != "-- action hints --"; ++i)
      head.push_back(lines[i]);
    EXPECT_EQ(head, c.expected_head);
  }
}

TEST(RenderTextTest, EmptyReportEndsAfterTheHintHeading) {
  Report r;
  r.tool_version = "0.32.0";
  EXPECT_EQ(render_text(r), "kovrix 0.32.0 -- 0 file(s), 0 cluster(s), 0 hidden\n"
                            "repo: 0.0% duplicated (0 / 0 LOC, 0 clusters across 0 files)\n"
                            "embeddings: off\n"
                            "-- action hints --\n");
}

TEST(RenderTextTest, OnlyTheExactCategoryDataGetsTheTagAndFixedAdvice) {
  for (const char* category : {"data", "Data", "data ", "", "logic"}) {
    SCOPED_TRACE(category);
    Report r;
    r.clusters = {testing::sample_cluster("00000000000000aa", "identical", "a.rs", "b.rs")};
    r.clusters[0].category = category;
    r.clusters[0].summary = "";
    const auto lines = lines_of(render_text(r));
    // Stops on short output, since the unsigned subtraction below would otherwise wrap.
    ASSERT_GE(lines.size(), 3u);
    const bool data = std::string(category) == "data";
    // The only cluster prints as the last three lines: heading, summary, advice.
    const std::string* block = &lines[lines.size() - 3];
    EXPECT_EQ(block[0], std::string("#1 [00000000000000aa]") + (data ? " [data table]" : "") +
                            " weight=12.35 size=2 nodes=57");
    EXPECT_EQ(block[1], "  ") << "an empty summary keeps its two-space line";
    EXPECT_EQ(block[2], "  :: " + (data ? std::string(report::kDataClusterAdvice)
                                        : r.clusters[0].interpretation));
  }
}

TEST(RenderTextTest, ClustersAreNumberedWithoutPadding) {
  Report r;
  // Ten is the first count with a two-digit number, so padding to equal width would change #1. The
  // line feed in each search ties the match to the start of a line.
  for (int i = 0; i < 10; ++i)
    r.clusters.push_back(testing::sample_cluster("id", "identical", "a.rs", "b.rs"));
  const std::string text = render_text(r);
  EXPECT_NE(text.find("\n#1 [id] weight="), std::string::npos);
  EXPECT_NE(text.find("\n#10 [id] weight="), std::string::npos);
}

TEST(RenderClusterDocumentTest, HeadingAndFactsForAFullCluster) {
  // Copied by value because the report is a temporary that is gone after this statement.
  const report::ReportCluster c = testing::sample_report().clusters[1];
  std::string out;
  render_cluster_heading(out, c);
  render_cluster_facts(out, c);
  EXPECT_EQ(out, "# Kovrix cluster `0b1c2d3e4f506172`\n"
                 "\n"
                 "3 copies across 2 files\n"
                 "\n"
                 "_Nearly identical code. Review the locations \xE2\x80\x94 small differences may "
                 "matter. (Type-3 near-miss)_\n"
                 "\n"
                 "- weight: `7.12`\n"
                 "- size: `3` nodes (canonical `210`)\n"
                 "- signals: structural=`0.99` jaccard=`1.00` embedding=`0.00` fused=`0.90`\n"
                 "\n");
}

TEST(RenderClusterDocumentTest, EmptySummaryAndInterpretationAddNoParagraph) {
  report::ReportCluster c = testing::sample_cluster("abc", "identical", "a.rs", "b.rs");
  c.summary.clear();
  c.interpretation.clear();
  // Text already in the string must survive, as the renderers append to it.
  std::string out = "prefix\n";
  render_cluster_heading(out, c);
  EXPECT_EQ(out, "prefix\n# Kovrix cluster `abc`\n\n");
}

} // namespace
} // namespace kovrix::core::render
