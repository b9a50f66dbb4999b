/*
 * Measures how long build_ann_index takes on 256 and 2048 seeded random vectors of 64 dimensions;
 * they are made before the timed loop, and the rate is vectors per second.
 */
#include "core/embedding/ann.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using kovrix::core::embedding::Vector;

std::vector<Vector> random_vectors(std::uint32_t seed, std::size_t n, std::size_t dims) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  // One generator fills the vectors in order, so a vector's values depend on its position as well
  // as on the seed.
  std::vector<Vector> vectors(n, Vector(dims));
  for (auto& v : vectors)
    for (auto& c : v)
      c = normal(rng);
  return vectors;
}

void bm_build_ann_index(benchmark::State& state) {
  const auto vectors =
      random_vectors(/*seed=*/42, static_cast<std::size_t>(state.range(0)), /*dims=*/64);
  for (auto _ : state)
    benchmark::DoNotOptimize(kovrix::core::embedding::build_ann_index(vectors.size(), vectors));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bm_build_ann_index)->Arg(256)->Arg(2048)->Unit(benchmark::kMillisecond);

} // namespace
