/*
 * Tests the removal of clusters that repeat what a higher-ranked cluster already shows. Each case
 * lists clusters in rank order as plain byte ranges, runs drop_nested_clusters on a copy, and
 * compares the ids left over and the returned count. A cluster goes when nearly all its bytes lie
 * inside the copies of one single cluster above it; a small overhang is tolerated.
 */
#include "core/report/nesting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::report {
namespace {

// A half-open byte range in one file, reduced to the fields these cases vary.
struct Span {
  std::string path;
  std::uint64_t start;
  std::uint64_t end;
};

// Sets only the id and the ranges. The other fields keep their defaults, so these outcomes do not
// depend on weight, size or category.
ReportCluster cluster(std::string id, const std::vector<Span>& spans) {
  ReportCluster c;
  c.id = std::move(id);
  for (const Span& span : spans) {
    ReportOccurrence o;
    o.path = span.path;
    o.start_byte = span.start;
    o.end_byte = span.end;
    c.occurrences.push_back(o);
  }
  return c;
}

// Keeps the list order, so the comparison also shows that the remaining clusters are not
// reordered.
std::vector<std::string> ids(const std::vector<ReportCluster>& clusters) {
  std::vector<std::string> out;
  for (const ReportCluster& c : clusters)
    out.push_back(c.id);
  return out;
}

TEST(NestedClustersTest, AClusterWithinOneShownAboveIsDropped) {
  struct Case {
    const char* name;
    std::vector<ReportCluster> clusters;
    std::vector<std::string> kept;
  };
  // The share is taken over the cluster's bytes together. Inner ranges of 100 bytes each, one with
  // 50 outside, give 50 of 200, a quarter, and stay. Copies of 1000 over 900 have a tenth outside
  // and are dropped; copies of 1200 over 900 have a quarter outside and stay. The 10-byte gap
  // between two outer copies is 10 of 1600 and does not matter. A cluster without occurrences is
  // kept, while empty ranges count as inside even at the very end of an outer copy, such as 9 in 0
  // to 9.
  const std::vector<Case> cases{
      {"fewer copies, all inside the copies of the one above",
       {cluster("outer", {{"a.go", 0, 900}, {"a.go", 1000, 1900}, {"b.go", 0, 900}}),
        cluster("inner", {{"a.go", 100, 200}, {"b.go", 50, 300}})},
       {"outer"}},
      {"more copies than the one above, all inside its copies",
       {cluster("outer", {{"a.py", 0, 900}, {"b.py", 0, 900}}),
        cluster("inner",
                {{"a.py", 0, 100}, {"a.py", 300, 400}, {"b.py", 500, 600}, {"b.py", 700, 800}})},
       {"outer"}},
      {"equal ranges are inside",
       {cluster("first", {{"a.py", 0, 90}, {"b.py", 0, 90}}),
        cluster("second", {{"a.py", 0, 90}, {"b.py", 0, 90}})},
       {"first"}},
      {"a quarter of its bytes outside the cluster above keeps it",
       {cluster("outer", {{"a.py", 0, 900}, {"b.py", 0, 900}}),
        cluster("inner", {{"a.py", 100, 200}, {"b.py", 850, 950}})},
       {"outer", "inner"}},
      {"the same copies cut a little longer are the same duplication",
       {cluster("outer", {{"a.py", 0, 900}, {"b.py", 0, 900}}),
        cluster("longer", {{"a.py", 0, 1000}, {"b.py", 0, 1000}})},
       {"outer"}},
      {"copies reaching a real stretch further stay",
       {cluster("outer", {{"a.py", 0, 900}, {"b.py", 0, 900}}),
        cluster("longer", {{"a.py", 0, 1200}, {"b.py", 0, 1200}})},
       {"outer", "longer"}},
      {"bytes inside several copies of the cluster above add up",
       {cluster("outer", {{"a.py", 0, 400}, {"a.py", 410, 800}, {"b.py", 0, 800}}),
        cluster("across", {{"a.py", 0, 800}, {"b.py", 0, 800}})},
       {"outer"}},
      {"one copy in a file the cluster above lacks keeps it",
       {cluster("outer", {{"a.py", 0, 900}, {"b.py", 0, 900}}),
        cluster("inner", {{"a.py", 100, 200}, {"c.py", 100, 200}})},
       {"outer", "inner"}},
      {"inside two different clusters above is not inside one",
       {cluster("left", {{"a.py", 0, 500}, {"b.py", 0, 500}}),
        cluster("right", {{"a.py", 600, 900}, {"c.py", 0, 300}}),
        cluster("inner", {{"a.py", 100, 200}, {"a.py", 700, 800}})},
       {"left", "right", "inner"}},
      {"a lower-ranked outer cluster drops nothing above it",
       {cluster("inner", {{"a.py", 100, 200}, {"b.py", 100, 200}}),
        cluster("outer", {{"a.py", 0, 900}, {"b.py", 0, 900}})},
       {"inner", "outer"}},
      {"a dropped cluster holds nothing for later ones",
       {cluster("outer", {{"a.py", 0, 900}, {"b.py", 0, 900}}),
        cluster("inner", {{"a.py", 100, 200}, {"b.py", 100, 200}}),
        cluster("other", {{"c.py", 100, 200}, {"d.py", 100, 200}})},
       {"outer", "other"}},
      {"a long copy held after short ones later in its file still holds a copy far inside it",
       {cluster("short", {{"a.py", 5000, 5010}, {"a.py", 6000, 6010}, {"b.py", 0, 10}}),
        cluster("long", {{"a.py", 0, 8000}, {"c.py", 0, 8000}}),
        cluster("inner", {{"a.py", 7000, 7100}, {"c.py", 100, 200}})},
       {"short", "long"}},
      {"only the copies of its own file count, however many files the cluster above spans",
       {cluster("outer", {{"a.py", 0, 100}, {"b.py", 0, 900}, {"c.py", 0, 900}}),
        cluster("inner", {{"a.py", 10, 90}, {"c.py", 950, 990}})},
       {"outer", "inner"}},
      {"no occurrences stays",
       {cluster("outer", {{"a.py", 0, 9}}), cluster("empty", {})},
       {"outer", "empty"}},
      {"empty ranges count when inside",
       {cluster("outer", {{"a.py", 0, 9}, {"b.py", 0, 9}}),
        cluster("points", {{"a.py", 4, 4}, {"b.py", 9, 9}})},
       {"outer"}},
  };
  // Takes each case by value because the table is const and drop_nested_clusters edits the list in
  // place.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the call, since the list is shorter afterwards.
    const std::size_t before = c.clusters.size();
    const std::size_t dropped = drop_nested_clusters(c.clusters);
    EXPECT_EQ(ids(c.clusters), c.kept);
    EXPECT_EQ(dropped, before - c.kept.size());
  }
}

} // namespace
} // namespace kovrix::core::report
