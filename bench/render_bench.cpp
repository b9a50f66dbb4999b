/*
 * Times the renderers on generated input: syntax highlighting of Rust source, and the HTML and
 * text forms of a report. Input is built before each timed loop. Highlighting is rated in bytes
 * per second, the two report forms in clusters per second.
 */
#include "core/render/highlight.h"
#include "core/render/html.h"
#include "core/render/text.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace kovrix::core;

std::string rust_source(std::int64_t functions) {
  std::string s;
  for (std::int64_t i = 0; i < functions; ++i)
    s += "pub fn f" + std::to_string(i) +
         "(xs: &[u32]) -> u32 {\n    let mut t = 0; // sum\n    for x in xs { t += x * 2; }\n"
         "    t\n}\n";
  return s;
}

// Builds n clusters of eight occurrences each, with buckets and categories mixed by index. Of 15
// clusters in a row, 5 are identical and 3 are data; cluster 0 is both.
report::Report many_clusters(std::int64_t n) {
  report::Report r;
  r.tool_version = "0.32.0";
  for (std::int64_t i = 0; i < n; ++i) {
    report::ReportCluster c;
    // The large base gives the ids the same 16-digit width whatever the index.
    c.id = std::to_string(1000000000000000 + i);
    c.bucket = i % 3 == 0 ? "identical" : "nearly_identical";
    c.category = i % 5 == 0 ? "data" : "logic";
    for (int k = 0; k < 8; ++k)
      c.occurrences.push_back(
          {.path = "src/m" + std::to_string(k) + ".rs", .start_byte = 0, .end_byte = 100});
    r.clusters.push_back(std::move(c));
  }
  return r;
}

void bm_highlight_rust(benchmark::State& state) {
  const std::string source = rust_source(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(render::highlight_snippet(source, "rust"));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}
BENCHMARK(bm_highlight_rust)->Arg(/*functions=*/1)->Arg(64);

void bm_render_html_without_sources(benchmark::State& state) {
  const report::Report report = many_clusters(state.range(0));
  // Passes nullopt in place of the sources, so the figure leaves out the cost of showing code.
  for (auto _ : state)
    benchmark::DoNotOptimize(render::render_html(report, std::nullopt, /*split_by_language=*/true));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bm_render_html_without_sources)->Arg(/*clusters=*/100)->Arg(2000);

void bm_render_text(benchmark::State& state) {
  const report::Report report = many_clusters(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(render::render_text(report));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bm_render_text)->Arg(/*clusters=*/2000);

} // namespace
