/*
 * Checks how report clusters get their weight, how that weight sorts them, and how cluster members
 * turn into the repository's duplication figures. The weight cases build clusters with a chosen
 * node count, score and number of visible copies. The metrics cases alter a shared fixture and
 * then call its run(), which fills a new file table, drops three files and passes pointers to the
 * clusters on. Changes to sources, clusters or config therefore have to be made before run().
 */
#include "core/report/weights.h"

#include "core/report/bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <string>

namespace kovrix::core::report {
namespace {

ReportCluster weighed(std::string id, CloneBucket bucket, std::uint64_t nodes, double fused,
                      std::size_t visible, std::size_t hidden = 0, std::string category = "logic") {
  ReportCluster c;
  c.id = std::move(id);
  c.bucket = std::string(bucket_key(bucket));
  c.category = std::move(category);
  c.canonical_node_count = nodes;
  c.signals.fused = fused;
  for (std::size_t i = 0; i < visible + hidden; ++i) {
    ReportOccurrence o;
    // Visible copies come first: with 2 visible and 3 hidden, occurrences 0 and 1 are shown and 2
    // to 4 are hidden.
    o.hidden = i >= visible;
    c.occurrences.push_back(o);
  }
  return c;
}

TEST(WeightsTest, WeightComesFromVisibleCopiesNodesAndFactors) {
  RankingSettings demote;
  RankingSettings keep;
  keep.structural_only = config::RankingMode::Keep;
  keep.data_clones = config::RankingMode::Keep;
  struct Case {
    const char* name;
    ReportCluster cluster;
    RankingSettings settings;
    double weight;
  };
  // The weight is nodes times the number of visible copies beyond the first, times a factor.
  // Nearly identical: 50 * 1 * 0.9 = 45. Demotion multiplies by a further 0.15, giving 6.75. An
  // identical bucket does not use the fused score: 40 * 2 = 80 despite 0.3, or 12 when demoted as
  // data. Zero nodes count as one, so three copies still weigh 2, while a single visible copy
  // weighs 0.
  const Case cases[] = {
      {"nearly identical", weighed("a", CloneBucket::NearlyIdentical, 50, 0.9, 2), demote, 45.0},
      {"structural demoted", weighed("a", CloneBucket::StructuralOnly, 50, 0.9, 2), demote, 6.75},
      {"structural kept", weighed("a", CloneBucket::StructuralOnly, 50, 0.9, 2), keep, 45.0},
      {"data demoted", weighed("a", CloneBucket::Identical, 40, 0.3, 3, 0, "data"), demote, 12.0},
      {"data kept", weighed("a", CloneBucket::Identical, 40, 0.3, 3, 0, "data"), keep, 80.0},
      {"no nodes", weighed("a", CloneBucket::Identical, 0, 1.0, 3), demote, 2.0},
      {"hidden copies do not count", weighed("a", CloneBucket::Identical, 10, 1.0, 2, 3), demote,
       10.0},
      {"one visible copy", weighed("a", CloneBucket::Identical, 10, 1.0, 1, 1), demote, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ReportCluster> clusters{c.cluster};
    reweigh_clusters(clusters, c.settings);
    EXPECT_DOUBLE_EQ(clusters[0].weight, c.weight);
  }
}

TEST(WeightsTest, OrderIsTotalEvenWithNaNWeights) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<ReportCluster> clusters;
  for (const auto& [id, weight] : std::vector<std::pair<std::string, double>>{
           {"b", 5.0}, {"x", nan}, {"a", 5.0}, {"c", 9.0}, {"ab", 5.0}, {"w", nan}, {"d", 0.0}}) {
    ReportCluster c;
    c.id = id;
    c.weight = weight;
    clusters.push_back(c);
  }
  std::vector<std::string> first;
  // next_permutation reaches every arrangement only when it starts from the sorted one. The seven
  // distinct ids give 5040 input orders, and each must sort to the same result.
  std::sort(clusters.begin(), clusters.end(),
            [](const ReportCluster& a, const ReportCluster& b) { return a.id < b.id; });
  do {
    auto copy = clusters;
    // A plain comparison of doubles would make NaN equivalent to both 9.0 and 5.0, which breaks
    // the strict weak ordering std::sort requires and makes the call undefined.
    std::sort(copy.begin(), copy.end(), weight_order);
    std::vector<std::string> ids;
    for (const auto& c : copy)
      ids.push_back(c.id);
    if (first.empty())
      first = ids;
    ASSERT_EQ(ids, first);
  } while (std::next_permutation(
      clusters.begin(), clusters.end(),
      [](const ReportCluster& a, const ReportCluster& b) { return a.id < b.id; }));
  // Heavier clusters come first, equal weights go by ascending id, and NaN weights come after even
  // 0.0, again by id.
  EXPECT_EQ(first, (std::vector<std::string>{"c", "a", "ab", "b", "d", "w", "x"}));
}

Fingerprint weight_member(std::uint32_t file_id, std::uint32_t start, std::uint32_t end) {
  Fingerprint f;
  f.file_id = file_id;
  f.start_byte = start;
  f.end_byte = end;
  return f;
}

// Files 4 to 6 were analysed once and dropped since: their ids and paths stay, nothing else.
struct MetricsFixture {
  ReportInput input;
  std::vector<std::filesystem::path> file_paths;
  std::map<std::uint32_t, std::string> sources;
  FileTable files;
  std::vector<RankedCluster> clusters;

