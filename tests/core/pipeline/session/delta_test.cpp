/*
 * Checks how two reports are compared into a delta of added, removed and updated clusters, matched
 * by id. Small in-memory reports are built by two helpers and compared directly, without running
 * an analysis. One table of single edits states which differences make a cluster updated, and each
 * edit runs both against the full older report and against a baseline taken from it, so the two
 * routes must agree.
 */
#include "core/pipeline/session/delta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kovrix::core::pipeline {
namespace {

// Everything but id and weight is fixed, so two clusters with the same arguments compare as
// unchanged. The two occurrences differ in path and byte range, which lets the reorder and
// path-swap cases make a real difference.
report::ReportCluster cluster(std::string id, double weight = 1.0) {
  report::ReportCluster c;
  c.id = std::move(id);
  c.weight = weight;
  c.size = 2;
  c.canonical_node_count = 40;
  c.signals = {1.0, 0.9, 0.0, 0.95};
  c.bucket = "identical";
  c.category = "logic";
  c.occurrences = {{"src/a.rs", 10, 90, 2, 5, false}, {"src/b.rs", 0, 80, 1, 4, false}};
  c.occurrences_total = 2;
  c.summary = "two copies";
  return c;
}

report::Report report_of(std::vector<report::ReportCluster> clusters) {
  report::Report r;
  r.tool_version = "0.32.0";
  r.metrics.analysed_loc = 100;
  r.cache_stats = {3, 4};
  r.clusters = std::move(clusters);
  return r;
}

TEST(ReportDeltaTest, NoOlderReportAddsEverything) {
  const auto newer = report_of({cluster("b"), cluster("a")});
  const auto delta = ReportDelta::between(std::nullopt, 5, newer);
  EXPECT_EQ(delta.from_generation, 0u);
  EXPECT_EQ(delta.to_generation, 5u);
  // Stops the test on a wrong size, since the next check indexes the first element.
  ASSERT_EQ(delta.clusters_added.size(), 2u);
  EXPECT_EQ(delta.clusters_added[0].id, "b"); // the newer report's order
  EXPECT_TRUE(delta.clusters_removed.empty());
  EXPECT_EQ(delta.cache_stats, (report::CacheStats{3, 4}));
  EXPECT_EQ(delta.tool_version, "0.32.0");
  EXPECT_EQ(delta.metrics.analysed_loc, 100u);
}

TEST(ReportDeltaTest, RemovedIdsAscendingWhateverTheOlderOrder) {
  const auto older = report_of({cluster("f"), cluster("c"), cluster("d"), cluster("a")});
  const auto newer = report_of({cluster("d")});
  const auto delta = ReportDelta::between(std::pair{std::uint64_t{2}, &older}, 3, newer);
  EXPECT_EQ(delta.from_generation, 2u);
  // The older order is f, c, d, a. Cluster d is in both reports and equal, so it appears in no
  // list, and the rest come out sorted.
  EXPECT_EQ(delta.clusters_removed, (std::vector<std::string>{"a", "c", "f"}));
  EXPECT_TRUE(delta.clusters_added.empty());
  EXPECT_TRUE(delta.clusters_updated.empty());
}

TEST(ReportDeltaTest, WhatCountsAsAnUpdate) {
  const double eps = std::numeric_limits<double>::epsilon();
  struct Case {
    const char* name;
    std::function<void(report::ReportCluster&)> change;
    bool updated;
  };
  // Signals tolerate a tiny drift, and paths compare by the file they name, so "src//./a.rs" still
  // equals "src/a.rs". The next double after 250 is 128 epsilons away, so it must count as a
  // change. NaN compares false with everything, so a plain "difference above tolerance" test would
  // miss it.
  const Case cases[] = {
      {"identical", [](auto&) {}, false},
      {"summary only", [](auto& c) { c.summary = "other"; }, false},
      {"interpretation and totals",
       [&](auto& c) {
         c.interpretation = "x";
         c.occurrences_total = 9;
         c.occurrences_truncated = true;
       },
       false},
      {"lines only", [](auto& c) { c.occurrences[0].start_line = 77; }, false},
      {"signal within tolerance", [&](auto& c) { c.signals.token_jaccard += eps / 2; }, false},
      {"path spelled differently", [](auto& c) { c.occurrences[0].path = "src//./a.rs"; }, false},
      {"weight 250 to next double", [](auto& c) { c.weight = std::nextafter(250.0, 300.0); }, true},
      {"occurrence moved one byte", [](auto& c) { c.occurrences[1].end_byte += 1; }, true},
      {"occurrences reordered", [](auto& c) { std::swap(c.occurrences[0], c.occurrences[1]); },
       true},
      {"paths swapped", [](auto& c) { std::swap(c.occurrences[0].path, c.occurrences[1].path); },
       true},
      {"one path spelled as the other", [](auto& c) { c.occurrences[0].path = "./src/b.rs"; },
       true},
      {"hidden flag", [](auto& c) { c.occurrences[0].hidden = true; }, true},
      {"bucket", [](auto& c) { c.bucket = "nearly_identical"; }, true},
      {"category", [](auto& c) { c.category = "data"; }, true},
      {"size", [](auto& c) { c.size = 3; }, true},
      {"node count", [](auto& c) { c.canonical_node_count = 41; }, true},
      {"NaN signal", [](auto& c) { c.signals.fused = std::nan(""); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = cluster("id", 250.0);
    // Copies the cluster before the edit below, so the older report keeps the unedited values.
    const auto older = report_of({base});
    c.change(base);
    const auto newer = report_of({base});
    // From the older report itself and from its baseline, as the history keeps it.
    const DeltaBaseline baseline = DeltaBaseline::of(older);
    for (const auto& delta :
         {ReportDelta::between(std::pair{std::uint64_t{1}, &older}, 2, newer),
          ReportDelta::from_baseline(std::pair{std::uint64_t{1}, &baseline}, 2, newer)}) {
      // The id never changes, so an edit can only show up as an update, never as a removal plus an
      // addition.
      EXPECT_EQ(delta.clusters_updated.size(), c.updated ? 1u : 0u);
      EXPECT_TRUE(delta.clusters_added.empty());
      EXPECT_TRUE(delta.clusters_removed.empty());
    }
  }
}

} // namespace
} // namespace kovrix::core::pipeline
