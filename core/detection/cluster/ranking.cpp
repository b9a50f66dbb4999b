#include "core/detection/cluster/ranking.h"

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/detection/cluster.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>

namespace kovrix::core::cluster {

static constexpr std::uint64_t kMaxMeanDivisor = std::numeric_limits<std::uint32_t>::max();
// Clusters whose ranking keys one thread reads at a time: a short list is read on one thread.
static constexpr std::size_t kRankingKeyGrain = 4096;

std::optional<std::uint64_t> hex_cluster_id(std::string_view id) {
  if (id.size() != 16)
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : id) {
    std::uint64_t digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<std::uint64_t>(c - 'a' + 10);
    else
      return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

// Whether weight `xw` ranks before `yw`: higher first, NaN after every number.
static bool ranks_before(double xw, double yw) {
  const bool x_nan = std::isnan(xw);
  const bool y_nan = std::isnan(yw);
  if (x_nan != y_nan)
    return y_nan; // numbers before NaN
  return !x_nan && xw > yw;
}

// Whether `x` ranks before `y`: weight descending (NaN last), then id ascending.
static bool ranks_before(const RankedCluster& x, const RankedCluster& y) {
  if (ranks_before(x.weight, y.weight))
    return true;
  if (ranks_before(y.weight, x.weight))
    return false;
  return x.id.compare(y.id) < 0;
}

void sort_ranking_keys(std::span<RankingKey> keys) {
  std::sort(keys.begin(), keys.end(), [](const RankingKey& x, const RankingKey& y) {
    if (ranks_before(x.weight, y.weight))
      return true;
    if (ranks_before(y.weight, x.weight))
      return false;
    return x.id != y.id ? x.id < y.id : x.at < y.at;
  });
}

// The positions of `count` clusters, `at(i)` the i-th, in ranking order. Positions are sorted
// rather than the clusters themselves, so that each cluster moves about once; with the position
// as the last key, a sort gives the order a stable sort of the list would. Ids are nearly always
// 16 hex digits: compared as numbers, the sort reads no strings. Each id is a block of its own
// that the ranking reads nowhere else, so reading them is a cache miss each: they are read on
// all threads.
template <typename At>
static std::vector<std::size_t> ranking_order(std::size_t count, const At& at) {
  const auto keys = std::make_unique_for_overwrite<RankingKey[]>(count);
  std::atomic<bool> all_hex{true};
  parallel::for_each_index(
      count,
      [&](std::size_t i) {
        const RankedCluster& cluster = at(i);
        const auto id = hex_cluster_id(cluster.id);
        if (!id) {
          all_hex.store(false, std::memory_order_relaxed);
          return;
        }
        keys[i] = {cluster.weight, *id, i};
      },
      kRankingKeyGrain);
  std::vector<std::size_t> order(count);
  if (all_hex.load(std::memory_order_relaxed)) {
    sort_ranking_keys({keys.get(), count});
    for (std::size_t i = 0; i < count; ++i)
      order[i] = keys[i].at;
  } else {
    for (std::size_t i = 0; i < count; ++i)
      order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t xi, std::size_t yi) { return ranks_before(at(xi), at(yi)); });
  }
  return order;
}

std::vector<RankedCluster> rank_clusters(std::vector<RankedCluster> clusters) {
  const std::vector<std::size_t> order = ranking_order(
      clusters.size(), [&](std::size_t i) -> const RankedCluster& { return clusters[i]; });
  // The order is applied in place, one cycle of the permutation at a time: a second list would
  // be fresh pages for every cluster.
  std::vector<bool> placed(order.size(), false);
  for (std::size_t start = 0; start < order.size(); ++start) {
    if (placed[start] || order[start] == start)
      continue;
    RankedCluster held = std::move(clusters[start]);
    std::size_t k = start;
    while (order[k] != start) {
      clusters[k] = std::move(clusters[order[k]]);
      placed[k] = true;
      k = order[k];
    }
    clusters[k] = std::move(held);
    placed[k] = true;
  }
  return clusters;
}

std::vector<const RankedCluster*> rank_clusters(std::vector<const RankedCluster*> clusters) {
  const std::vector<std::size_t> order = ranking_order(
      clusters.size(), [&](std::size_t i) -> const RankedCluster& { return *clusters[i]; });
  std::vector<const RankedCluster*> ranked;
  ranked.reserve(order.size());
  for (const std::size_t at : order)
    ranked.push_back(clusters[at]);
  return ranked;
}

void log_ranked_clusters_built(std::span<const RankedCluster> clusters, std::uint64_t input_total,
                               std::uint64_t dropped_below_min_members) {
  const double largest = clusters.empty() ? 0.0 : clusters.front().weight;
  double mean = 0.0;
  if (!clusters.empty()) {
    double sum = 0.0;
    for (const RankedCluster& cluster : clusters)
      sum += cluster.weight;
    const std::uint64_t divisor = std::min<std::uint64_t>(clusters.size(), kMaxMeanDivisor);
    mean = sum / static_cast<double>(divisor);
  }
  log::info("kovrix_core::cluster", "ranked clusters built",
            {{"total", static_cast<std::uint64_t>(clusters.size())},
             {"input_total", input_total},
             {"dropped_below_min_members", dropped_below_min_members},
             {"largest_weight", largest},
             {"mean_weight", mean}});
}

} // namespace kovrix::core::cluster
