// Candidate-pair costs: LSH banding, candidate collection, the exhaustive cross-language
// comparison and the survival filter with closure, on seeded synthetic fragments; banding and
// collection also on the real signatures of the Python standard library.
#include "core/detection/pair.h"

#include "core/detection/cluster.h"
#include "core/detection/fingerprint.h"
#include "core/lang/language.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kovrix::core;

/// Signatures in families of four near-copies (each copy redraws a quarter of its slots), so
/// banding finds real buckets.
std::vector<MinHashSignature> make_signatures(std::uint32_t seed, std::size_t count) {
  std::mt19937_64 rng(seed);
  std::vector<MinHashSignature> sigs(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Indexes divisible by four start a family with fresh random slots.
    if (i % 4 == 0) {
      for (auto& slot : sigs[i].slots)
        slot = rng();
      continue;
    }
    // Copies the family's first member, not the previous copy, so changes do not pile up: 6 - 6 %
    // 4 = 4, so signature 6 starts from signature 4.
    sigs[i] = sigs[i - i % 4];
    // Slots are drawn with replacement, so a copy differs from its first member in at most a
    // quarter of them.
    for (std::size_t k = 0; k < kMinHashSlots / 4; ++k)
      sigs[i].slots[rng() % kMinHashSlots] = rng();
  }
  return sigs;
}

// Lays out eight fragments per file that do not overlap. Fragment 10 falls in file 1 at bytes 200
// to 290 with 50 nodes. Callers pair fragment i with signature i, so both need the same count.
std::vector<Fingerprint> make_fragments(std::size_t count) {
  std::vector<Fingerprint> fps(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The remainder fits in a byte and repeats, so fragments 0 and 251 get the same value here.
    fps[i].hash[0] = static_cast<std::uint8_t>(i % 251);
    fps[i].file_id = static_cast<std::uint32_t>(i / 8);
    fps[i].start_byte = static_cast<std::uint32_t>((i % 8) * 100);
    fps[i].end_byte = fps[i].start_byte + 90;
    fps[i].node_count = static_cast<std::uint32_t>(40 + i % 30);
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

// Real signatures: every fragment of the Python standard library (when installed) or of a
// generated module, with the entries per pass as the argument (the default first).
const std::vector<MinHashSignature>& python_signatures() {
  // Computed once, on the first call, and shared by the two Python benchmarks; both call this
  // before their timed loops.
  static const std::vector<MinHashSignature> sigs = [] {
    std::vector<std::string> sources;
    // Errors end the directory loops instead of throwing, which leaves sources empty and selects
    // the generated module.
    std::error_code ec;
    for (const auto& dir : std::filesystem::directory_iterator("/usr/lib", ec)) {
      const std::string name = dir.path().filename().string();
      if (!name.starts_with("python3.") || !dir.is_directory(ec))
        continue;
      std::vector<std::filesystem::path> paths;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path(), ec))
        if (entry.path().extension() == ".py")
          paths.push_back(entry.path());
      std::sort(paths.begin(), paths.end());
      for (const auto& p : paths) {
        std::ifstream in(p, std::ios::binary);
        sources.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
      }
      break;
    }
    if (sources.empty()) {
      std::string generated;
      // The literal cycles through seven values, so functions 0 and 7 differ in name alone and the
      // signatures contain many close matches.
      for (int i = 0; i < 4000; ++i)
        generated += "def f" + std::to_string(i) + "(a, b):\n    if a > b:\n        return a * " +
                     std::to_string(i % 7) + "\n    for x in range(b):\n        a += g(x, a)\n" +
                     "    return a\n\n";
      sources.push_back(std::move(generated));
    }
    const auto* python = lang::language_support_by_name("python");
    std::vector<Fingerprint> fragments;
    FileTable files;
    for (const auto& source : sources) {
      // The id is the next free one in the table, and an entry is added only after a successful
      // parse. A failed source therefore leaves no gap: the next source takes the same id.
      const std::uint32_t id = files.size();
      auto tree = python->parse(source, id);
      if (!tree)
        continue;
      // The fingerprints are taken while the tree is still here; install below moves it into the
      // table.
      const auto fps = fingerprint_tree(tree->root(), 30, "python");
      fragments.insert(fragments.end(), fps.begin(), fps.end());
      files.analyse(files.add("f" + std::to_string(id) + ".py"), lang::LanguageId::Python);
      files.install(id, {.bytes = source, .root = std::move(*tree), .fingerprints = {}});
    }
    // The batch call looks fragments up by file id, so the table must be complete by now. It is
    // released on return, and only the signatures stay.
    return fingerprint_signatures(fragments, files);
  }();
  return sigs;
}

