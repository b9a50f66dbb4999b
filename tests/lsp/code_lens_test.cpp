/*
 * Checks how clusters of duplicates become code lenses, without a server: hand-built clusters go
 * straight into the lens functions and the results are compared exactly. One test fixes the
 * title's wording and rounding for a single occurrence, the other which copies in a document get a
 * lens, in what order and with which index. Both build clusters with one helper and then overwrite
 * the size or signals they need.
 */
#include "lsp/code_lens.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::lsp {
namespace {

using core::report::ReportCluster;

// Makes one occurrence per path, in the given order. Signals stay at their defaults, which the
// titles below show as 0.00.
ReportCluster cluster(std::string id, std::vector<std::string> paths) {
  ReportCluster c;
  c.id = std::move(id);
  c.size = paths.size();
  for (auto& path : paths) {
    core::report::ReportOccurrence o;
    o.path = std::move(path);
    o.start_byte = 40; // lenses ignore where the copy is
    o.end_byte = 90;
    c.occurrences.push_back(std::move(o));
  }
  return c;
}

TEST(CodeLensTest, TitleShowsTheSizeAndTheSignalsToTwoDecimals) {
  struct Case {
    std::uint64_t size;
    double structural;
    double token_jaccard;
    double embedding_cos;
    const char* title;
  };
  // The last row covers a signal that is not a number, printed as NaN, and 0.004999, which stays
  // just under the half and so rounds to 0.00.
  const Case cases[] = {
      {3, 1.0, 0.9, 0.0,
       "●● 3 copies — structural 1.00 · jaccard 0.90 · embedding 0.00 — jump to next"},
      // 0.125 is exact in binary and rounds to even; 0.285 is stored just below its decimal.
      {12, 0.125, 0.285, 0.996,
       "●● 12 copies — structural 0.12 · jaccard 0.28 · embedding 1.00 — jump to next"},
      {2, std::nan(""), 0.5, 0.004999,
       "●● 2 copies — structural NaN · jaccard 0.50 · embedding 0.00 — jump to next"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto cl = cluster("00000000000000d1", {"a.rs"});
    // The cluster holds one occurrence while size says 3, 12 or 2, so the count in the title must
    // come from size.
    cl.size = c.size;
    // The fourth signal has no place in the title.
    cl.signals = {c.structural, c.token_jaccard, c.embedding_cos, 0.0};
    EXPECT_EQ(occurrence_code_lens(cl, 0)["command"]["title"], c.title);
  }
}

TEST(CodeLensTest, OneLensPerCopyIndexedOverAllCopies) {
  // Lenses keep the clusters' order, then each cluster's occurrence order; a copy's path names
  // the document when one path ends with the other's components.
  core::live::FileClusters a{
      "/ws/src/a.rs",
      {cluster("00000000000000d2", {"a.rs"}),
       cluster("00000000000000d3", {"src/a.rs", "src/b.rs", "/ws/src/a.rs"})},
      0};
  a.clusters[0].signals = {1.0, 0.9, 0.0, 0.0};
  const auto lens = [](const char* id, std::uint64_t index, const char* title) {
    const nlohmann::json top = {{"character", 0}, {"line", 0}};
    return nlohmann::json{{"command",
                           {{"arguments", nlohmann::json::array({id, index})},
                            {"command", "kovrix.jumpToNextOccurrence"},
                            {"title", title}}},
                          {"range", {{"end", top}, {"start", top}}}};
  };
  const char* three =
      "●● 3 copies — structural 0.00 · jaccard 0.00 · embedding 0.00 — jump to next";
  // In the second cluster src/b.rs sits at index 1 and gets no lens, yet it still counts: the next
  // match keeps index 2 rather than 1.
  EXPECT_EQ(
      document_code_lenses(a),
      nlohmann::json::array(
          {lens("00000000000000d2", 0,
                "●● 1 copies — structural 1.00 · jaccard 0.90 · embedding 0.00 — jump to next"),
           lens("00000000000000d3", 0, three), lens("00000000000000d3", 2, three)}));

  // The same three-copy cluster seen from the other file: just occurrence 1 matches, and the title
  // still says 3 copies.
  const core::live::FileClusters b{"/ws/src/b.rs", {a.clusters[1]}, 0};
  EXPECT_EQ(document_code_lenses(b), nlohmann::json::array({lens("00000000000000d3", 1, three)}));

  const core::live::FileClusters none{"/ws/src/c.rs", {}, 0};
  EXPECT_EQ(document_code_lenses(none), nlohmann::json::array());
}

} // namespace
} // namespace kovrix::lsp
