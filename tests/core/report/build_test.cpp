#include "core/report/build.h"

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/report/bucket.h"
#include "core/report/json.h"
#include "tests/support/file_table_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::core::report {
namespace {

constexpr std::string_view kFunction =
    "fn helper(x: i32) -> i32 {\n    let y = x * 2;\n    y + 1\n}\n";

Fingerprint build_member(std::uint32_t file_id, std::uint64_t start, std::uint64_t end,
                         std::uint64_t nodes = 20) {
  return make_fingerprint({}, start, end, nodes, file_id);
}

RankedCluster ranked(std::string id, std::vector<Fingerprint> members, double s, double t,
                     double e) {
  RankedCluster c;
  c.id = std::move(id);
  c.members = std::move(members);
  c.structural = s;
  c.token_jaccard = t;
  c.embedding_cos = e;
  c.weight = 1234.0; // the engine's weight never reaches the report
  return c;
}

// Two Rust files holding one copied function (a.rs at its start, b.rs after a comment line),
// and a third analysed file without copies. A test edits what was discovered and read; `build`
// fills the file table from it as the session would.
struct AnalysisRun {
  ReportInput input;
  std::vector<std::filesystem::path> file_paths;
  std::map<std::uint32_t, std::string> sources;
  std::map<std::uint32_t, lang::LanguageId> file_languages;
  FileTable files;
  std::shared_ptr<config::Config> config = std::make_shared<config::Config>();

  AnalysisRun() {
    config->root = "/work/app";
    input.config = config;
    input.root = "/work/app";
    file_paths = {"/work/app/src/a.rs", "/work/app/src/b.rs", "/work/app/src/main.rs"};
    const std::string a = std::string(kFunction) + "\nfn main() {}\n";
    const std::string b = "// other\n" + std::string(kFunction);
    sources = {{0, a}, {1, b}, {2, "fn main() {}\n"}};
    file_languages = {
        {0, lang::LanguageId::Rust}, {1, lang::LanguageId::Rust}, {2, lang::LanguageId::Rust}};
    input.files_analysed = 3;
    input.min_nodes = 10;
    input.cache_hits = 2;
    input.cache_misses = 1;
  }

  // Starts the run with no files, for a test that adds its own.
  void without_files() {
    file_paths.clear();
    sources.clear();
    file_languages.clear();
  }

  RankedCluster copied_function() const {
    return ranked(
        "00000000000000aa",
        {build_member(0, 0, kFunction.size() - 1), build_member(1, 9, 9 + kFunction.size() - 1)},
        1.0, 1.0, 0.0);
  }

  /// Discovered paths in order, their languages, then the bytes of the files read.
  void fill_files() {
    files = FileTable();
    for (const auto& path : file_paths)
      files.add(path);
    for (const auto& [id, language] : file_languages)
      files.analyse(id, language);
    for (const auto& [id, bytes] : sources)
      files.install(id, {.bytes = bytes, .root = {}, .fingerprints = {}});
  }