void bm_lsh_band_pairs_python(benchmark::State& state) {
  const auto& sigs = python_signatures();
  std::size_t pairs = 0;
  for (auto _ : state) {
    // The argument sets the entries per pass; the signatures stay the same, so the rows differ in
    // that setting alone.
    const auto found = lsh_band_pairs(sigs, {}, static_cast<std::size_t>(state.range(0)));
    pairs = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(sigs.size()));
  // The counters give the input size and the pairs found in the last iteration, so a change in the
  // result shows next to the time.
  state.counters["signatures"] = static_cast<double>(sigs.size());
  state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK(bm_lsh_band_pairs_python)
    ->Arg(static_cast<std::int64_t>(kLshBandEntriesPerPass))
    ->Arg(1 << 20)
    ->Arg(1 << 24)
    ->Unit(benchmark::kMillisecond);

void bm_collect_candidate_pairs_python(benchmark::State& state) {
  const auto& sigs = python_signatures();
  // The signatures are real but the fragments are made up, one per signature, 800 to a file.
  // Fragment 1000 gets hash bytes 247 and 3, file 1 and bytes 20000 to 20090.
  std::vector<Fingerprint> fps(sigs.size());
  for (std::size_t i = 0; i < fps.size(); ++i) {
    fps[i].hash[0] = static_cast<std::uint8_t>(i % 251);
    // With the second byte, the pair of values repeats after 251 * 97 = 24347 fragments instead of
    // 251.
    fps[i].hash[1] = static_cast<std::uint8_t>(i / 251 % 97);
    fps[i].file_id = static_cast<std::uint32_t>(i / 800);
    fps[i].start_byte = static_cast<std::uint32_t>(i % 800 * 100);
    fps[i].end_byte = fps[i].start_byte + 90;
    fps[i].node_count = static_cast<std::uint32_t>(40 + i % 30);
  }
  // Banding is done once up front, so the loop times the collection alone.
  const auto lsh = lsh_band_pairs(sigs);
  for (auto _ : state)
    benchmark::DoNotOptimize(collect_candidate_pairs(fps, sigs, lsh, {}));
  state.counters["lsh_pairs"] = static_cast<double>(lsh.size());
}
BENCHMARK(bm_collect_candidate_pairs_python)->Unit(benchmark::kMillisecond);

void bm_collect_candidate_pairs(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto sigs = make_signatures(/*seed=*/42, n);
  const auto fps = make_fragments(n);
  // These pairs refer to the signatures by position, which is why the fragments and signatures are
  // made with the same n.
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
  FileTable files;
  for (const Fingerprint& fp : fps)
    while (files.size() <= fp.file_id) {
      const std::uint32_t id = files.add("f" + std::to_string(files.size()));
      files.analyse(id, id % 2 == 0 ? lang::LanguageId::Python : lang::LanguageId::Rust);
    }
  for (auto _ : state)
    benchmark::DoNotOptimize(add_cross_language_candidates({}, fps, sigs, files));
  // Lets the library fit a growth curve. From 256 to 2048 fragments n grows 8 times, so quadratic
  // work would take about 64 times as long.
  state.SetComplexityN(state.range(0));
}
BENCHMARK(bm_add_cross_language_candidates)->Arg(1 << 8)->Arg(1 << 11)->Complexity();

void bm_filter_and_close_pairs(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto sigs = make_signatures(/*seed=*/42, n);
  const auto fps = make_fragments(n);
  // Banding and collection run once, outside the loop, and the filter gets the same pairs in each
  // iteration.
  const auto pairs = collect_candidate_pairs(fps, sigs, lsh_band_pairs(sigs), {});
  for (auto _ : state)
    benchmark::DoNotOptimize(filter_and_close_pairs(pairs));
  // The rate counts candidate pairs, not fragments, since pairs are what the filter is given.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pairs.size()));
}
BENCHMARK(bm_filter_and_close_pairs)->Arg(1 << 10)->Arg(1 << 14);

} // namespace
