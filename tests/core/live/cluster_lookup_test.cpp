/*
 * Checks how clusters are found in a report by file, by byte range and by id. File and range
 * lookups share one path rule, which compares trailing path components, so absolute, relative and
 * shortened spellings reach the same file. File lookup then orders the clusters by where they
 * first start in that file, while range lookup picks one occurrence for each cluster and drops
 * clusters that collide with one already kept. Id lookup takes an exact id or a prefix that is
 * long enough and fits one cluster. The reports are built by hand from the small helpers at the
 * top.
 */
#include "core/live/cluster_lookup.h"

#include "tests/support/log_capture.h"
#include "tests/support/sample_report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kovrix::core::live {
namespace {

using testing::cluster_ids;

struct LookupOcc {
  std::string path;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool hidden = false;
};

// `size` and `total` are set independently of the list, so a test can state counts that differ
// from the occurrences given. A total of 0 stands for none stated.
report::ReportCluster lookup_cluster(std::string id, std::vector<LookupOcc> occurrences,
                                     std::uint64_t size = 2, std::uint64_t total = 0) {
  report::ReportCluster c;
  c.id = std::move(id);
  c.size = size;
  c.occurrences_total = total;
  for (const auto& o : occurrences)
    c.occurrences.push_back(report::ReportOccurrence{
        .path = o.path, .start_byte = o.start, .end_byte = o.end, .hidden = o.hidden});
  return c;
}

report::Report report_of(std::vector<report::ReportCluster> clusters) {
  report::Report r;
  r.clusters = std::move(clusters);
  return r;
}

TEST(ClusterLookupTest, PathMatchesByTrailingComponents) {
  struct Case {
    const char* requested;
    const char* occurrence;
    bool matches;
  };
  // The shorter path must equal the end of the longer one, component by component. So "xa.rs"
  // fails against "src/a.rs" although the characters at the end agree, doubled slashes and "."
  // make no difference, and an empty path fits everything.
  const Case cases[] = {
      {"src/a.rs", "src/a.rs", true},
      {"./src/a.rs", "src/a.rs", true},
      {"/home/u/ws/src/a.rs", "src/a.rs", true},
      {"/src/a.rs", "src/a.rs", true},
      {"a.rs", "src/a.rs", true},
      {"other/src/a.rs", "src/a.rs", true},
      {"src//a.rs/", "src/./a.rs", true},
      {"", "src/a.rs", true},
      {"xa.rs", "src/a.rs", false},
      {"src/b.rs", "src/a.rs", false},
      {"src/a.rs/b", "src/a.rs", false},
      {"src/A.rs", "src/a.rs", false},
      {"lib/../src/a.rs", "src/a.rs", true}, // ".." is a name: the trailing run still matches
      {"../a.rs", "src/a.rs", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.requested) + " vs " + c.occurrence);
    EXPECT_EQ(path_matches(c.requested, c.occurrence), c.matches);
    // The rule is symmetric: either side may be the longer one.
    EXPECT_EQ(path_matches(c.occurrence, c.requested), c.matches);
    // A scan over a snapshot answers alike, also for a spelling it has met before.
    for (const auto& [requested, named] :
         {std::pair{c.requested, c.occurrence}, std::pair{c.occurrence, c.requested}}) {
      // The path stands first in one cluster and second in the other, so the scan meets the same
      // spelling twice. Both clusters must be found, or neither.
      const auto r = report_of({lookup_cluster("x", {{named, 0, 1}, {"zz/other.rs", 5, 9}}),
                                lookup_cluster("y", {{"zz/other.rs", 0, 1}, {named, 2, 3}})});
      EXPECT_EQ(clusters_for_file(r, requested).clusters.size(), c.matches ? 2U : 0U);
    }
  }
}

TEST(ClusterLookupTest, OccurrenceCountTakesTheLargerOfListAndStatedTotal) {
  const std::vector<LookupOcc> five(5, LookupOcc{"a.rs", 0, 1});
  // The list of five beats the size of 3, and a stated total of 12 beats the list. With no total,
  // the size counts: one listed occurrence and size 4 give 4.
  EXPECT_EQ(occurrence_count(lookup_cluster("c", five, /*size=*/3, /*total=*/0)), 5U);
  EXPECT_EQ(occurrence_count(lookup_cluster("c", five, /*size=*/3, /*total=*/12)), 12U);
  EXPECT_EQ(
      occurrence_count(lookup_cluster("c", {LookupOcc{"a.rs", 0, 1}}, /*size=*/4, /*total=*/0)),
      4U);
}

