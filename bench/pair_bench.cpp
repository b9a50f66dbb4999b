// Candidate-pair costs: LSH banding, candidate collection, the exhaustive cross-language
// comparison and the survival filter with closure, on seeded synthetic fragments.
#include "core/pair.h"

#include "core/cluster.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using namespace kovrix::core;

/// Signatures in families of four near-copies (each copy redraws a quarter of its slots), so
/// banding finds real buckets.
std::vector<MinHashSignature> make_signatures(std::uint32_t seed, std::size_t count) {
  std::mt19937_64 rng(seed);
  std::vector<MinHashSignature> sigs(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i % 4 == 0) {
      for (auto& slot : sigs[i].slots)
        slot = rng();
      continue;
    }
    sigs[i] = sigs[i - i % 4];
    for (std::size_t k = 0; k < kMinHashSlots / 4; ++k)
      sigs[i].slots[rng() % kMinHashSlots] = rng();
  }
  return sigs;
}

std::vector<Fingerprint> make_fragments(std::size_t count) {
  std::vector<Fingerprint> fps(count);
  for (std::size_t i = 0; i < count; ++i) {
    fps[i].hash[0] = static_cast<std::uint8_t>(i % 251);
    fps[i].file_id = static_cast<std::uint32_t>(i / 8);
    fps[i].start_byte = (i % 8) * 100;
    fps[i].end_byte = fps[i].start_byte + 90;
    fps[i].node_count = 40 + i % 30;
  }
  return fps;
}

void bm_lsh_band_pairs(benchmark::State& state) {
  const auto sigs = make_signatures(/*seed=*/42, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(lsh_band_pairs(sigs));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bm_lsh_band_pairs)->Arg(1 << 10)->Arg(1 << 14);

void bm_collect_candidate_pairs(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto sigs = make_signatures(/*seed=*/42, n);
  const auto fps = make_fragments(n);
  const auto lsh = lsh_band_pairs(sigs);
  for (auto _ : state)
    benchmark::DoNotOptimize(collect_candidate_pairs(fps, sigs, lsh, {}));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bm_collect_candidate_pairs)->Arg(1 << 10)->Arg(1 << 14);

void bm_add_cross_language_candidates(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto sigs = make_signatures(/*seed=*/7, n);
  const auto fps = make_fragments(n);
  FileLanguages languages;
  for (const Fingerprint& fp : fps)
    languages.emplace(fp.file_id, fp.file_id % 2 == 0 ? "python" : "rust");
  for (auto _ : state)
    benchmark::DoNotOptimize(add_cross_language_candidates({}, fps, sigs, languages));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(bm_add_cross_language_candidates)->Arg(1 << 8)->Arg(1 << 11)->Complexity();

void bm_filter_and_close_pairs(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto sigs = make_signatures(/*seed=*/42, n);
  const auto fps = make_fragments(n);
  const auto pairs = collect_candidate_pairs(fps, sigs, lsh_band_pairs(sigs), {});
  for (auto _ : state)
    benchmark::DoNotOptimize(filter_and_close_pairs(pairs));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
}
BENCHMARK(bm_filter_and_close_pairs)->Arg(1 << 10)->Arg(1 << 14);

} // namespace
