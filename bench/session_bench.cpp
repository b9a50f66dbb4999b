// Whole analyses through a pipeline session: opening a generated multi-language tree (cold and
// with a warm fingerprint cache), re-analysing after a one-file edit, and, where the machine has
// one, the Python standard library.
#include "core/pipeline/session.h"

#include "core/base/log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace kovrix::core;
namespace fs = std::filesystem;

// Owns one fresh directory under the system temp path and deletes it with everything inside when
// the object dies. Copying is deleted because two owners would both remove the same directory.
class TempTree {
public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "kovrix-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so the template must be a
    // mutable string, and root_ can be set only after the call succeeds.
    if (::mkdtemp(tmpl.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempTree() {
    // The error_code overload keeps remove_all from throwing out of the destructor on a filesystem
    // error; a failed clean-up is ignored.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // `relative` must really be relative: joining an absolute path with operator/ would drop root_
  // and write outside the tree. An existing file is truncated, which is how the update benchmark
  // edits one. The temporary stream closes at the end of its statement, so the text has been
  // handed to the system before the caller goes on.
  void write(const fs::path& relative, const std::string& text) const {
    const auto path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  const fs::path& root() const { return root_; }

private:
  fs::path root_;
};

// One function body in a language, with identifiers prefixed by `p` so that copies of one shape
// in different files differ only in names (and so cluster).
std::string python_function(std::uint32_t shape, const std::string& p) {
  std::string s = "def " + p + "f" + std::to_string(shape) + "(" + p + "xs, " + p + "k):\n";
  s += "    " + p + "t = " + std::to_string(shape) + "\n";
  s += "    for " + p + "x in " + p + "xs:\n";
  // The number of branches is 3 to 7 and repeats every five shapes, while the constants depend on
  // the shape itself. Shape 7 gives 3 + 7 % 5 = 5 branches with multipliers 7 to 11; shape 2 also
  // gives five, but with multipliers 2 to 6.
  for (std::uint32_t i = 0; i < 3 + shape % 5; ++i)
    s += "        if " + p + "x > " + std::to_string(i) + ":\n            " + p + "t = " + p +
         "t + " + p + "x * " + std::to_string(i + shape) + "\n";
  s += "    return " + p + "t - " + p + "k\n\n";
  return s;
}

// Follows the same plan as python_function: a start value, a loop with 3 to 7 threshold tests, and
// a final subtraction. Only the prefix varies between two calls with the same shape.
std::string rust_function(std::uint32_t shape, const std::string& p) {
  std::string s = "pub fn " + p + "f" + std::to_string(shape) + "(" + p + "xs: &[i64], " + p +
                  "k: i64) -> i64 {\n    let mut " + p + "t = " + std::to_string(shape) + ";\n";
  s += "    for " + p + "x in " + p + "xs {\n";
  for (std::uint32_t i = 0; i < 3 + shape % 5; ++i)
    s += "        if *" + p + "x > " + std::to_string(i) + " { " + p + "t += " + p + "x * " +
         std::to_string(i + shape) + "; }\n";
  s += "    }\n    " + p + "t - " + p + "k\n}\n\n";
  return s;
}

std::string typescript_function(std::uint32_t shape, const std::string& p) {
  std::string s = "export function " + p + "f" + std::to_string(shape) + "(" + p +
                  "xs: number[], " + p + "k: number): number {\n  let " + p +
                  "t = " + std::to_string(shape) + ";\n";
  s += "  for (const " + p + "x of " + p + "xs) {\n";
  for (std::uint32_t i = 0; i < 3 + shape % 5; ++i)
    s += "    if (" + p + "x > " + std::to_string(i) + ") { " + p + "t += " + p + "x * " +
         std::to_string(i + shape) + "; }\n";
  s += "  }\n  return " + p + "t - " + p + "k;\n}\n\n";
  return s;
}

// Keeps the directory alive for as long as the paths that point into it are in use. TempTree can
// be neither copied nor moved, so generate() fills an existing object instead of returning one.
struct GeneratedTree {
  TempTree tree;
  std::vector<fs::path> files; // relative paths
  std::uint64_t bytes = 0;
};

// `files` source files in three languages and nested directories, each holding a few functions
// drawn from a pool of shapes, so a share of them are renamed copies of each other.
void generate(GeneratedTree& out, std::int64_t files, std::uint32_t seed) {
  // A fixed seed makes the tree repeatable between runs on one standard library. The engine's
  // output is standardised, but the way the distributions map it is not, so another library may
  // draw different shapes.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::uint32_t> shape(0, 59);
  // Both bounds are inclusive, so a file holds 2 to 6 functions. With 300 files there are at least
  // 600 functions but only 60 * 3 = 180 pairs of shape and language, so repeats are certain.
  std::uniform_int_distribution<std::uint32_t> count(2, 6);
  for (std::int64_t i = 0; i < files; ++i) {
    // The index makes the prefix unique to the file, so two files with the same shape and language
    // share structure but no generated identifiers.
    const std::string p = "v" + std::to_string(i) + "_";
    const auto language = i % 3;
    std::string text;
    const auto n = count(rng);
    for (std::uint32_t f = 0; f < n; ++f) {
      const auto s = shape(rng);
      text += language == 0   ? python_function(s, p)
              : language == 1 ? rust_function(s, p)
                              : typescript_function(s, p);
    }
    const char* ext = language == 0 ? ".py" : language == 1 ? ".rs" : ".ts";
    // File 8 has language 2 and directory 8 % 7 = 1, so it becomes pkg1/m8.ts. The index in the
    // name keeps the paths distinct.
    const fs::path rel = fs::path("pkg" + std::to_string(i % 7)) / ("m" + std::to_string(i) + ext);
    out.tree.write(rel, text);
    out.files.push_back(rel);
    out.bytes += text.size();
  }
}

// Linux gives ru_maxrss in KiB. It is the high-water mark of the whole process and does not fall,
// so a figure also covers set-up work and benchmarks that ran earlier in the same process.
std::int64_t peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Call it after the timing loop, when the iteration count is final: SetBytesProcessed wants the
// total over the run, so the size of one pass is multiplied by the iterations.
void report_counters(benchmark::State& state, std::uint64_t files, std::uint64_t bytes) {
  state.counters["files"] = static_cast<double>(files);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void bm_session_open_generated(benchmark::State& state) {
  GeneratedTree generated;
  generate(generated, state.range(0), /*seed=*/42);
  const bool incremental = state.range(1) != 0;
  if (incremental) { // warm the fingerprint cache once, outside the measurement
    auto primed = pipeline::PipelineSession::open(generated.tree.root(), /*min_nodes=*/30, true,
                                                  std::nullopt, pipeline::RunOptions{});
    // An error set before the loop makes the loop below run no iterations, so no return is needed
    // here.
    if (!primed)
      state.SkipWithError(primed.error().message().c_str());
  }
  std::uint64_t clusters = 0;
  for (auto _ : state) {
    auto opened = pipeline::PipelineSession::open(
        generated.tree.root(), /*min_nodes=*/30, incremental, std::nullopt, pipeline::RunOptions{});
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      // SkipWithError does not leave a range-for loop by itself, so the break is required before
      // `opened` is dereferenced.
      break;
    }
    clusters = opened->report.clusters.size();
    benchmark::DoNotOptimize(opened);
  }
  state.counters["clusters"] = static_cast<double>(clusters);
  report_counters(state, generated.files.size(), generated.bytes);
}
// Args: files, warm fingerprint cache (0 cold without cache, 1 warm).
BENCHMARK(bm_session_open_generated)->Args({300, 0})->Args({300, 1})->Unit(benchmark::kMillisecond);

// Opens the session once, untimed, and then measures only update_files on that same session, so
// each pass builds on the state the previous one left.
void bm_session_update_one_file(benchmark::State& state) {
  GeneratedTree generated;
  generate(generated, state.range(0), /*seed=*/7);
  auto opened =
      pipeline::PipelineSession::open(generated.tree.root(), /*min_nodes=*/30,
                                      /*incremental=*/false, std::nullopt, pipeline::RunOptions{});
  if (!opened) {
    state.SkipWithError(opened.error().message().c_str());
    return;
  }
  auto& session = opened->session;
  // The first generated file has index 0 and is therefore pkg0/m0.py, which matches the Python
  // text written into it below.
  const std::vector<fs::path> changed{generated.files.front()};
  std::uint32_t edit = 0;
  for (auto _ : state) {
    // Rewriting the file is kept out of the measurement, but it must finish before timing resumes
    // because the update is meant to see the new bytes.
    state.PauseTiming();
    // A new shape each time, so the bytes differ and the pass ends in a run.
    generated.tree.write(changed.front(), python_function(edit++, "edited_"));
    state.ResumeTiming();
    auto result = session.update_files(changed, pipeline::RunOptions{});
    // Two layers are tested: the call may fail, or it may succeed and carry no report. Either one
    // ends the benchmark, since a pass without a report would not measure a re-analysis.
    if (!result || !result->has_value()) {
      state.SkipWithError("update did not produce a report");
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  // The byte count is that of the tree as first generated, so the throughput relates to the whole
  // corpus and not to the one edited file.
  report_counters(state, generated.files.size(), generated.bytes);
}
BENCHMARK(bm_session_update_one_file)->Arg(/*files=*/300)->Unit(benchmark::kMillisecond);

// A real corpus found on every Debian machine; skipped when no Python library is installed.
fs::path python_stdlib() {
  std::error_code ec;
  fs::path best;
  // With the error_code overload a missing or unreadable /usr/lib gives an empty range instead of
  // an exception. The result is then an empty path, which the caller takes as "not installed".
  for (const auto& entry : fs::directory_iterator("/usr/lib", ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("python3") && fs::is_regular_file(entry.path() / "os.py", ec))
      best = std::max(best, entry.path());
  }
  return best;
}

void bm_session_open_python_stdlib(benchmark::State& state) {
  const fs::path root = python_stdlib();
  if (root.empty()) {
    state.SkipWithError("no Python standard library under /usr/lib");
    return;
  }
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto opened = pipeline::PipelineSession::open(root, /*min_nodes=*/30, /*incremental=*/false,
                                                  std::nullopt, pipeline::RunOptions{});
    if (!opened) {
      state.SkipWithError(opened.error().message().c_str());
      break;
    }
    files = opened->session.files_analysed();
    // Reset on each pass so that the sum describes one corpus; report_counters does the
    // multiplying by iterations.
    bytes = 0;
    const auto& table = opened->session.files();
    for (const auto id : table.content_ids())
      bytes += table.bytes(id)->size();
    state.counters["clusters"] = static_cast<double>(opened->report.clusters.size());
  }
  report_counters(state, files, bytes);
}
// One iteration is fixed here, so the library does not repeat the analysis to reach its minimum
// time.
BENCHMARK(bm_session_open_python_stdlib)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
