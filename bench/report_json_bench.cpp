/*
 * Times writing a report as JSON and reading it back, for 64 and 4096 clusters. Both directions
 * use make_report, so they handle the same content; writing is rated in clusters per second and
 * reading in bytes.
 */
#include "core/report/json.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using kovrix::core::report::Report;
using kovrix::core::report::ReportCluster;

Report make_report(std::int64_t clusters) {
  Report report;
  report.tool_version = "0.32.0";
  report.schema_doc = std::string(13535, 'x');
  for (std::int64_t i = 0; i < clusters; ++i) {
    ReportCluster c;
    c.id = std::to_string(1000000000000000 + i);
    // Gives each cluster its own weight, falling from 1/3 to 1/4 and on; the offset also avoids a
    // division by zero at i = 0.
    c.weight = 1.0 / static_cast<double>(i + 3);
    c.size = 3;
    c.signals = {1.0, 0.97, 0.0, 0.97};
    c.bucket = "nearly_identical";
    c.category = "logic";
    for (int k = 0; k < 3; ++k)
      c.occurrences.push_back({"src/module/file_" + std::to_string(k) + ".rs",
                               static_cast<std::uint64_t>(100 * k), 400, 3, 12, false});
    // Kept equal to the number of occurrences added above.
    c.occurrences_total = 3;
    c.summary = "3 copies of a 120-node subtree at src/module/file_0.rs:3:1";
    c.interpretation = "Nearly identical code.";
    report.clusters.push_back(std::move(c));
  }
  return report;
}

void bm_write_report_json(benchmark::State& state) {
  const Report report = make_report(state.range(0));
  for (auto _ : state) {
    // A new string per iteration keeps earlier output from piling up and makes its allocation part
    // of the time.
    std::string out;
    benchmark::DoNotOptimize(kovrix::core::report::write_report_json(report, out));
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(bm_write_report_json)->Arg(1 << 6)->Arg(1 << 12);

void bm_read_report_json(benchmark::State& state) {
  // Written once before the loop, so only reading is timed.
  std::string text;
  (void)kovrix::core::report::write_report_json(make_report(state.range(0)), text);
  for (auto _ : state)
    benchmark::DoNotOptimize(kovrix::core::report::read_report_json(text));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(bm_read_report_json)->Arg(1 << 6)->Arg(1 << 12);

} // namespace