  Report build() {
    fill_files();
    input.config = config;
    input.files = &files;
    return build_report(input);
  }
};

TEST(BuildTest, CopiedFunctionInTwoFilesIsOneIdenticalCluster) {
  AnalysisRun run;
  run.input.clusters = {run.copied_function()};
  const Report report = run.build();
  EXPECT_EQ(report.tool_version, "0.32.0");
  EXPECT_EQ(report.min_nodes, 10u);
  EXPECT_EQ(report.files_analysed, 3u);
  EXPECT_EQ(report.cache_stats, (CacheStats{2, 1}));
  EXPECT_EQ(report.clusters_hidden, 0u);
  ASSERT_EQ(report.clusters.size(), 1u);
  const ReportCluster& c = report.clusters[0];
  EXPECT_EQ(c.bucket, "identical");
  EXPECT_EQ(c.category, "logic");
  EXPECT_EQ(c.size, 2u);
  EXPECT_EQ(c.canonical_node_count, 20u);
  EXPECT_EQ(c.occurrences_total, 2u);
  EXPECT_FALSE(c.occurrences_truncated);
  ASSERT_EQ(c.occurrences.size(), 2u);
  EXPECT_EQ(c.occurrences[0].path, "src/a.rs");
  EXPECT_EQ(c.occurrences[0].start_line, 1);
  EXPECT_EQ(c.occurrences[0].end_line, 4);
  EXPECT_EQ(c.occurrences[1].path, "src/b.rs");
  EXPECT_EQ(c.occurrences[1].start_line, 2);
  EXPECT_EQ(c.occurrences[1].end_line, 5);
  EXPECT_FALSE(c.occurrences[1].hidden);
  EXPECT_DOUBLE_EQ(c.weight, static_cast<double>(c.canonical_node_count) * c.signals.fused);
  EXPECT_EQ(c.signals.fused, 1.0);
  EXPECT_EQ(c.summary, "2 copies of a 20-node subtree at src/a.rs:1:1, src/b.rs:2:1 "
                       "[structural=1.00, token_jaccard=1.00, embedding_cos=0.00]");
  EXPECT_EQ(c.interpretation, bucket_interpretation(CloneBucket::Identical));

  EXPECT_EQ(report.metrics.analysed_loc, 12u);
  EXPECT_EQ(report.metrics.duplicated_loc, 8u);
  EXPECT_DOUBLE_EQ(report.metrics.duplication_percent, 100.0 * 8.0 / 12.0);
  EXPECT_EQ(report.metrics.clusters_total, 1u);
  ASSERT_EQ(report.metrics.per_file.size(), 3u);
  EXPECT_EQ(report.metrics.per_file[2].path, "src/main.rs");

  EXPECT_EQ(report.action_hints.size(), 6u);
  EXPECT_TRUE(report.boilerplate_hints.empty());
  EXPECT_FALSE(report.embedding_provenance.has_value());
}

TEST(BuildTest, LetsGoOfTheRawTreesItParsedAndKeepsTheOthers) {
  // The same report whether the table held a tree before the build or not; afterwards it holds
  // only the trees it held before.
  AnalysisRun run;
  run.input.clusters = {run.copied_function()};
  const Report fresh = run.build();
  EXPECT_FALSE(run.files.has_syntax_tree(0));
  EXPECT_FALSE(run.files.has_syntax_tree(1));

  run.fill_files();
  ASSERT_NE(run.files.syntax_tree(1), nullptr);
  run.input.files = &run.files;
  const Report kept = build_report(run.input);
  EXPECT_FALSE(run.files.has_syntax_tree(0));
  EXPECT_TRUE(run.files.has_syntax_tree(1));
  EXPECT_EQ(kept, fresh);
}

TEST(BuildTest, AKeptJudgementServesOnlyWhileTheClusterAndItsFilesStayTheSame) {
  AnalysisRun run;
  run.input.clusters = {run.copied_function()};
  ReportJudgements judgements;
  run.input.judgements = &judgements;
  const Report first = run.build();
  ASSERT_EQ(first.clusters.size(), 1u);
  EXPECT_EQ(first.clusters[0].occurrences[1].start_line, 2);
  EXPECT_EQ(judgements.size(), 1u);
  EXPECT_EQ(build_report(run.input), first);

  // b.rs gains a line above the copy and keeps its length, so the cluster itself is unchanged:
  // only the file's new version tells that the kept lines are stale.
  run.files.install(
      1, {.bytes = "/\n/other\n" + std::string(kFunction), .root = {}, .fingerprints = {}});
  const Report edited = build_report(run.input);
  ASSERT_EQ(edited.clusters.size(), 1u);
  EXPECT_EQ(edited.clusters[0].occurrences[1].start_line, 3);
  run.input.judgements = nullptr;
  EXPECT_EQ(build_report(run.input), edited);

  // A cluster with other members is judged anew, and only this build's clusters are kept.
  run.input.judgements = &judgements;
  RankedCluster moved = run.copied_function();
  moved.id = "00000000000000bb";
  run.input.clusters = {moved};
  EXPECT_EQ(build_report(run.input).clusters.at(0).id, "00000000000000bb");
  EXPECT_EQ(judgements.size(), 1u);
}

TEST(BuildTest, AJudgementAnEditChangesIsMadeAgainAsAFreshBuildMakesIt) {
  // b.rs, then a.rs too, is marked generated below the copy: first one copy is hidden, then the
  // whole cluster, though its members never move. The cluster within main.rs is taken from the
  // last build each time. Every build from kept judgements equals a fresh one.
  AnalysisRun run;
  const RankedCluster within_main =
      ranked("00000000000000bb", {build_member(2, 0, 5), build_member(2, 6, 12)}, 1.0, 1.0, 0.0);
  run.input.clusters = {run.copied_function(), within_main};
  ReportJudgements judgements;
  run.input.judgements = &judgements;
  (void)run.build();
  const auto kept_and_fresh = [&] {
    run.input.judgements = &judgements;
    Report kept = build_report(run.input);
    run.input.judgements = nullptr;
    EXPECT_EQ(kept, build_report(run.input));
    EXPECT_EQ(judgements.size(), 2u);
    return kept;
  };
  run.files.install(1,
                    {.bytes = run.sources[1] + "// @generated\n", .root = {}, .fingerprints = {}});
  const Report one_hidden = kept_and_fresh();
  ASSERT_EQ(one_hidden.clusters.size(), 2u);
  const auto copied =
      std::find_if(one_hidden.clusters.begin(), one_hidden.clusters.end(),
                   [](const ReportCluster& c) { return c.id == "00000000000000aa"; });
  ASSERT_NE(copied, one_hidden.clusters.end());
  EXPECT_FALSE(copied->occurrences[0].hidden);
  EXPECT_TRUE(copied->occurrences[1].hidden);

  run.files.install(0,
                    {.bytes = run.sources[0] + "// @generated\n", .root = {}, .fingerprints = {}});
  const Report all_hidden = kept_and_fresh();
  ASSERT_EQ(all_hidden.clusters.size(), 1u);
  EXPECT_EQ(all_hidden.clusters[0].id, "00000000000000bb");
  EXPECT_EQ(all_hidden.clusters_hidden, one_hidden.clusters_hidden + 1);
}

TEST(BuildTest, ClearedJudgementsKeepNothingAndLetTheTreesKeptForThemGo) {
  AnalysisRun run;
  const auto within_main = [](std::string id) {
    return ranked(std::move(id), {build_member(2, 0, 5), build_member(2, 6, 12)}, 1.0, 1.0, 0.0);
  };
  run.input.clusters = {run.copied_function(), within_main("00000000000000bb"),
                        within_main("00000000000000cc")};
  ReportJudgements judgements;
  run.input.judgements = &judgements;
  (void)run.build();
  run.files.install(
      1, {.bytes = "/\n/other\n" + std::string(kFunction), .root = {}, .fingerprints = {}});
  (void)build_report(run.input);
  ASSERT_TRUE(run.files.has_syntax_tree(1));
  judgements.clear(run.files);
  EXPECT_EQ(judgements.size(), 0u);
  EXPECT_FALSE(run.files.has_syntax_tree(0));
  EXPECT_FALSE(run.files.has_syntax_tree(1));
}

TEST(BuildTest, TreesOfTheClustersJudgedAgainAfterAnEditStayForTheNextBuild) {
  // Python clusters are judged from their copies' trees. Two clusters within main.py are taken
  // from the last build; the copied function's is judged again after b.py changed, and the
  // trees it read stay, until a build judges everything anew.
  constexpr std::string_view kPythonFunction = "def helper(x):\n    y = x * 2\n    return y + 1\n";
  AnalysisRun run;
  run.file_paths = {"/work/app/src/a.py", "/work/app/src/b.py", "/work/app/src/main.py"};
  run.file_languages = {
      {0, lang::LanguageId::Python}, {1, lang::LanguageId::Python}, {2, lang::LanguageId::Python}};
  run.sources = {{0, std::string(kPythonFunction) + "\ndef main():\n    pass\n"},
                 {1, "# other\n" + std::string(kPythonFunction)},
                 {2, "def main():\n    pass\n"}};
  const auto within_main = [](std::string id) {
    return ranked(std::move(id), {build_member(2, 0, 5), build_member(2, 6, 12)}, 1.0, 1.0, 0.0);
  };
  run.input.clusters = {ranked("00000000000000aa",
                               {build_member(0, 0, kPythonFunction.size() - 1),
                                build_member(1, 8, 8 + kPythonFunction.size() - 1)},
                               1.0, 1.0, 0.0),
                        within_main("00000000000000bb"), within_main("00000000000000cc")};
  ReportJudgements judgements;
  run.input.judgements = &judgements;
  (void)run.build();
  EXPECT_FALSE(run.files.has_syntax_tree(0));
  EXPECT_FALSE(run.files.has_syntax_tree(1));

  run.files.install(
      1, {.bytes = "#\n# other\n" + std::string(kPythonFunction), .root = {}, .fingerprints = {}});
  const Report edited = build_report(run.input);
  EXPECT_TRUE(run.files.has_syntax_tree(0));
  EXPECT_TRUE(run.files.has_syntax_tree(1));
  EXPECT_FALSE(run.files.has_syntax_tree(2));
  run.input.judgements = nullptr;
  EXPECT_EQ(build_report(run.input), edited);

  run.input.judgements = &judgements;
  run.input.config = std::make_shared<config::Config>(*run.config);
  (void)build_report(run.input);
  EXPECT_FALSE(run.files.has_syntax_tree(0));
  EXPECT_FALSE(run.files.has_syntax_tree(1));
}

// Go files whose function `name` holds the statement copied between them, after `above`.
std::string build_go_file(std::string_view above, std::string_view name, std::string_view tail) {
  return std::string(above) + "package p\n\nfunc " + std::string(name) +
         "(x int) int {\n\ty := x * 2\n\treturn y + " + std::string(tail) + "\n}\n";
}

Fingerprint build_go_copy(std::uint32_t file_id, const std::string& source) {
  const std::string_view statement = "y := x * 2";
  const auto start = source.find(statement);
  return build_member(file_id, start, start + statement.size());
}

// Two Go files, `paths[0]` and `paths[1]`, with a function `helper` holding the same statement
// and differing bodies, and a third file, `paths[2]`, with only `main`.
void set_up_go_helpers(AnalysisRun& run, std::vector<std::filesystem::path> paths) {
  run.file_paths = std::move(paths);
  run.file_languages = {
      {0, lang::LanguageId::Go}, {1, lang::LanguageId::Go}, {2, lang::LanguageId::Go}};
  run.sources = {{0, build_go_file("", "helper", "1")},
                 {1, build_go_file("", "helper", "x")},
                 {2, "package p\n\nfunc main() {}\n"}};
}

TEST(BuildTest, CopyValuesWorkedOutFileByFileLetGoOfTheTreesItParsedAndKeepTheOthers) {
  // Go clusters are judged by their copies' values, worked out with each file's tree held only
  // while its copies are measured: the same report whether the table held a tree before or not,
  // and afterwards the table holds only the trees it held before.
  AnalysisRun run;
  set_up_go_helpers(run, {"/work/app/a.go", "/work/app/b.go", "/work/app/main.go"});
  run.input.clusters = {ranked("00000000000000aa",
                               {build_go_copy(0, run.sources[0]), build_go_copy(1, run.sources[1])},
                               1.0, 1.0, 0.0)};
  const Report fresh = run.build();
  EXPECT_EQ(fresh.clusters_hidden, 1u); // one function name, differing bodies
  EXPECT_FALSE(run.files.has_syntax_tree(0));
  EXPECT_FALSE(run.files.has_syntax_tree(1));

  run.fill_files();
  ASSERT_NE(run.files.syntax_tree(1), nullptr);
  run.input.files = &run.files;
  ReportJudgements judgements;
  run.input.judgements = &judgements;
  EXPECT_EQ(build_report(run.input), fresh);
  EXPECT_FALSE(run.files.has_syntax_tree(0));
  EXPECT_TRUE(run.files.has_syntax_tree(1));
  EXPECT_EQ(judgements.copies_kept(), 2u);
}

TEST(BuildTest, ACopiedStatementOnlyInHiddenFilesHasNoCopyValuesWorkedOut) {
  // Both copies lie under a generated directory: the cluster is hidden before any filter reads
  // them, so neither file is parsed for it and nothing is kept.
  AnalysisRun run;
  set_up_go_helpers(
      run, {"/work/app/src/generated/a.go", "/work/app/src/generated/b.go", "/work/app/main.go"});
  run.input.clusters = {ranked("00000000000000aa",
                               {build_go_copy(0, run.sources[0]), build_go_copy(1, run.sources[1])},
                               1.0, 1.0, 0.0)};
  ReportJudgements judgements;
  run.input.judgements = &judgements;
  const Report report = run.build();
  EXPECT_TRUE(report.clusters.empty());
  EXPECT_EQ(report.clusters_hidden, 1u);
  EXPECT_EQ(judgements.copies_kept(), 0u);
}

TEST(BuildTest, CopyValuesKeptForAJudgementAgainServeOnlyTheirFileVersionAndRange) {
  // The statement copied between a.go and b.go sits in functions of one name whose bodies
  // differ: hidden. Three clusters within main.go are taken from the last build each time, so
  // the copied statement's cluster, judged again after each edit of b.go, is judged from the
  // values kept for its copies (a.go's is never worked out again). Every edit changes what
  // b.go's copy reads, at its old range and at a moved one: each build equals a fresh one.
  AnalysisRun run;
  set_up_go_helpers(run, {"/work/app/a.go", "/work/app/b.go", "/work/app/main.go"});
  const auto within_main = [](std::string id) {
    return ranked(std::move(id), {build_member(2, 0, 5), build_member(2, 6, 12)}, 1.0, 1.0, 0.0);
  };
  const auto clusters_with_b = [&](const std::string& b) {
    return std::vector<RankedCluster>{
        ranked("00000000000000aa", {build_go_copy(0, run.sources[0]), build_go_copy(1, b)}, 1.0,
               1.0, 0.0),
        within_main("00000000000000bb"), within_main("00000000000000cc"),
        within_main("00000000000000dd")};
  };
  run.input.clusters = clusters_with_b(run.sources[1]);
  ReportJudgements judgements;
  run.input.judgements = &judgements;
  const Report first = run.build();
  EXPECT_EQ(first.clusters_hidden, 1u);
  // A first build keeps the values of every copy it judged by them: a.go's, b.go's and main.go's.
  EXPECT_EQ(judgements.copies_kept(), 4u);

  const auto edit_b = [&](const std::string& b) {
    run.files.install(1, {.bytes = b, .root = {}, .fingerprints = {}});
    run.input.clusters = clusters_with_b(b);
    run.input.judgements = &judgements;
    Report kept = build_report(run.input);
    run.input.judgements = nullptr;
    EXPECT_EQ(kept, build_report(run.input)) << b;
    run.input.judgements = &judgements;
    EXPECT_EQ(judgements.copies_kept(), 2u) << b;
    return kept;
  };
  // The bodies agree now: shown.
  EXPECT_EQ(edit_b(build_go_file("", "helper", "1")).clusters_hidden, 0u);
  // They differ again with the copy at the same range: the values kept for it are stale.
  EXPECT_EQ(edit_b(build_go_file("", "helper", "x")).clusters_hidden, 1u);
  // The copy moves down, under a function of another name: shown.
  EXPECT_EQ(edit_b(build_go_file("// moved\n", "helpex", "x")).clusters_hidden, 0u);
  // The same name again at the moved range: hidden.
  EXPECT_EQ(edit_b(build_go_file("// moved\n", "helper", "x")).clusters_hidden, 1u);

  judgements.clear(run.files);
  EXPECT_EQ(judgements.copies_kept(), 0u);
}

TEST(BuildTest, GuideHasTheElevenSectionsInOrder) {
  AnalysisRun run;
  const Report report = run.build();
  const std::string& doc = report.schema_doc;
  EXPECT_EQ(doc.rfind("# Kovrix Report Context", 0), 0u);
  const char* headings[] = {
      "## What this is",
      "## How it works (so you know what the signals mean)",
      "## Clone buckets (canonical)",
      "## Clone category (`logic` vs `data`)",
      "## How to read the report format",
      "## Reading the signals together",
      "## Repo-wide duplication metric",
      "## Thresholds (typical defaults)",
      "## What to do with this report",
      "## Things to keep in mind when interpreting a report",
      "## Tool metadata",
  };
  std::size_t at = 0;
  for (const char* heading : headings) {
    SCOPED_TRACE(heading);
    const std::size_t found = doc.find(std::string("\n") + heading + "\n", at);
    ASSERT_NE(found, std::string::npos);
    at = found + 1;
  }
}

TEST(BuildTest, EmptyRunHasHintsAndGuideButNoClusters) {
  AnalysisRun run;
  run.sources.clear(); // nothing read: no lines counted, so no share of them duplicated
  const Report report = run.build();
  EXPECT_TRUE(report.clusters.empty());
  EXPECT_EQ(report.clusters_hidden, 0u);
  EXPECT_EQ(report.action_hints, default_action_hints());
  EXPECT_FALSE(report.schema_doc.empty());
  EXPECT_EQ(report.metrics.duplication_percent, 0.0);
}

TEST(BuildTest, AClusterNestedInAHigherOneIsNeitherListedNorCounted) {
  // The body of the copied function, in both copies: the same duplication again.
  AnalysisRun run;
  const std::size_t body = kFunction.find("let");
  const std::size_t body_end = kFunction.find("1\n") + 1;
  run.input.clusters = {run.copied_function(), ranked("00000000000000bb",
                                                      {build_member(0, body, body_end, 12),
                                                       build_member(1, 9 + body, 9 + body_end, 12)},
                                                      1.0, 1.0, 0.0)};
  const Report report = run.build();
  ASSERT_EQ(report.clusters.size(), 1u);
  EXPECT_EQ(report.clusters[0].id, "00000000000000aa");
  EXPECT_EQ(report.clusters_hidden, 0u);
  EXPECT_EQ(report.metrics.clusters_total, 1u);
  EXPECT_EQ(report.metrics.duplicated_loc, 8u);
}

TEST(BuildTest, HiddenCopiesWeighNothingAndAllHiddenDropsTheCluster) {
  {
    AnalysisRun run;
    run.file_paths[1] = "/work/app/src/generated/b.rs";
    run.input.clusters = {run.copied_function()};
    const Report report = run.build();
    ASSERT_EQ(report.clusters.size(), 1u);
    EXPECT_TRUE(report.clusters[0].occurrences[1].hidden);
    EXPECT_EQ(report.clusters[0].weight, 0.0);
    // Listed, so counted: the total is the number of clusters the reader is shown.
    EXPECT_EQ(report.metrics.clusters_total, 1u);
  }
  {
    AnalysisRun run;
    run.file_paths[0] = "/work/app/src/generated/a.rs";
    run.file_paths[1] = "/work/app/src/generated/b.rs";
    run.input.clusters = {run.copied_function()};
    const Report report = run.build();
    EXPECT_TRUE(report.clusters.empty());
    EXPECT_EQ(report.clusters_hidden, 1u);
    EXPECT_EQ(report.metrics.duplicated_loc, 0u);
  }
  {
    AnalysisRun run;
    run.config->report_hide = *config::compile_patterns("cfg", "/work/app", {"src/a.rs"});
    run.sources[1] = "// @generated\n" + std::string(kFunction);
    run.input.clusters = {run.copied_function()};
    const Report report = run.build();
    EXPECT_TRUE(report.clusters.empty());
    EXPECT_EQ(report.clusters_hidden, 1u);
  }
}

TEST(BuildTest, CheckoutUnderAGeneratedDirectoryIsStillReported) {
  AnalysisRun run;
  run.config->root = "/ci/generated/app";
  run.input.root = "/ci/generated/app";
  run.file_paths = {"/ci/generated/app/src/a.rs", "/ci/generated/app/src/b.rs",
                    "/ci/generated/app/src/main.rs"};
  run.input.clusters = {run.copied_function()};
  const Report report = run.build();
  ASSERT_EQ(report.clusters.size(), 1u);
  EXPECT_GT(report.metrics.duplication_percent, 0.0);
}

TEST(BuildTest, RankingModesIgnoreDropsClusters) {
  AnalysisRun run;
  run.config->structural_only = config::RankingMode::Ignore;
  // Same shape, different content in two files: structural only.
  run.sources[0] = "aaaa";
  run.sources[1] = "bbbb";
  RankedCluster shape = ranked("01", {build_member(0, 0, 4), build_member(1, 0, 4)}, 1.0, 0.0, 0.0);
  shape.content_agreement = 0.2;
  run.input.clusters = {shape};
  Report report;
  {
    log::ScopedCapture capture(log::Level::Debug);
    report = run.build();
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "cluster hidden from report");
    EXPECT_EQ(events[0].target, "kovrix_core::report");
    ASSERT_NE(events[0].field("dropped_as_structural_only"), nullptr);
    EXPECT_EQ(events[0].field("dropped_as_structural_only")->value.render(), "true");
    EXPECT_EQ(events[0].field("dropped_as_data")->value.render(), "false");
    EXPECT_EQ(events[0].field("bucket")->value.render(), "structural_only");
    EXPECT_EQ(events[1].message, "bucket distribution");
    EXPECT_EQ(events[1].field("hidden")->value.render(), "1");
    EXPECT_EQ(events[1].field("visible")->value.render(), "0");
  }
  EXPECT_TRUE(report.clusters.empty());
  EXPECT_EQ(report.clusters_hidden, 1u);
  run.config->structural_only = config::RankingMode::Demote;
  report = run.build();
  ASSERT_EQ(report.clusters.size(), 1u);
  EXPECT_EQ(report.clusters[0].bucket, "structural_only");
}