TEST(ClusterLookupTest, FileClustersAreOrderedByFirstStartInTheFileAndCopied) {
  const auto r = report_of({
      lookup_cluster("late", {{"src/a.rs", 300, 400}, {"src/b.rs", 0, 10}}, 2, 7),
      lookup_cluster("other", {{"src/b.rs", 0, 10}, {"src/c.rs", 0, 10}}),
      lookup_cluster("tie1", {{"src/b.rs", 0, 5}, {"lib/a.rs", 100, 150}}),
      lookup_cluster("early", {{"src/a.rs", 500, 600}, {"src/a.rs", 20, 40}}, 2, 0),
      lookup_cluster("tie2", {{"src/a.rs", 100, 130, /*hidden=*/true}, {"x.rs", 0, 1}}),
  });
  // The sort keys are 20 for early, 100 for both ties and 300 for late.
  const auto found = clusters_for_file(r, "a.rs");
  EXPECT_EQ(found.path, "a.rs");
  // lib/a.rs and src/a.rs both end with a.rs; equal keys (tie1, tie2) keep report order; a
  // cluster touching the file only through a hidden occurrence counts.
  EXPECT_EQ(cluster_ids(found.clusters),
            (std::vector<std::string>{"early", "tie1", "tie2", "late"}));
  // Whole clusters are counted, with their occurrences in other files. `late` adds its stated
  // total of 7, though it lists only two.
  EXPECT_EQ(found.total_occurrences, 2U + 2U + 2U + 7U);
  EXPECT_EQ(found.clusters.back(), r.clusters[0]); // every field and occurrence copied

  // The lowest start counts, not the first listed: 500 comes before 20 in the list, and 20 is
  // returned.
  EXPECT_EQ(first_start_in_file("src/a.rs", r.clusters[3].occurrences), 20U);
  // With no occurrence in the file the result is the largest possible value, which no real start
  // is likely to equal.
  EXPECT_EQ(first_start_in_file("src/z.rs", r.clusters[3].occurrences),
            std::numeric_limits<std::uint64_t>::max());

  // An empty path matches each occurrence, so all five clusters come back.
  EXPECT_EQ(clusters_for_file(r, "").clusters.size(), 5U);
  const auto none = clusters_for_file(r, "src/z.rs");
  EXPECT_TRUE(none.clusters.empty());
  EXPECT_EQ(none.total_occurrences, 0U);
  EXPECT_TRUE(clusters_for_file(report_of({}), "a.rs").clusters.empty());
}

