// End-to-end runs of the whole-run result cache: a run over an unchanged tree hands back the
// stored report, byte for byte what a full run gives, and any change to what the report depends
// on makes the run analyse in full again.
#include "core/report/json.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace kovrix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::FixtureTree;
using testing::ProcessRun;
using testing::read_bytes;
using testing::run_kovrix;

constexpr std::string_view kReused = "reusing the stored result of an identical run";

// What one run left behind.
struct Outcome {
  ProcessRun process;
  std::string json;
  std::string text;
  std::string html;
  std::string log;
  bool reused = false;
};

// Three Rust files (one copied block), a JavaScript file nesting too deep to analyse and one
// holding a line too long to analyse: the cache must count and log them as a full run does.
void write_tree(const FixtureTree& tree) {
  fs::copy(fs::path(KOVRIX_FIXTURES_DIR) / "cli/one_copy/src", tree.root(),
           fs::copy_options::recursive);
  tree.write("deep.js", "x = " + std::string(700, '[') + std::string(700, ']') + ";\n");
  tree.write("long.js", "y = \"" + std::string(70 * 1024, 'a') + "\";\n");
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

fs::path run_cache_file(const FixtureTree& tree) {
  return tree / ".kovrix/cache/run-result.bin";
}

// Runs kovrix over the tree with its reports and log in a new directory below `out`.
Outcome analyse(const FixtureTree& tree, const FixtureTree& out,
                std::vector<std::string> extra = {}) {
  static int runs = 0;
  const fs::path dir = out / ("run" + std::to_string(++runs));
  std::vector<std::string> args{".",          "--output",    (dir / "r").string(),
                                "--no-color", "--log-level", "debug"};
  args.insert(args.end(), extra.begin(), extra.end());
  Outcome o;
  o.process = run_kovrix(tree.root(), args);
  o.json = read_bytes(dir / "r.json");
  o.text = read_bytes(dir / "r.txt");
  o.html = read_bytes(dir / "r.html");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "logs", ec))
    o.log += read_bytes(e.path());
  o.reused = o.log.find(kReused) != std::string::npos;
  // The summary names the run's own report and log files; nothing else may differ.
  o.process.err = std::regex_replace(o.process.err, std::regex(dir.string()), "OUT");
  o.process.err =
      std::regex_replace(o.process.err, std::regex("kovrix-[0-9-]+\\.log"), "kovrix-N.log");
  return o;
}

void expect_same_reports(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.process.status, b.process.status);
  EXPECT_EQ(a.process.out, b.process.out);
  EXPECT_EQ(a.process.err, b.process.err);
  EXPECT_EQ(a.json, b.json);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.html, b.html);
}

core::report::CacheStats cache_stats(const Outcome& o) {
  auto report = core::report::read_report_json(o.json);
  EXPECT_TRUE(report.has_value()) << o.process.err;
  return report ? report->cache_stats : core::report::CacheStats{};
}

// The report with its cache counters cleared: what a run without the caches writes.
std::string without_cache_stats(const std::string& json) {
  auto report = core::report::read_report_json(json);
  EXPECT_TRUE(report.has_value());
  if (!report)
    return {};
  report->cache_stats = {};
  std::string out;
  EXPECT_TRUE(core::report::write_report_json(*report, out));
  return out;
}