  MetricsFixture() {
    auto config = std::make_shared<config::Config>();
    config->root = "/r";
    input.config = config;
    input.root = "/r";
    file_paths = {"/r/a.rs",  "/r/b.rs",  "/r/generated/c.rs", "/r/z.rs",
                  "/r/d4.rs", "/r/d5.rs", "/r/d6.rs",          "/r/zz.rs"};
    // The keys are file ids, which are positions in file_paths. The source of id 7 has no final
    // newline, so its last line is counted without one.
    sources = {{0, "l1\nl2\nl3\nl4\n"}, {1, "l1\nl2\n"}, {2, "l1\nl2\n"}, {3, "x\n"},
               {4, "gone\n"},           {5, "gone\n"},   {6, "gone\n"},   {7, "1\n2\n3\n4\n5"}};
  }

  RepoMetrics run() {
    // Starting from an empty table lets one test call run() repeatedly with different sources or
    // clusters.
    files = FileTable();
    for (const auto& path : file_paths)
      files.add(path);
    for (const auto& [id, bytes] : sources) {
      files.analyse(id, lang::LanguageId::Rust);
      files.install(id, {.bytes = bytes, .root = {}, .fingerprints = {}});
    }
    for (const std::uint32_t dropped : {4u, 5u, 6u})
      files.drop(dropped);
    std::vector<const RankedCluster*> kept;
    for (const auto& c : clusters)
      kept.push_back(&c);
    input.files = &files;
    return repo_metrics(kept, input);
  }
};

TEST(WeightsTest, MetricsCountEachLineOnceAndSkipHiddenFiles) {
  MetricsFixture f;
  RankedCluster one;
  one.members = {weight_member(0, 0, 5), weight_member(1, 0, 2),
                 weight_member(2, 0, 5)}; // a.rs lines 1-2, b.rs 1
  RankedCluster two;
  two.members = {weight_member(0, 3, 9),
                 weight_member(0, 9, 9)}; // a.rs lines 2-3 and the empty range on 4
  f.clusters = {one, two};
  const RepoMetrics m = f.run();
  // 4 + 2 + 2 + 1 + 5 lines: the generated file counts here although its copies do not, and the
  // three dropped files add nothing.
  EXPECT_EQ(m.analysed_loc, 14u);
  EXPECT_EQ(m.duplicated_loc, 5u); // a.rs 1-4, b.rs 1; the generated file counts nothing
  EXPECT_EQ(m.clusters_total, 2u);
  EXPECT_EQ(m.duplicated_files, 2u);
  EXPECT_DOUBLE_EQ(m.duplication_percent, 5.0 / 14.0 * 100.0);
  ASSERT_EQ(m.per_file.size(), 5u); // no row for the dropped files
  EXPECT_EQ(m.per_file[0].path, "a.rs");
  EXPECT_EQ(m.per_file[0].duplicated_loc, 4u);
  EXPECT_DOUBLE_EQ(m.per_file[0].duplication_percent, 100.0);
  EXPECT_EQ(m.per_file[1].path, "b.rs");
  EXPECT_EQ(m.per_file[2].path, "generated/c.rs");
  EXPECT_EQ(m.per_file[3].path, "z.rs");
  EXPECT_EQ(m.per_file[3].duplication_percent, 0.0);
  EXPECT_EQ(m.per_file[4].path, "zz.rs");
  EXPECT_EQ(m.per_file[4].analysed_loc, 5u);
  EXPECT_EQ(m.threshold.source, ThresholdSource::None);
}

TEST(WeightsTest, SingleCountedCopyAddsLinesButNoCluster) {
  MetricsFixture f;
  // The second member is in the generated file and id 9 is not in the table, so one counted copy
  // is left, too few to make a cluster.
  RankedCluster c;
  c.members = {weight_member(1, 0, 0), weight_member(2, 0, 5),
               weight_member(9, 0, 4)}; // byte 0 range counts line 1
  f.clusters = {c};
  const RepoMetrics m = f.run();
  EXPECT_EQ(m.duplicated_loc, 1u);
  EXPECT_EQ(m.clusters_total, 0u);
}

TEST(WeightsTest, ThresholdIsBreachedOnlyAboveIt) {
  MetricsFixture f;
  auto config = std::make_shared<config::Config>(*f.input.config);
  config->max_duplication_percent = 0.0;
  f.input.config = config;
  EXPECT_FALSE(f.run().threshold.breached);
  RankedCluster c;
  // Both members cover the one line of z.rs, so 1 of 14 lines is duplicated, which is above the
  // limit of 0. Exactly 0 percent was not a breach.
  c.members = {weight_member(3, 0, 1), weight_member(3, 0, 1)};
  f.clusters = {c};
  const RepoMetrics m = f.run();
  EXPECT_TRUE(m.threshold.breached);
  EXPECT_EQ(m.threshold.source, ThresholdSource::Config);
  f.sources.clear(); // nothing read: no lines counted
  f.clusters.clear();
  // With no analysed lines the percentage must be 0 and not the NaN of 0 / 0.
  EXPECT_EQ(f.run().duplication_percent, 0.0);
  EXPECT_FALSE(f.run().threshold.breached);
}

} // namespace
} // namespace kovrix::core::report