TEST(ClusterLookupTest, RangeLookupKeepsTheEarlierOfOverlappingRepresentatives) {
  // Each cluster is represented by its longest occurrence that overlaps the range, the later one
  // on equal lengths. A cluster whose representative overlaps that of an earlier kept cluster is
  // left out. The result keeps report order: "one" at 60 stays ahead of "two" at 0.
  struct Case {
    const char* name;
    std::vector<report::ReportCluster> clusters;
    std::uint64_t start;
    std::uint64_t end;
    std::vector<std::string> expected;
  };
  // An occurrence overlaps when it starts before the range's end and ends after the range's start.
  // For 40 to 40, [40, 60) fails because 40 is not below 40, while [30, 70) passes. For the
  // inverted 30 to 20, [10, 50) passes since 10 < 20 and 50 > 30. Ends are exclusive, so [10, 40)
  // and [40, 90) only touch.
  const std::vector<Case> cases = {
      {"overlapping representatives: the earlier cluster wins",
       {lookup_cluster("one", {{"a.rs", 10, 50}}), lookup_cluster("two", {{"a.rs", 40, 90}})},
       0,
       100,
       {"one"}},
      {"touching representatives both stay",
       {lookup_cluster("one", {{"a.rs", 10, 40}}), lookup_cluster("two", {{"a.rs", 40, 90}})},
       0,
       100,
       {"one", "two"}},
      {"the longest overlapping occurrence represents a cluster",
       // one's longest occurrence in range is [60, 95); two's [0, 30) no longer collides.
       {lookup_cluster("one", {{"a.rs", 0, 20}, {"a.rs", 60, 95}}),
        lookup_cluster("two", {{"a.rs", 0, 30}})},
       0,
       100,
       {"one", "two"}},
      {"on equal lengths the later occurrence represents",
       {lookup_cluster("one", {{"a.rs", 0, 20}, {"a.rs", 50, 70}}),
        lookup_cluster("two", {{"a.rs", 0, 20}})},
       0,
       100,
       {"one", "two"}},
      {"occurrences outside the range or in other files do not count",
       {lookup_cluster("one", {{"b.rs", 10, 50}, {"a.rs", 200, 300}}),
        lookup_cluster("two", {{"a.rs", 0, 5}})},
       0,
       100,
       {"two"}},
      {"a zero-length range finds only occurrences strictly around it",
       {lookup_cluster("starts-there", {{"a.rs", 40, 60}}),
        lookup_cluster("around", {{"a.rs", 30, 70}})},
       40,
       40,
       {"around"}},
      {"an inverted range is tested as given",
       {lookup_cluster("one", {{"a.rs", 10, 50}}), lookup_cluster("two", {{"a.rs", 60, 70}})},
       30,
       20,
       {"one"}},
      {"hidden occurrences match like any other",
       {lookup_cluster("one", {{"src/a.rs", 10, 50, true}})},
       0,
       100,
       {"one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cluster_ids(clusters_at_range(report_of(c.clusters), "a.rs", c.start, c.end)),
              c.expected);
  }
}

TEST(ClusterLookupTest, IdPrefixNeedsSevenBytesAndOneMatch) {
  // An exact id is tried first, at any length. Only then is the text taken as a prefix, which
  // needs at least seven bytes and exactly one match.
  const std::vector<report::ReportCluster> clusters = {
      lookup_cluster("abcdef0123456789", {}),
      lookup_cluster("abcdef0fffffffff", {}),
      lookup_cluster("1234567890abcdef", {}),
      lookup_cluster("1234567", {}), // an exact id wins even though another id starts with it
      lookup_cluster("fedcba", {}),
  };
  struct Case {
    const char* id;
    const char* found; // null: UnknownCluster
  };
  const Case cases[] = {
      {"abcdef0123456789", "abcdef0123456789"},
      {"abcdef01", "abcdef0123456789"},
      {"1234567", "1234567"},
      {"1234567890", "1234567890abcdef"},
      {"fedcba", "fedcba"},  // exact, though shorter than a prefix may be
      {"123456", nullptr},   // unique, but six bytes
      {"abcdef0", nullptr},  // seven bytes, two matches
      {"ffffffff", nullptr}, // no match
      {"", nullptr},
      {"ABCDEF01", nullptr}, // bytes, not case-folded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto found = cluster_by_id_prefix(clusters, c.id);
    if (c.found == nullptr) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().kind(), LiveError::Kind::UnknownCluster);
      // The error carries the id just as it was asked for, also when it is empty or too short.
      EXPECT_EQ(std::get<LiveError::UnknownCluster>(found.error().payload).id, c.id);
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ((*found)->id, c.found);
    }
  }
  // With no clusters, even a full id is unknown.
  EXPECT_FALSE(cluster_by_id_prefix({}, "abcdef0123456789").has_value());
}

TEST(ClusterLookupTest, AmbiguousPrefixIsLogged) {
  const std::vector<report::ReportCluster> clusters = {lookup_cluster("abcdef0123456789", {}),
                                                       lookup_cluster("abcdef0fffffffff", {})};
  testing::LogLines logs;
  // The caller gets the same error as for an id that does not exist; only the log tells that
  // several clusters matched.
  EXPECT_FALSE(cluster_by_id_prefix(clusters, "abcdef0").has_value());
  EXPECT_EQ(logs.count("cluster_by_id_prefix_ambiguous_returning_unknown"), 1U);
  EXPECT_EQ(logs.count("prefix=\"abcdef0\""), 1U);
  // The eighth character separates the two ids, so the lookup succeeds and adds no second warning.
  EXPECT_TRUE(cluster_by_id_prefix(clusters, "abcdef01").has_value());
  EXPECT_EQ(logs.count("ambiguous"), 1U);
}

} // namespace
} // namespace kovrix::core::live
