// Fragments per second for fingerprinting and MinHash signatures over real Python sources
// (the interpreter's standard library when installed, else a generated module).
#include "core/detection/fingerprint.h"

#include "core/detection/lsh.h"
#include "core/detection/pair.h"
#include "core/lang/language.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kovrix::core::Fingerprint;
using kovrix::core::lang::AstTree;

// The cap applies after sorting, so it keeps the first 300 paths by name.
constexpr std::size_t kMaxFiles = 300;
// The corpus and the timed fingerprinting must use the same minimum, or fragment_count would not
// match the work done per iteration.
constexpr std::uint64_t kMinNodes = 30;

// Takes the .py files directly inside one python3.* directory, without descending into packages.
// When that yields nothing, one generated module stands in, so the result is never empty.
std::vector<std::string> load_sources() {
  std::vector<fs::path> paths;
  // With an error code, a missing or unreadable directory gives an end iterator instead of an
  // exception, and control falls through to the generated module.
  std::error_code ec;
  for (const auto& dir : fs::directory_iterator("/usr/lib", ec)) {
    const std::string name = dir.path().filename().string();
    if (!name.starts_with("python3.") || !dir.is_directory(ec))
      continue;
    for (const auto& entry : fs::directory_iterator(dir.path(), ec))
      if (entry.path().extension() == ".py")
        paths.push_back(entry.path());
    // One installation is enough. With several, the one used is whichever the directory listing
    // gives first.
    break;
  }
  // Directory order is unspecified; sorting before the cut keeps the choice of files stable
  // between runs.
  std::sort(paths.begin(), paths.end());
  if (paths.size() > kMaxFiles)
    paths.resize(kMaxFiles);
  std::vector<std::string> sources;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    sources.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
  }
  if (sources.empty()) {
    std::string generated;
    // Each function returns a multiple of its own index, so the 2000 functions share a shape but
    // differ in one literal.
    for (int i = 0; i < 2000; ++i)
      generated += "def f" + std::to_string(i) + "(a, b):\n    if a > b:\n        return a * " +
                   std::to_string(i) + "\n    for x in range(b):\n        a += g(x, a)\n" +
                   "    return a\n\n";
    sources.push_back(std::move(generated));
  }
  return sources;
}

// The two vectors run in parallel: fingerprints[i] was taken from trees[i]. fragment_count is the
// sum of the inner sizes and serves as the items per iteration.
struct Corpus {
  std::vector<AstTree> trees;
  std::vector<std::vector<Fingerprint>> fingerprints;
  std::size_t fragment_count = 0;
};

const Corpus& corpus() {
  // Built on the first call and shared by the benchmarks here. They call corpus() before their
  // timed loops, so loading and parsing are not measured.
  static const Corpus c = [] {
    Corpus out;
    const auto* python = kovrix::core::lang::language_support_by_name("python");
    std::uint32_t id = 0;
    for (const auto& source : load_sources()) {
      // The id advances even when the parse fails, so file ids can have gaps and differ from the
      // index in trees: if the second of three sources fails, the trees carry ids 0 and 2.
      auto tree = python->parse(source, id++);
      if (!tree)
        continue;
      // Must come before the tree is moved into the corpus below.
      out.fingerprints.push_back(kovrix::core::fingerprint_tree(tree->root(), kMinNodes, "python"));
      out.fragment_count += out.fingerprints.back().size();
      out.trees.push_back(std::move(*tree));
    }
    return out;
  }();
  return c;
}

void bm_fingerprint_tree(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state)
    for (const auto& tree : c.trees)
      benchmark::DoNotOptimize(kovrix::core::fingerprint_tree(tree.root(), kMinNodes, "python"));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.fragment_count));
  state.counters["files"] = static_cast<double>(c.trees.size());
}
BENCHMARK(bm_fingerprint_tree)->Unit(benchmark::kMillisecond);

// Signs fragments one call at a time, each against the root of the tree it came from;
// bm_fingerprint_signatures does the same work in one batch.
void bm_fingerprint_signature(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state)
    for (std::size_t i = 0; i < c.trees.size(); ++i)
      for (const auto& fp : c.fingerprints[i])
        benchmark::DoNotOptimize(
            kovrix::core::fingerprint_signature(fp, c.trees[i].root(), "python"));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.fragment_count));
}
BENCHMARK(bm_fingerprint_signature)->Unit(benchmark::kMillisecond);

void bm_canonical_signature(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state)
    for (std::size_t i = 0; i < c.trees.size(); ++i)
      for (const auto& fp : c.fingerprints[i])
        benchmark::DoNotOptimize(
            kovrix::core::canonical_signature(fp, c.trees[i].root(), "python"));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.fragment_count));
}
BENCHMARK(bm_canonical_signature)->Unit(benchmark::kMillisecond);

// The same fragments signed by the run's batch path (one shared table per file).
void bm_fingerprint_signatures(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<Fingerprint> fragments;
  // The table holds copies of the corpus's trees under the same (dense) file ids.
  kovrix::core::FileTable files;
  for (std::size_t i = 0; i < c.trees.size(); ++i) {
    fragments.insert(fragments.end(), c.fingerprints[i].begin(), c.fingerprints[i].end());
    const std::uint32_t id = c.trees[i].file_id();
    // Adds entries until the tree's id exists. For ids 0 and 2 the second step adds f1.py and
    // f2.py, and f1.py stays without a tree, which no fragment refers to.
    while (files.size() <= id)
      files.add("f" + std::to_string(files.size()) + ".py");
    files.analyse(id, kovrix::core::lang::LanguageId::Python);
    files.install(id, {.bytes = {}, .root = c.trees[i], .fingerprints = {}});
  }
  // Argument 0 runs the plain signatures and 1 the canonical ones; the label tells the rows apart.
  const bool canonical = state.range(0) != 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(canonical ? kovrix::core::canonical_signatures(fragments, files)
                                       : kovrix::core::fingerprint_signatures(fragments, files));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(c.fragment_count));
  state.SetLabel(canonical ? "canonical" : "plain");
}
BENCHMARK(bm_fingerprint_signatures)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
