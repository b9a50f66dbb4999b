/*
 * Checks the smaller copies of clusters and reports that are made for the client. At most 100
 * occurrences are kept per cluster, the prose fields are emptied and the total still tells how
 * many copies exist. The report given as input has to stay unchanged.
 */
#include "lsp/client_report.h"

#include <gtest/gtest.h>

namespace kovrix::lsp {
namespace {

core::report::ReportCluster cluster_with(std::size_t listed, std::uint64_t total,
                                         std::uint32_t size) {
  core::report::ReportCluster c;
  c.id = "abcdef0123456789";
  c.size = size;
  c.occurrences_total = total;
  c.summary = "summary";
  c.interpretation = "interpretation";
  for (std::size_t i = 0; i < listed; ++i) {
    core::report::ReportOccurrence o;
    o.path = "f" + std::to_string(i) + ".py";
    c.occurrences.push_back(o);
  }
  return c;
}

TEST(ClientReportTest, TrimsOccurrencesAndRaisesTheTotal) {
  struct Case {
    std::size_t listed;
    std::uint64_t total;
    std::uint32_t size;
    std::size_t kept;
    std::uint64_t want_total;
    bool truncated;
  };
  // The total is the stored one, or the size if that is 0, raised to the listed count if lower.
  // Exactly 100 listed copies are not truncated; with 101, the list drops to 100 and the total
  // stays 101.
  const Case cases[] = {
      {3, 0, 5, 3, 5, false}, // a stored 0 reads as the size
      {3, 7, 5, 3, 7, false}, // a larger stored total stays
      {3, 0, 2, 3, 3, false}, // never below the listed count
      {100, 0, 100, 100, 100, false},  {101, 0, 101, 100, 101, true},
      {150, 400, 150, 100, 400, true},
  };
  for (const Case& c : cases) {
    const auto trimmed = trim_cluster_for_client(cluster_with(c.listed, c.total, c.size));
    EXPECT_EQ(trimmed.occurrences.size(), c.kept) << c.listed;
    EXPECT_EQ(trimmed.occurrences_total, c.want_total) << c.listed;
    EXPECT_EQ(trimmed.occurrences_truncated, c.truncated) << c.listed;
    EXPECT_EQ(trimmed.summary, "");
    EXPECT_EQ(trimmed.interpretation, "");
    if (c.kept > 0) {
      // Trimming cuts from the end: of 101 occurrences the last one kept is f99.py.
      EXPECT_EQ(trimmed.occurrences.back().path, "f" + std::to_string(c.kept - 1) + ".py");
    }
  }
}

TEST(ClientReportTest, ReportCopyLeavesTheSnapshotAlone) {
  core::report::Report report;
  report.schema_doc = "# schema";
  report.files_analysed = 9;
  report.clusters.push_back(cluster_with(120, 0, 120));
  const auto copy = report_copy_for_client(report);
  EXPECT_EQ(copy.schema_doc, "");
  EXPECT_EQ(copy.files_analysed, 9U);
  EXPECT_EQ(copy.clusters.at(0).occurrences.size(), 100U);
  // The checks on the source report show that trimming worked on a copy and did not empty the
  // original's fields.
  EXPECT_EQ(report.schema_doc, "# schema");
  EXPECT_EQ(report.clusters.at(0).occurrences.size(), 120U);
  EXPECT_EQ(report.clusters.at(0).summary, "summary");
}

} // namespace
} // namespace kovrix::lsp