TEST(RunCacheEndToEndTest, ReusedReportsEqualAFullWarmRun) {
  FixtureTree tree;
  FixtureTree out;
  write_tree(tree);

  const Outcome cold = analyse(tree, out);
  ASSERT_EQ(cold.process.status, 0) << cold.process.err;
  EXPECT_FALSE(cold.reused);
  EXPECT_THAT(cold.log, HasSubstr("skipping file: AST nests too deep"));
  EXPECT_TRUE(fs::is_regular_file(run_cache_file(tree)));

  const Outcome reused = analyse(tree, out);
  ASSERT_TRUE(reused.reused) << reused.log;
  // The files a full run leaves out are still reported in its log, in its words.
  const std::string root = fs::canonical(tree.root()).string();
  EXPECT_THAT(reused.log, HasSubstr("WARN skipping file: AST nests too deep path=" + root +
                                    "/deep.js language=\"javascript\" limit=500"));
  EXPECT_THAT(reused.log, HasSubstr("WARN skipping file: source not analysed path=" + root +
                                    "/long.js language=\"javascript\" reason=\"a line longer"));
  EXPECT_THAT(reused.log, Not(HasSubstr("fingerprint corpus built")));

  // The same tree analysed in full, through the fingerprint cache alone.
  ASSERT_TRUE(fs::remove(run_cache_file(tree)));
  const Outcome full = analyse(tree, out);
  ASSERT_FALSE(full.reused);
  EXPECT_THAT(full.log, HasSubstr("fingerprint corpus built"));
  expect_same_reports(reused, full);
  // Three parsed files hit the fingerprint cache; the deep one misses every time.
  const auto stats = cache_stats(full);
  EXPECT_EQ(stats.hits, 3u);
  EXPECT_EQ(stats.misses, 1u);
  EXPECT_THAT(full.process.err, HasSubstr("skipped 3 unchanged file(s) using the cache"));

  // The full run stored its result again; a run with the threshold breached by the
  // configuration keeps exit status and summary too.
  tree.write(".kovrix.toml", "[threshold]\nmax_duplication_percent = 1\n");
  const Outcome breached_full = analyse(tree, out);
  const Outcome breached_reused = analyse(tree, out);
  EXPECT_FALSE(breached_full.reused);
  ASSERT_TRUE(breached_reused.reused);
  EXPECT_EQ(breached_reused.process.status, 3);
  ASSERT_TRUE(fs::remove(run_cache_file(tree)));
  expect_same_reports(breached_reused, analyse(tree, out));
}

TEST(RunCacheEndToEndTest, AFirstRunSkipsNoUnchangedFiles) {
  // Three files with one text: the cache entry the first of them writes serves the others in
  // the same run, which reuses nothing from an earlier one.
  FixtureTree tree;
  FixtureTree out;
  const std::string copy = "def f(a, b):\n    return [a * i + b for i in range(a, b)]\n";
  for (const char* name : {"a.py", "b.py", "c.py"})
    tree.write(name, copy);
  tree.write("d.py", "def g(x):\n    return x\n");

  const Outcome first = analyse(tree, out);
  ASSERT_EQ(first.process.status, 0) << first.process.err;
  EXPECT_THAT(first.process.err, Not(HasSubstr("skipped")));
  EXPECT_EQ(cache_stats(first), (core::report::CacheStats{0, 4}));

  ASSERT_TRUE(fs::remove(run_cache_file(tree)));
  const Outcome second = analyse(tree, out);
  EXPECT_EQ(cache_stats(second), (core::report::CacheStats{4, 0}));
  EXPECT_THAT(second.process.err, HasSubstr("skipped 4 unchanged file(s) using the cache"));
}

