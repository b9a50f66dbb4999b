#include "core/embedding/ann.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <thread>
#include <utility>

namespace kovrix::core::embedding {

namespace {

constexpr std::size_t kNeighboursPerNode = 32; // bottom layer gets twice as many
constexpr std::size_t kEfConstruction = 100;
constexpr std::size_t kEfSearch = 100;
constexpr std::size_t kResultsPerQuery = 5;
constexpr float kZeroNormEpsilon = 1.1920929e-7F;

// Runs fn(i) for every i in [0, count) on up to `threads` std::jthreads; each index runs exactly
// once, and the caller's thread joins them all before returning. A single thread runs inline.
void parallel_for(std::size_t count, std::size_t threads,
                  const std::function<void(std::size_t)>& fn) {
  if (threads == 0)
    threads = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  threads = std::min(threads, count);
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i)
      fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (std::size_t t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < count; i = next++)
        fn(i);
    });
}

float inner_product_distance(const void* a, const void* b, const void* param) {
  return neighbour_distance(static_cast<const float*>(a), static_cast<const float*>(b),
                            *static_cast<const std::size_t*>(param));
}

// The neighbour distance over fixed-length rows (shorter vectors are zero-padded, which leaves
// the sum over the common prefix unchanged).
class NeighbourSpace final : public hnswlib::SpaceInterface<float> {
public:
  explicit NeighbourSpace(std::size_t dimensions) : dimensions_(dimensions) {}
  std::size_t get_data_size() override { return dimensions_ * sizeof(float); }
  hnswlib::DISTFUNC<float> get_dist_func() override { return inner_product_distance; }
  void* get_dist_func_param() override { return &dimensions_; }

private:
  std::size_t dimensions_;
};

std::optional<double> accepted_similarity(float distance) {
  const double similarity = std::min(1.0, std::max(0.0, 1.0 - static_cast<double>(distance)));
  if (!std::isfinite(similarity) || similarity < kNeighbourMinSimilarity)
    return std::nullopt;
  return similarity;
}

} // namespace
} // namespace kovrix::core::embedding

namespace hnswlib {

// No other file may use HierarchicalNSW<float>: this one replaces a member of it.
// The neighbour selection keeps the candidates that the heuristic pruned: when it chose fewer
// than M, the list is topped up with the pruned ones, nearest first. Well-spread clusters of
// near-identical vectors otherwise leave nodes with very few links and searches miss them.
template <>
void HierarchicalNSW<float>::getNeighborsByHeuristic2(
    std::priority_queue<std::pair<float, tableint>, std::vector<std::pair<float, tableint>>,
                        CompareByFirst>& top_candidates,
    const size_t M) {
  if (top_candidates.size() < M)
    return;

  std::priority_queue<std::pair<float, tableint>> queue_closest;
  std::vector<std::pair<float, tableint>> return_list;
  std::vector<std::pair<float, tableint>> pruned;
  while (!top_candidates.empty()) {
    queue_closest.emplace(-top_candidates.top().first, top_candidates.top().second);
    top_candidates.pop();
  }
  while (!queue_closest.empty()) {
    if (return_list.size() >= M)
      break;
    const std::pair<float, tableint> current = queue_closest.top();
    const float dist_to_query = -current.first;
    queue_closest.pop();
    bool good = true;
    for (const auto& chosen : return_list) {
      const float d = fstdistfunc_(getDataByInternalId(chosen.second),
                                   getDataByInternalId(current.second), dist_func_param_);
      if (d < dist_to_query) {
        good = false;
        break;
      }
    }
    if (good)
      return_list.push_back(current);
    else
      pruned.push_back(current); // already in nearest-first order
  }
  for (const auto& p : pruned) {
    if (return_list.size() >= M)
      break;
    return_list.push_back(p);
  }
  for (const auto& p : return_list)
    top_candidates.emplace(-p.first, p.second);
}

} // namespace hnswlib

namespace kovrix::core::embedding {

// The FMA clone turns each fmaf into one instruction instead of a library call; both clones
// compute the same correctly rounded fused products, so results do not depend on the CPU.
__attribute__((target_clones("fma", "default"))) float
neighbour_distance(const float* a, const float* b, std::size_t length) {
  float dot = 0.0F;
  for (std::size_t k = 0; k < length; ++k)
    dot = std::fmaf(a[k], b[k], dot);
  return 1.0F - dot;
}

std::vector<EmbeddingNeighbourPair>
sort_dedup_neighbour_pairs(std::vector<EmbeddingNeighbourPair> pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
    if (x.lower != y.lower)
      return x.lower < y.lower;
    if (x.higher != y.higher)
      return x.higher < y.higher;
    return x.similarity > y.similarity;
  });
  auto last = std::unique(pairs.begin(), pairs.end(), [](const auto& kept, const auto& next) {
    return kept.lower == next.lower && kept.higher == next.higher;
  });
  pairs.erase(last, pairs.end());
  return pairs;
}

