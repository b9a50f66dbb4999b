/*
 * Times two steps of the cluster filters on generated Python modules of 10 and 1000 functions. One
 * benchmark compares the shapes of two occurrences from two modules, the other looks up the
 * function around a position in one module. Both fill a FileTable and get their trees before the
 * timed loop, so parsing stays out of the figures.
 */
#include "core/report/hide/cluster_filters.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace cf = kovrix::core::cluster_filters;

// A Python module of `n` small functions; the occurrence is the body of the middle one.
static std::string python_module(std::int64_t n, int variant) {
  std::string src = "import os\n\n";
  for (std::int64_t i = 0; i < n; ++i)
    src += "def f" + std::to_string(i) + "(x):\n    y = g(x, " + std::to_string(i + variant) +
           ")\n    return y + 1\n\n";
  return src;
}

static void bm_python_shape_filter(benchmark::State& state) {
  kovrix::core::FileTable files;
  // The variant changes just the number passed to g, so the two modules match in shape but not in
  // text: f0 calls g(x, 0) in one and g(x, 7) in the other.
  for (int variant : {0, 7}) {
    const auto id = files.add("m" + std::to_string(variant) + ".py");
    files.analyse(id, kovrix::core::lang::LanguageId::Python);
    files.install(
        id, {.bytes = python_module(state.range(0), variant), .root = {}, .fingerprints = {}});
  }
  std::vector<cf::OccurrenceSpan> spans;
  // Relies on the table numbering files from 0 in the order they were added.
  for (std::uint32_t id : {0u, 1u}) {
    const std::string_view src = *files.bytes(id);
    const auto mid = src.find("def f" + std::to_string(state.range(0) / 2) + "(");
    const auto start = src.find("y = ", mid);
    spans.push_back({start, src.find('\n', start), id});
  }
  cf::SnippetTrees trees(files);
  const auto views = *cf::occurrence_views(spans, "python", trees); // parse outside
  for (auto _ : state)
    benchmark::DoNotOptimize(cf::python_shape_filter(views));
}
BENCHMARK(bm_python_shape_filter)->Arg(10)->Arg(1000);

static void bm_innermost_function(benchmark::State& state) {
  const std::string src = python_module(state.range(0), 0);
  kovrix::core::FileTable files;
  files.analyse(files.add("m.py"), kovrix::core::lang::LanguageId::Python);
  files.install(0, {.bytes = src, .root = {}, .fingerprints = {}});
  const auto tree = files.syntax_tree(0);
  // Searching from half the text's length finds the first assignment past the middle.
  const auto start = src.find("y = ", src.size() / 2);
  for (auto _ : state)
    benchmark::DoNotOptimize(cf::innermost_node_of_kinds(cf::root_of(tree), start, start + 4,
                                                         cf::function_kinds("python")));
}
BENCHMARK(bm_innermost_function)->Arg(10)->Arg(1000);