TEST(BuildTest, NoiseRulesDropLooseAndOversizedSemanticClusters) {
  AnalysisRun run;
  run.sources.clear(); // no text: only the first three rules judge
  std::vector<Fingerprint> eleven;
  for (std::uint32_t i = 0; i < 11; ++i)
    eleven.push_back(build_member(i % 3, i * 10, i * 10 + 5, 600));
  // Copies of another region: a cluster inside a shown one would be left out for that alone.
  std::vector<Fingerprint> ten;
  for (std::uint32_t i = 0; i < 10; ++i)
    ten.push_back(build_member(i % 3, 1000 + i * 10, 1000 + i * 10 + 5, 600));
  run.input.clusters = {
      ranked("01", eleven, 0.05, 0.0, 0.85),
      ranked("02", ten, 0.05, 0.0, 0.85),
      ranked("03", {build_member(0, 0, 5), build_member(1, 0, 5)}, 0.1, 0.1, 0.0),
  };
  Report report = run.build();
  ASSERT_EQ(report.clusters.size(), 1u);
  EXPECT_EQ(report.clusters[0].id, "02");
  EXPECT_EQ(report.clusters[0].bucket, "same_behavior");
  EXPECT_EQ(report.clusters_hidden, 2u);
  EXPECT_EQ(report.clusters[0].occurrences[0].start_line, 0);

  // Loose matches across languages are what cross-language comparison asks to see.
  run.config->allow_cross_language_comparison = true;
  run.file_languages[1] = lang::LanguageId::Go;
  report = run.build();
  ASSERT_EQ(report.clusters.size(), 3u);
}

