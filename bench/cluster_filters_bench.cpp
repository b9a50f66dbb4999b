#include "core/cluster_filters/cluster_filters.h"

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
  cf::SourceMap sources{{1, python_module(state.range(0), 0)},
                        {2, python_module(state.range(0), 7)}};
  std::vector<cf::OccurrenceSpan> spans;
  for (std::uint32_t id : {1u, 2u}) {
    const std::string& src = sources.at(id);
    const auto mid = src.find("def f" + std::to_string(state.range(0) / 2) + "(");
    const auto start = src.find("y = ", mid);
    spans.push_back({start, src.find('\n', start), id});
  }
  cf::SnippetTrees trees;
  const auto views = *cf::occurrence_views(spans, sources, "python", trees); // parse outside
  for (auto _ : state)
    benchmark::DoNotOptimize(cf::python_shape_filter(views));
}
BENCHMARK(bm_python_shape_filter)->Arg(10)->Arg(1000);

static void bm_innermost_function(benchmark::State& state) {
  const std::string src = python_module(state.range(0), 0);
  cf::SnippetTrees trees;
  const auto tree = trees.tree_for_file(1, "python", src);
  const auto start = src.find("y = ", src.size() / 2);
  for (auto _ : state)
    benchmark::DoNotOptimize(cf::innermost_node_of_kinds(cf::root_of(tree), start, start + 4,
                                                         cf::function_kinds("python")));
}
BENCHMARK(bm_innermost_function)->Arg(10)->Arg(1000);
