// Ranking clusters worst first, and the log event over the ranked list.
#include "core/detection/cluster/ranking.h"

#include "core/base/log.h"
#include "core/detection/cluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace kovrix::core::cluster {
namespace {

TEST(RankClustersTest, WeightDescendingThenIdBytesAscending) {
  auto make = [](std::string id, double weight) {
    RankedCluster cluster;
    cluster.id = std::move(id);
    cluster.weight = weight;
    return cluster;
  };
  RankedCluster tie_a = make("bb", 5.0);
  tie_a.structural = 1.0; // tells the two equal entries apart
  const std::vector<RankedCluster> input{make("bb", 5.0), make("zz", std::nan("")), make("ab", 5.0),
                                         make("a", 5.0),  make("cc", 9.0),          tie_a};
  const auto ranked = rank_clusters(input);
  std::vector<std::string> ids;
  for (const auto& cluster : ranked)
    ids.push_back(cluster.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"cc", "a", "ab", "bb", "bb", "zz"}));
  EXPECT_EQ(ranked[3].structural, 0.0); // equal weight and id keep their order
  EXPECT_EQ(ranked[4].structural, 1.0);

  // Clusters held elsewhere rank in the same order, ties and NaN alike.
  std::vector<const RankedCluster*> held;
  for (const RankedCluster& cluster : input)
    held.push_back(&cluster);
  const auto ranked_in_place = rank_clusters(held);
  ASSERT_EQ(ranked_in_place.size(), ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    EXPECT_EQ(ranked_in_place[i]->id, ranked[i].id);
    EXPECT_EQ(ranked_in_place[i]->structural, ranked[i].structural);
  }
}

// The order `rank_clusters` promises: a stable sort by weight descending (NaN last), then by the
// ids' bytes.
std::vector<RankedCluster> stably_ranked(std::vector<RankedCluster> clusters) {
  std::stable_sort(clusters.begin(), clusters.end(),
                   [](const RankedCluster& x, const RankedCluster& y) {
                     if (std::isnan(x.weight) != std::isnan(y.weight))
                       return std::isnan(y.weight);
                     if (!std::isnan(x.weight) && x.weight != y.weight)
                       return x.weight > y.weight;
                     return x.id < y.id;
                   });
  return clusters;
}

// Ids of 16 hex digits, as clusters carry them, with few distinct weights and ids so that ties
// are common; zero and negative zero weigh the same. The order must be the stable sort's.
TEST(RankClustersTest, HexIdsOrderAsAStableSortByWeightAndIdBytes) {
  const double weights[] = {0.0, -0.0, 1.5, 7.0, std::nan("")};
  const char* ids[] = {"00000000000000ff", "0000000000000100", "a000000000000000",
                       "9fffffffffffffff", "ffffffffffffffff"};
  std::mt19937 random(31);
  for (int round = 0; round < 50; ++round) {
    std::vector<RankedCluster> input;
    const std::size_t count = random() % 40;
    for (std::size_t i = 0; i < count; ++i) {
      RankedCluster cluster;
      cluster.id = ids[random() % 5];
      cluster.weight = weights[random() % 5];
      cluster.structural = static_cast<double>(i); // where it came from
      input.push_back(std::move(cluster));
    }
    const auto expected = stably_ranked(input);
    const auto ranked = rank_clusters(input);
    SCOPED_TRACE(round);
    ASSERT_EQ(ranked.size(), expected.size());
    for (std::size_t i = 0; i < ranked.size(); ++i)
      EXPECT_EQ(ranked[i].structural, expected[i].structural) << "at " << i;
  }
}

// Lists long enough that their keys are read on several threads, with hex ids only and with one
// other id among them, which ranks the whole list by the ids' bytes.
TEST(RankClustersTest, LongListsOrderAsAStableSort) {
  const double weights[] = {0.0, 1.5, 7.0, std::nan("")};
  const char* ids[] = {"00000000000000ff", "a000000000000000", "ffffffffffffffff"};
  for (const char* other : {static_cast<const char*>(nullptr), "0000000000000100x", "b"}) {
    std::mt19937 random(37);
    std::vector<RankedCluster> input;
    for (std::size_t i = 0; i < 20000; ++i) {
      RankedCluster cluster;
      cluster.id = ids[random() % 3];
      cluster.weight = weights[random() % 4];
      cluster.structural = static_cast<double>(i); // where it came from
      input.push_back(std::move(cluster));
    }
    if (other != nullptr)
      input[12345].id = other;
    const auto expected = stably_ranked(input);
    const auto ranked = rank_clusters(input);
    SCOPED_TRACE(other == nullptr ? "hex ids only" : other);
    ASSERT_EQ(ranked.size(), expected.size());
    for (std::size_t i = 0; i < ranked.size(); ++i)
      ASSERT_EQ(ranked[i].structural, expected[i].structural) << "at " << i;
  }
}

TEST(RankClustersTest, BuiltEventSummarisesTheList) {
  RankedCluster big;
  big.weight = 9.0;
  RankedCluster small;
  small.weight = 3.0;
  struct Case {
    std::string name;
    std::vector<RankedCluster> clusters;
    std::uint64_t total;
    double largest;
    double mean;
  };
  const std::vector<Case> cases{
      {"two clusters", {big, small}, 2, 9.0, 6.0},
      {"empty list", {}, 0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const log::ScopedCapture capture;
    log_ranked_clusters_built(c.clusters, /*input_total=*/5, /*dropped_below_min_members=*/3);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    const log::Event& event = events[0];
    EXPECT_EQ(event.level, log::Level::Info);
    EXPECT_EQ(event.target, "kovrix_core::cluster");
    EXPECT_EQ(event.message, "ranked clusters built");
    ASSERT_EQ(event.fields.size(), 5u);
    const auto u64 = [&](std::size_t i) {
      return std::get<std::uint64_t>(event.fields[i].value.storage());
    };
    const auto f64 = [&](std::size_t i) {
      return std::get<double>(event.fields[i].value.storage());
    };
    EXPECT_EQ(event.fields[0].name, "total");
    EXPECT_EQ(u64(0), c.total);
    EXPECT_EQ(event.fields[1].name, "input_total");
    EXPECT_EQ(u64(1), 5u);
    EXPECT_EQ(event.fields[2].name, "dropped_below_min_members");
    EXPECT_EQ(u64(2), 3u);
    EXPECT_EQ(event.fields[3].name, "largest_weight");
    EXPECT_EQ(f64(3), c.largest);
    EXPECT_EQ(event.fields[4].name, "mean_weight");
    EXPECT_EQ(f64(4), c.mean);
  }
}

} // namespace
} // namespace kovrix::core::cluster