TEST(BuildTest, SummaryListsThreeExamplesAndCountsTheRest) {
  AnalysisRun run;
  std::vector<Fingerprint> members;
  for (std::uint64_t i = 0; i < 5; ++i)
    members.push_back(build_member(i == 4 ? 9 : static_cast<std::uint32_t>(i % 3), 0, 2));
  std::vector<ReportOccurrence> occurrences(5);
  for (std::size_t i = 0; i < 5; ++i)
    occurrences[i].path = "f" + std::to_string(i);
  run.fill_files();
  EXPECT_EQ(cluster_summary(5, 7, members, occurrences, run.files, {0.5, 0.25, 0.125, 1.0}),
            "5 copies of a 7-node subtree at f0:1:1, f1:1:1, f2:1:1 (+2 more) "
            "[structural=0.50, token_jaccard=0.25, embedding_cos=0.12]");
  members.resize(3);
  members[2].file_id = 9;
  occurrences.resize(3);
  EXPECT_EQ(cluster_summary(3, 7, members, occurrences, run.files, {}),
            "3 copies of a 7-node subtree at f0:1:1, f1:1:1, f2:line unavailable "
            "[structural=0.00, token_jaccard=0.00, embedding_cos=0.00]");
}

TEST(BuildTest, ClusterLanguageNeedsOneLanguageForEveryMember) {
  const FileTable languages = testing::files_in_languages(
      {{0, lang::LanguageId::Rust}, {1, lang::LanguageId::Rust}, {2, lang::LanguageId::Go}});
  EXPECT_EQ(cluster_language(std::vector{build_member(0, 0, 1), build_member(1, 0, 1)}, languages),
            "rust");
  EXPECT_FALSE(
      cluster_language(std::vector{build_member(0, 0, 1), build_member(2, 0, 1)}, languages));
  EXPECT_FALSE(
      cluster_language(std::vector{build_member(0, 0, 1), build_member(5, 0, 1)}, languages));
  EXPECT_FALSE(cluster_language({}, languages));
  EXPECT_FALSE(
      cluster_language(std::vector{build_member(0, 0, 1), build_member(1, 0, 1)}, FileTable()));
}