// The pairs found by searching an HNSW index for each point's five nearest neighbours; empty
// when the index cannot be built.
static std::vector<EmbeddingNeighbourPair> index_pairs(const std::vector<float>& rows,
                                                       std::size_t n, std::size_t dimensions,
                                                       std::size_t threads) {
  const auto row = [&](std::size_t i) { return rows.data() + i * dimensions; };
  std::vector<EmbeddingNeighbourPair> pairs;
  try {
    NeighbourSpace space(dimensions);
    hnswlib::HierarchicalNSW<float> index(&space, n, kNeighboursPerNode, kEfConstruction,
                                          static_cast<std::size_t>(kAnnSeed));
    // Insertion stays serial: the graph, and therefore the pairs of large inputs, must not
    // depend on thread timing. The pool answers the queries, which only read the index.
    for (std::size_t i = 0; i < n; ++i)
      index.addPoint(row(i), static_cast<hnswlib::labeltype>(i));
    index.setEf(kEfSearch);

    std::vector<std::vector<EmbeddingNeighbourPair>> found(n);
    std::atomic<bool> failed{false};
    parallel_for(n, threads, [&](std::size_t i) {
      try {
        auto results = index.searchKnn(row(i), kResultsPerQuery);
        std::vector<std::pair<float, hnswlib::labeltype>> nearest;
        while (!results.empty()) {
          nearest.push_back(results.top());
          results.pop();
        }
        std::reverse(nearest.begin(), nearest.end()); // nearest first
        for (const auto& [distance, label] : nearest) {
          const auto j = static_cast<std::size_t>(label);
          if (j == i)
            continue;
          if (auto similarity = accepted_similarity(distance))
            found[i].push_back(
                {std::min<std::uint64_t>(i, j), std::max<std::uint64_t>(i, j), *similarity});
        }
      } catch (...) {
        failed = true;
      }
    });
    if (failed)
      pairs.clear();
    else
      for (auto& per_point : found)
        pairs.insert(pairs.end(), per_point.begin(), per_point.end());
  } catch (const std::exception&) {
    // Only allocation can fail here.
    pairs.clear();
  }
  return pairs;
}

std::vector<EmbeddingNeighbourPair> build_ann_index(std::size_t expected_count,
                                                    const std::vector<Vector>& vectors,
                                                    std::size_t threads) {
  const std::size_t n = vectors.size();
  if (n != expected_count || n < 2)
    return {};
  std::size_t dimensions = 0;
  for (const auto& v : vectors)
    dimensions = std::max(dimensions, v.size());
  if (dimensions == 0)
    return {}; // every point is a zero vector: nothing can reach the threshold

  // Row-major copy of the unit vectors, zero-padded to the longest vector.
  std::vector<float> rows(n * dimensions, 0.0F);
  for (std::size_t i = 0; i < n; ++i) {
    const Vector& v = vectors[i];
    float sum = 0.0F;
    for (float c : v)
      sum = sum + c * c; // deliberately unfused
    const float norm = std::sqrt(sum);
    if (!(norm > kZeroNormEpsilon))
      continue; // stays all zero: distance 1 to everything, never pairs
    for (std::size_t k = 0; k < v.size(); ++k)
      rows[i * dimensions + k] = v[k] / norm;
  }
  const auto row = [&](std::size_t i) { return rows.data() + i * dimensions; };

  if (n <= kExhaustiveMaxPoints) {
    // Every pair is compared directly. The index could only add pairs this finds anyway (its
    // rows and distance are the same), so it is not built for small inputs.
    std::vector<EmbeddingNeighbourPair> pairs;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (auto similarity = accepted_similarity(neighbour_distance(row(i), row(j), dimensions)))
          pairs.push_back({i, j, *similarity});
    return sort_dedup_neighbour_pairs(std::move(pairs));
  }
  return sort_dedup_neighbour_pairs(index_pairs(rows, n, dimensions, threads));
}

} // namespace kovrix::core::embedding