TEST(RunCacheEndToEndTest, AnyChangeMeansAFullRun) {
  struct Case {
    std::string name;
    std::function<void(const FixtureTree&)> change;
    std::vector<std::string> args;
    core::report::CacheStats expected;
  };
  const auto append = [](const FixtureTree& tree, const char* file, const char* text) {
    tree.write(file, read_bytes(tree / file) + text);
  };
  const std::vector<Case> cases = {
      {"edited file",
       [&](const FixtureTree& tree) { append(tree, "util.rs", "pub fn added() -> i64 { 7 }\n"); },
       {},
       {2, 2}},
      {"configuration",
       [](const FixtureTree& tree) {
         tree.write(".kovrix.toml", "[defaults]\nreport_hide = [\"b.rs\"]\n");
       },
       {},
       {3, 1}},
      {"ignore rule",
       [](const FixtureTree& tree) { tree.write(".ignore", "util.rs\n"); },
       {},
       {2, 1}},
      {"added file",
       [](const FixtureTree& tree) { tree.write("c.rs", read_bytes(tree / "a.rs")); },
       {},
       {4, 1}},
      {"min nodes", [](const FixtureTree&) {}, {"--min-nodes", "8"}, {0, 4}},
      {"fingerprint cache entry deleted",
       [](const FixtureTree& tree) {
         for (const auto& e : fs::recursive_directory_iterator(tree / ".kovrix/cache/fingerprints"))
           if (e.path().extension() == ".bin" &&
               e.path().parent_path().string().find("/rust/") != std::string::npos) {
             fs::remove(e.path());
             break;
           }
       },
       {},
       {2, 2}},
      {"fingerprint cache entry rewritten",
       [](const FixtureTree& tree) {
         for (const auto& e : fs::recursive_directory_iterator(tree / ".kovrix/cache/fingerprints"))
           if (e.path().extension() == ".bin") {
             const std::string bytes = read_bytes(e.path());
             fs::remove(e.path());
             tree.write(fs::relative(e.path(), tree.root()).string(), bytes);
             break;
           }
       },
       {},
       {3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    FixtureTree out;
    write_tree(tree);
    ASSERT_EQ(analyse(tree, out).process.status, 0);
    ASSERT_TRUE(analyse(tree, out).reused) << "the unchanged tree reuses the stored result";

    c.change(tree);
    const Outcome changed = analyse(tree, out, c.args);
    EXPECT_FALSE(changed.reused);
    EXPECT_THAT(changed.log, HasSubstr("no stored run result to reuse"));
    ASSERT_EQ(changed.process.status, 0) << changed.process.err;
    const auto stats = cache_stats(changed);
    EXPECT_EQ(stats.hits, c.expected.hits);
    EXPECT_EQ(stats.misses, c.expected.misses);
    // Apart from its cache counters, the report is the one a run without caches writes.
    std::vector<std::string> plain = c.args;
    plain.push_back("--no-incremental");
    EXPECT_EQ(without_cache_stats(changed.json),
              without_cache_stats(analyse(tree, out, plain).json));

    // The changed tree's result is stored in turn and reused by the next run.
    const Outcome next = analyse(tree, out, c.args);
    EXPECT_TRUE(next.reused);
    ASSERT_TRUE(fs::remove(run_cache_file(tree)));
    expect_same_reports(next, analyse(tree, out, c.args));
  }
}

TEST(RunCacheEndToEndTest, ABadCacheFileWarnsAndIsReplaced) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> spoil;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"foreign", [](const fs::path& p) { write_file(p, "not a cache file"); },
       "run cache file unusable"},
      {"truncated",
       [](const fs::path& p) {
         const std::string bytes = read_bytes(p);
         write_file(p, bytes.substr(0, bytes.size() / 2));
       },
       "run cache file unusable"},
      {"one byte changed",
       [](const fs::path& p) {
         std::string bytes = read_bytes(p);
         bytes[bytes.size() / 2] ^= 1;
         write_file(p, bytes);
       },
       "run cache file unusable"},
      {"empty", [](const fs::path& p) { write_file(p, ""); }, "run cache file unusable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    FixtureTree out;
    write_tree(tree);
    const Outcome first = analyse(tree, out);
    ASSERT_EQ(first.process.status, 0);
    c.spoil(run_cache_file(tree));

    const Outcome spoiled = analyse(tree, out);
    EXPECT_EQ(spoiled.process.status, 0) << spoiled.process.err;
    EXPECT_FALSE(spoiled.reused);
    EXPECT_THAT(spoiled.log, HasSubstr("WARN run cache file unusable — analysing in full"));
    // The full run stored a sound file in its place.
    const Outcome next = analyse(tree, out);
    EXPECT_TRUE(next.reused);
    expect_same_reports(spoiled, next);
  }
}

TEST(RunCacheEndToEndTest, AnUnwritableCacheFileOnlyWarns) {
  FixtureTree tree;
  FixtureTree out;
  write_tree(tree);
  tree.mkdir(".kovrix/cache/run-result.bin");
  const Outcome first = analyse(tree, out);
  EXPECT_EQ(first.process.status, 0) << first.process.err;
  EXPECT_THAT(first.log, HasSubstr("WARN run cache file unreadable — analysing in full"));
  EXPECT_THAT(first.log, HasSubstr("WARN run cache not stored"));
  // Every run analyses in full, and the warm ones agree.
  const Outcome second = analyse(tree, out);
  const Outcome third = analyse(tree, out);
  EXPECT_FALSE(second.reused);
  EXPECT_FALSE(third.reused);
  expect_same_reports(second, third);
}

TEST(RunCacheEndToEndTest, OnlyPlainIncrementalRunsUseIt) {
  FixtureTree tree;
  FixtureTree out;
  write_tree(tree);
  ASSERT_EQ(analyse(tree, out, {"--no-incremental"}).process.status, 0);
  EXPECT_FALSE(fs::exists(run_cache_file(tree)));
  ASSERT_EQ(analyse(tree, out).process.status, 0);
  ASSERT_TRUE(fs::exists(run_cache_file(tree)));
  // A rerun replays changes through the session: it always analyses.
  const Outcome rerun = analyse(tree, out, {"--rerun-touch", "a.rs"});
  EXPECT_EQ(rerun.process.status, 0) << rerun.process.err;
  EXPECT_FALSE(rerun.reused);
  EXPECT_THAT(rerun.log, Not(HasSubstr("no stored run result to reuse")));
}

} // namespace
} // namespace kovrix