// Many clusters over a bundled script (every function inside one wrapper) and Go and Python
// files, with signals spread so that routing, the noise rules and the hide tests all decide
// some of them, built once on the thread pool and once inline in a worker (one thread): the
// report and the log are the same.
// The text `build` makes on a worker thread, where the report build's own loop runs inline.
template <typename Build>
std::string built_on_a_worker(const Build& build) {
  std::string text;
  parallel::for_each_index(
      2,
      [&](std::size_t i) {
        if (i == 0)
          text = build().first;
      },
      1, 2);
  return text;
}

TEST(BuildTest, ReportAndLogDoNotDependOnTheThreadCount) {
  AnalysisRun run;
  struct Function {
    std::uint32_t file;
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Function> functions;
  const auto add_file = [&](std::uint32_t id, std::string path, lang::LanguageId language,
                            std::string head, std::string tail, auto&& body) {
    std::string text = std::move(head);
    for (int i = 0; i < 24; ++i) {
      const std::string f = body(i);
      const std::size_t indent = f.find_first_not_of(' ');
      functions.push_back({id, text.size() + indent, text.size() + f.size() - 1});
      text += f;
    }
    text += tail;
    run.sources[id] = std::move(text);
    run.file_languages[id] = language;
    if (run.file_paths.size() <= id)
      run.file_paths.resize(id + 1);
    run.file_paths[id] = "/work/app/src/" + path;
  };
  for (std::uint32_t k = 0; k < 2; ++k)
    add_file(3 + k, "bundle" + std::to_string(k) + ".js", lang::LanguageId::JavaScript,
             "(function () {\n", "})();\n", [&](int i) {
               return "  function f" + std::to_string(i % 6) + "(a) { return g(a, 'x" +
                      std::to_string(static_cast<std::uint32_t>(i) % (k + 2)) + "'); }\n";
             });
  add_file(5, "a.go", lang::LanguageId::Go, "package p\n\n", "", [](int i) {
    return "func F" + std::to_string(i % 5) + "(a int) int { return g(a, \"" +
           std::to_string(i % 3) + "\") }\n";
  });
  add_file(6, "b.py", lang::LanguageId::Python, "", "", [](int i) {
    return "def f" + std::to_string(i % 4) + "(a):\n    return g(a, '" + std::to_string(i % 2) +
           "')\n";
  });
  const std::array<std::array<double, 3>, 5> signals{
      {{1.0, 1.0, 0.0}, {1.0, 0.02, 0.01}, {0.5, 0.6, 0.7}, {0.05, 0.1, 0.9}, {0.0, 0.95, 0.0}}};
  for (std::size_t i = 0; i < functions.size(); ++i) {
    std::vector<Fingerprint> members;
    for (std::size_t j = 0; j < 2 + i % 3; ++j) {
      const Function& f = functions[(i + j * 7) % functions.size()];
      members.push_back(build_member(f.file, f.start, f.end, 20 + i % 40));
    }
    const auto& [s, t, e] = signals[i % signals.size()];
    RankedCluster c = ranked("c" + std::to_string(i), std::move(members), s, t, e);
    c.content_agreement = static_cast<double>(i % 10) / 10.0;
    c.content_substance_varies = i % 2 == 0;
    run.input.clusters.push_back(std::move(c));
  }
  const auto build = [&] {
    log::ScopedCapture capture(log::Level::Debug);
    const Report report = run.build();
    std::string text;
    EXPECT_TRUE(write_report_json(report, text));
    for (const log::Event& event : capture.events()) {
      text += "\n" + event.target + " " + event.message;
      for (const log::Field& field : event.fields)
        text += " " + field.name + "=" + field.value.render();
    }
    return std::make_pair(text, report.clusters_hidden);
  };
  const auto [pooled, hidden] = build();
  EXPECT_EQ(built_on_a_worker(build), pooled);
  // The fixture exercises both outcomes.
  EXPECT_GT(hidden, 0u);
  EXPECT_LT(hidden, run.input.clusters.size());
}

// Many small files, each read by the clusters of a stretch of the judging order only: more
// clusters than are judged together, so the build parses some files only once others have gone.
// Pooled and inline the reports are the same, and no tree is left behind.
TEST(BuildTest, FilesReadByAStretchOfClustersComeAndGoInTurn) {
  AnalysisRun run;
  run.without_files();
  constexpr std::uint32_t kFiles = 48;
  constexpr std::size_t kPerFile = 8;
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> spans(kFiles);
  for (std::uint32_t id = 0; id < kFiles; ++id) {
    std::string text = "package p\n\n";
    for (std::size_t i = 0; i < kPerFile; ++i) {
      const std::string f = "func F" + std::to_string(i) + "(a int) int { return g(a, " +
                            std::to_string((id + i) % 3) + ") }\n";
      spans[id].emplace_back(text.size(), text.size() + f.size() - 1);
      text += f;
    }
    run.file_paths.push_back("/work/app/p/f" + std::to_string(id) + ".go");
    run.sources[id] = std::move(text);
    run.file_languages[id] = lang::LanguageId::Go;
  }
  for (std::uint32_t id = 0; id < kFiles; ++id)
    for (std::size_t i = 0; i < kPerFile; ++i) {
      const std::uint32_t next = id + 1 < kFiles ? id + 1 : id;
      const auto& [a_start, a_end] = spans[id][i];
      const auto& [b_start, b_end] = spans[next][(i + 1) % kPerFile];
      run.input.clusters.push_back(ranked(
          "c" + std::to_string(id) + "_" + std::to_string(i),
          {build_member(id, a_start, a_end), build_member(next, b_start, b_end)}, 1.0, 1.0, 0.0));
    }
  const auto build = [&] {
    std::string text;
    EXPECT_TRUE(write_report_json(run.build(), text));
    for (std::uint32_t id = 0; id < kFiles; ++id)
      EXPECT_FALSE(run.files.has_syntax_tree(id)) << id;
    return text;
  };
  const std::string pooled = build();
  std::string inline_text;
  parallel::for_each_index(
      2,
      [&](std::size_t i) {
        if (i == 0)
          inline_text = build();
      },
      1, 2);
  EXPECT_EQ(inline_text, pooled);
  EXPECT_NE(pooled.find("\"c47_7\""), std::string::npos);
}

// Bundled scripts: a wrapper around many copies, measured by several workers at once, all asking
// for the wrapper's digest. Bundles larger than what may be measured beside the largest file go
// one after the other, on one worker. Either way the report is the one a single thread makes,
// and the trees are let go.
TEST(BuildTest, CopiesOfOneBundledFileMeasuredSideBySideGiveTheOneThreadReport) {
  // A trailing comment makes a bundle large without making its parse slow.
  for (const std::size_t padding : {std::size_t{0}, std::size_t{3} << 20}) {
    SCOPED_TRACE(padding);
    AnalysisRun run;
    run.without_files();
    constexpr std::size_t kFunctions = 240;
    std::array<std::vector<std::pair<std::uint64_t, std::uint64_t>>, 2> spans;
    for (std::uint32_t k = 0; k < 2; ++k) {
      std::string text = "(function () {\n";
      for (std::size_t i = 0; i < kFunctions; ++i) {
        // Function i has one name in both files; its body differs between them when i is odd.
        const std::string more = i % 2 == 1 && k == 1 ? ", a" : "";
        const std::string f = "  function f" + std::to_string(i) + "(a) { return g(a, 'x" +
                              std::to_string(i) + "'" + more + "); }\n";
        spans[k].emplace_back(text.size() + 2, text.size() + f.size() - 1);
        text += f;
      }
      text += "})();\n";
      if (padding != 0)
        text += "/*" + std::string(padding + k, 'x') + "*/\n";
      run.file_paths.push_back("/work/app/src/bundle" + std::to_string(k) + ".js");
      run.sources[k] = std::move(text);
      run.file_languages[k] = lang::LanguageId::JavaScript;
    }
    for (std::size_t i = 0; i < kFunctions; ++i)
      run.input.clusters.push_back(ranked("c" + std::to_string(i),
                                          {build_member(0, spans[0][i].first, spans[0][i].second),
                                           build_member(1, spans[1][i].first, spans[1][i].second)},
                                          1.0, 1.0, 0.0));
    const auto build = [&] {
      const Report report = run.build();
      std::string out;
      EXPECT_TRUE(write_report_json(report, out));
      EXPECT_FALSE(run.files.has_syntax_tree(0));
      EXPECT_FALSE(run.files.has_syntax_tree(1));
      return std::make_pair(out, report.clusters_hidden);
    };
    const auto [pooled, hidden] = build();
    EXPECT_EQ(built_on_a_worker(build), pooled);
    // One name whose bodies differ between files: every odd function, and only those.
    EXPECT_EQ(hidden, kFunctions / 2);
  }
}

// The most source bytes whose trees a build judging in `order` holds at once: each file's from
// the first cluster reading it to the last.
std::uint64_t most_bytes_held(std::span<const std::size_t> order,
                              const std::vector<std::vector<std::uint32_t>>& files_of,
                              const std::vector<std::uint64_t>& bytes) {
  std::map<std::uint32_t, std::pair<std::size_t, std::size_t>> read; // first and last position
  for (std::size_t p = 0; p < order.size(); ++p)
    for (const std::uint32_t id : files_of[order[p]])
      read.try_emplace(id, p, p).first->second.second = p;
  std::uint64_t most = 0;
  for (std::size_t p = 0; p < order.size(); ++p) {
    std::uint64_t held = 0;
    for (const auto& [id, range] : read)
      if (range.first <= p && p <= range.second)
        held += bytes[id];
    most = std::max(most, held);
  }
  return most;
}

TEST(BuildTest, TheJudgingOrderHoldsEachTreeOverAShortStretch) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> bytes;              // by file id
    std::vector<std::vector<std::uint32_t>> files; // by cluster, in the order given
    std::uint64_t most_held;                       // at most, in the order made
  };
  const std::vector<Case> cases = {
      // A large file read together with each of eight small ones, which are read in a chain
      // after it: in the order given the large file's readers come first and every small file
      // stays held until its turn in the chain.
      {"large file read all through",
       {4000, 500, 500, 500, 500, 500, 500, 500, 500},
       {{0, 1},
        {0, 2},
        {0, 3},
        {0, 4},
        {0, 5},
        {0, 6},
        {0, 7},
        {0, 8},
        {1, 2},
        {2, 3},
        {3, 4},
        {4, 5},
        {5, 6},
        {6, 7},
        {7, 8}},
       5500},
      // Two groups of files with no cluster in common, their clusters taken in turns.
      {"two groups in turns",
       {1000, 1000, 1000, 1000, 1000, 1000},
       {{0, 1}, {3, 4}, {1, 2}, {4, 5}, {0, 2}, {3, 5}},
       3000},
      // Clusters reading no file (judged without trees) among clusters that share files.
      {"clusters without files among them", {700, 800, 900}, {{0}, {}, {1, 2}, {}, {0, 1}}, 1700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileTable files;
    for (std::uint32_t id = 0; id < c.bytes.size(); ++id) {
      files.add("/work/app/f" + std::to_string(id) + ".py");
      testing::install_file(files, id, lang::LanguageId::Python,
                            std::string(static_cast<std::size_t>(c.bytes[id]), ' '));
    }
    std::vector<std::size_t> given(c.files.size());
    for (std::size_t i = 0; i < given.size(); ++i)
      given[i] = i;
    const std::vector<std::size_t> made = short_lived_tree_order(given, c.files, files);
    std::vector<std::size_t> sorted = made;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, given); // every cluster once
    EXPECT_LE(most_bytes_held(made, c.files, c.bytes), c.most_held);
    EXPECT_GT(most_bytes_held(given, c.files, c.bytes), c.most_held);
  }
}

} // namespace
} // namespace kovrix::core::report
