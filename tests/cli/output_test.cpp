/*
 * Checks the exact text and files that the command line's output layer produces: report names and
 * writes, delta JSON, the preamble, the summary and the closing lines. Tests that touch the disk
 * work inside their own ScratchDir, so no state passes from one test to another. Most summary
 * tests take sample_report(), overwrite the fields that a case is about, render with a plain
 * palette and compare the whole string or an anchored piece of it. Expected values such as 12.33%
 * and the cluster ids therefore come from that shared sample, and a change to it shows up in many
 * tests here.
 */
#include "cli/output.h"

#include "core/base/text.h"
#include "core/report/json.h"
#include "tests/support/sample_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace kovrix::cli {
namespace {

namespace fs = std::filesystem;
using core::report::Report;
using core::report::ReportCluster;
using core::report::ReportOccurrence;
using ::testing::HasSubstr;
using ::testing::Not;

// Owns one fresh directory for the length of a test. The destructor removes the whole tree, also
// when a failed ASSERT_ leaves the test body early. Keep it as a local variable: a copy would hold
// the same path, and the first of the two to be destroyed would delete the directory under the
// other.
class ScratchDir {
public:
  ScratchDir() {
    // mkdtemp overwrites the six X's in the buffer it is given, so the template must be a mutable
    // string and not a literal or a temporary's c_str().
    std::string tmpl = (fs::temp_directory_path() / "kovrix-output-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    // With an error_code, remove_all reports a filesystem error through it instead of throwing. A
    // throw would end the whole test program, because destructors are noexcept by default.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, so a comparison with non-empty text also proves that the file exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The default span of 10 bytes is for cases in which only the path matters. Size tests pass both
// ends, and the size is end minus start.
ReportOccurrence occ(std::string path, std::uint64_t start = 0, std::uint64_t end = 10) {
  return ReportOccurrence{.path = std::move(path), .start_byte = start, .end_byte = end};
}

TEST(ReportFilesTest, FilePathAppendsTheSuffixToTheLastName) {
  struct Case {
    std::string base, suffix, expected;
  };
  // The suffix is added after the last name and replaces no extension: "weekly.old" keeps its
  // ".old". A trailing slash is dropped first, so "reports/" gives "reports.json" beside the
  // directory and not a file inside it, while "." has no name to extend and gives "./.json".
  for (const auto& c :
       std::vector<Case>{{"weekly.old", "json", "weekly.old.json"},
                         {"weekly.old", "delta.json", "weekly.old.delta.json"},
                         {"reports/", "json", "reports.json"},
                         {".", "json", "./.json"},
                         {"out/run", "html", "out/run.html"},
                         {"./.kovrix/kovrix-report", "txt", "./.kovrix/kovrix-report.txt"}}) {
    SCOPED_TRACE(c.base + " " + c.suffix);
    // Paths compare element by element, so "./.json" and ".json" count as different, but a doubled
    // separator would not.
    EXPECT_EQ(report_file_path(c.base, c.suffix), fs::path(c.expected));
  }
}

TEST(ReportFilesTest, WriteCreatesParentsAndReplacesWholeFiles) {
  ScratchDir dir;
  // Neither "a" nor "b" exists yet, so the first write has to create two levels of directories.
  const fs::path target = dir.path() / "a" / "b" / "r.json";
  ASSERT_TRUE(write_report_file(target, "first version, longer").has_value());
  // The second text is shorter than the first, 6 bytes against 21. Writing over the old bytes
  // without dropping the rest would leave a tail, and the comparison below would fail.
  ASSERT_TRUE(write_report_file(target, "second").has_value());
  EXPECT_EQ(read_file(target), "second");
  // Nothing but the report is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator{}),
            1);
}

TEST(ReportFilesTest, AFileWithTheTemporaryNameIsLeftAlone) {
  ScratchDir dir;
  const fs::path target = dir.path() / "r.json";
  // Takes a name of the temporary form in advance: the target, ".tmp-", the process id and the
  // number 0. getpid() gives the matching id because write_report_file runs in this same process.
  const fs::path squatter = target.string() + ".tmp-" + std::to_string(::getpid()) + "-0";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the write under test begins.
  std::ofstream(squatter) << "keep me";
  ASSERT_TRUE(write_report_file(target, "{}").has_value());
  EXPECT_EQ(read_file(target), "{}");
  // The old content must survive, which rules out truncating this file, renaming it onto the
  // target or deleting it during cleanup.
  EXPECT_EQ(read_file(squatter), "keep me");
}

TEST(ReportFilesTest, FailedWriteLeavesNoFileAndNamesTheTarget) {
  ScratchDir dir;
  const fs::path target = dir.path() / "r.json";
  // A directory that already has the target's name cannot be replaced by a regular file, so the
  // write is bound to fail even when the user may write anywhere.
  fs::create_directory(target);
  const auto result = write_report_file(target, "{}");
  ASSERT_FALSE(result.has_value());
  // The full chain is compared: the action, the target's own path and the system's message. The
  // path must be the one the caller asked for and not a temporary name. 21 is EISDIR on Linux.
  EXPECT_EQ(result.error().chain(),
            "create report file " + target.string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(target));
  // The single entry is the directory "r.json" itself, so the failed write has left no temporary
  // file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);

  // Here the parent is a regular file, so the failure comes one step earlier, while the parent is
  // created. The message names the parent instead of the target, and the system's text after the
  // colon is left open.
  const fs::path blocked = dir.path() / "file";
  std::ofstream(blocked) << "x";
  const auto parent_error = write_report_file(blocked / "r.json", "{}");
  ASSERT_FALSE(parent_error.has_value());
  EXPECT_THAT(parent_error.error().chain(), HasSubstr("create parent " + blocked.string() + ": "));
}

TEST(ReportFilesTest, ReportsAreWrittenInOrderAndTheJsonReadsBack) {
  ScratchDir dir;
  const Report report = testing::sample_report();
  const fs::path base = dir.path() / "out" / "run";
  const auto written =
      write_reports(report, {.json = true, .text = true, .html = false}, base, dir.path(), false);
  ASSERT_TRUE(written.has_value()) << written.error().chain();
  // The returned paths follow the order of writing, JSON before text, and the unselected HTML
  // report has no entry.
  EXPECT_EQ(*written, (std::vector<fs::path>{base.string() + ".json", base.string() + ".txt"}));
  const std::string json = read_file(base.string() + ".json");
  // The file stops at the closing brace, with no newline after it.
  EXPECT_EQ(json.back(), '}');
  const auto back = core::report::read_report_json(json);
  ASSERT_TRUE(back.has_value());
  // A full round trip: a field that the writer drops or the reader ignores makes the two reports
  // unequal, as long as the sample gives it a value other than its default.
  EXPECT_EQ(*back, report);
  EXPECT_FALSE(fs::exists(base.string() + ".html"));
}

TEST(ReportFilesTest, FirstFailureStopsTheLaterReports) {
  ScratchDir dir;
  const fs::path base = dir.path() / "run";
  // Blocks the JSON report, which is written first, by putting a directory at its name. The text
  // and HTML names stay free, so their absence below can only mean that they were not tried after
  // the failure.
  fs::create_directory(base.string() + ".json");
  const auto written = write_reports(testing::sample_report(), {}, base, dir.path(), false);
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().chain(), HasSubstr("create report file"));
  EXPECT_FALSE(fs::exists(base.string() + ".txt"));
  EXPECT_FALSE(fs::exists(base.string() + ".html"));
}

TEST(ReportFilesTest, DeltaTextUsesTheReportRecordForms) {
  const Report report = testing::sample_report();
  const std::vector<std::string> removed{"00000000000000aa", "00000000000000bb"};
  // One sample supplies both lists: its first cluster is passed as added and the rest as updated.
  // That is why 3f2a9c0d11e4b7a8 is expected under "clusters_added" and 0b1c2d3e4f506172 under
  // "clusters_updated". The spans point into report, which has to outlive the call.
  const auto text = delta_json_text(0, 1, std::span(report.clusters).first(1), removed,
                                    std::span(report.clusters).subspan(1), report.metrics,
                                    report.cache_stats, "0.32.0");
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(*text, ::testing::StartsWith("{\n  \"from_generation\": 0,\n  \"to_generation\": 1,\n"
                                           "  \"clusters_added\": [\n    {\n      \"id\": "
                                           "\"3f2a9c0d11e4b7a8\",\n"));
  // The expected piece runs from the end of one list to the start of the next, so it fixes the
  // order of the keys, the commas and the indentation between them as well as the ids.
  EXPECT_THAT(*text,
              HasSubstr("\n  ],\n  \"clusters_removed\": [\n    \"00000000000000aa\",\n    "
                        "\"00000000000000bb\"\n  ],\n  \"clusters_updated\": [\n    {\n      "
                        "\"id\": \"0b1c2d3e4f506172\",\n"));
  EXPECT_THAT(*text,
              HasSubstr("\n  \"cache_stats\": {\n    \"hits\": 12,\n    \"misses\": 3\n  },\n"
                        "  \"tool_version\": \"0.32.0\"\n}"));
  EXPECT_EQ(text->back(), '}');
  // The metrics object is the report's own, re-indented one level.
  std::string report_json;
  ASSERT_TRUE(core::report::write_report_json(report, report_json, core::json::Layout::Pretty));
  const auto metrics_at = report_json.find("  \"metrics\": {");
  // Takes the first closing brace indented by two spaces after the key. Objects nested inside the
  // metrics close at a deeper indent, so they cannot end the slice early. If the key were missing,
  // substr below would throw instead of comparing an empty string.
  const auto metrics_end = report_json.find("\n  },\n", metrics_at);
  EXPECT_THAT(*text, HasSubstr(report_json.substr(metrics_at, metrics_end - metrics_at)));

  // Empty lists keep their keys and are written as "[]" on one line, so a reader of the delta
  // finds the same keys whether or not anything changed.
  const auto empty = delta_json_text(0, 1, {}, {}, {}, {}, {}, "0.32.0");
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, HasSubstr("\"clusters_added\": [],\n  \"clusters_removed\": [],\n  "
                                "\"clusters_updated\": [],\n"));

  // The byte 0xFF cannot occur in UTF-8. The hex escape ends at the dot, which is not a hex digit,
  // so the name is "b", that byte and ".rs".
  std::vector<ReportCluster> bad{testing::sample_cluster("a", "identical", "ok.rs", "b\xFF.rs")};
  const auto refused = delta_json_text(0, 1, bad, {}, {}, {}, {}, "0.32.0");
  ASSERT_FALSE(refused.has_value());
  // delta_json_text gives the bare reason. The path is added by delta_to_pretty_json, which the
  // next test covers.
  EXPECT_EQ(refused.error().chain(), "path contains invalid UTF-8 characters");
}

TEST(ReportFilesTest, DeltaFileNamesTheRefusedPathWhereverItSits) {
  const ReportCluster bad = testing::sample_cluster("a", "identical", "ok.rs", "b\xFF.rs");
  core::report::FileMetric row;
  row.path = "c\xFE.rs";
  struct Case {
    std::string name;
    core::pipeline::ReportDelta delta;
    std::string path;
  };
  // Each case puts an invalid path in one place and leaves the rest of the delta at its defaults,
  // so the refusal can only come from there. In the cluster cases the valid "ok.rs" stands first,
  // and an error that simply named the cluster's first file would fail.
  std::vector<Case> cases(3);
  cases[0].name = "added";
  cases[0].delta.clusters_added = {bad};
  cases[0].path = "b\xFF.rs";
  cases[1].name = "updated";
  cases[1].delta.clusters_updated = {bad};
  cases[1].path = "b\xFF.rs";
  cases[2].name = "per-file row";
  cases[2].delta.metrics.per_file = {row};
  cases[2].path = "c\xFE.rs";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = delta_to_pretty_json(c.delta);
    ASSERT_FALSE(refused.has_value());
    // The expected path goes through debug_quote_path too. The test fixes that the message carries
    // the quoted form, not what the quoting looks like.
    EXPECT_EQ(refused.error().chain(),
              "path contains invalid UTF-8 characters: " + core::text::debug_quote_path(c.path));
  }
}

TEST(SummaryTest, FileListTextCountsNamesAndPathsSeparately) {
  struct Case {
    std::string name;
    std::vector<ReportOccurrence> occs;
    std::string expected;
  };
  // At most three names are listed, each once, and "+n more" is the number of different paths
  // minus the names shown. a/x.rs and b/x.rs give one name for two paths, 2 - 1 = 1; five files
  // give 5 - 3 = 2. Doubled or trailing slashes do not make a new path. ".." has no file name and
  // contributes an empty one, hence the leading comma.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"same name, two dirs", {occ("a/x.rs"), occ("b/x.rs")}, "x.rs (+1 more)"},
      {"five files",
       {occ("a.rs"), occ("b.rs"), occ("c.rs"), occ("d.rs"), occ("e.rs")},
       "a.rs, b.rs, c.rs (+2 more)"},
      {"same file twice", {occ("src/a.rs"), occ("src//a.rs/")}, "a.rs"},
      {"no normal name", {occ(".."), occ("a.rs")}, ", a.rs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(occurrence_files_text(c.occs), c.expected);
  }
}

TEST(SummaryTest, KilobytesRoundUpAndAreAtLeastOne) {
  EXPECT_EQ(occurrences_kb({}), 1u);
  // A span that ends before it starts counts as 0 bytes. Subtracting 10 from 5 in unsigned
  // arithmetic would wrap to a huge number instead.
  const std::vector<ReportOccurrence> inverted{occ("a", 10, 5)};
  EXPECT_EQ(occurrences_kb(inverted), 1u);
  // 1024 + 1 = 1025 bytes, one more than a full kilobyte, so the result is 2.
  const std::vector<ReportOccurrence> some{occ("a", 0, 1024), occ("b", 0, 1)};
  EXPECT_EQ(occurrences_kb(some), 2u);
}

TEST(SummaryTest, PreambleLines) {
  const Palette plain = Palette::for_plain(true);
  PreambleInputs in{.scan_path = "src",
                    .base = "src/.kovrix/kovrix-report",
                    .log_path = fs::path("src/.kovrix/logs/kovrix-1.log")};
  EXPECT_EQ(preamble_text(plain, in), "kovrix scanning src for duplicated code...\n"
                                      "  report → src/.kovrix/kovrix-report.{json,txt,html}\n"
                                      "  log    → src/.kovrix/logs/kovrix-1.log\n");
  // The same inputs are reused with some fields changed. Without a log path the log line stays and
  // names stderr, and the technical flag adds the line of settings. min-nodes=30 is not set in
  // this test, so a changed default would show here.
  in.log_path.reset();
  in.technical = true;
  in.incremental = false;
  in.policy = EmbeddingPolicy::Auto;
  EXPECT_EQ(preamble_text(plain, in), "kovrix scanning src for duplicated code...\n"
                                      "  min-nodes=30, embeddings=auto, incremental=false\n"
                                      "  report → src/.kovrix/kovrix-report.{json,txt,html}\n"
                                      "  log    → stderr (--log-to-console)\n");
  // Escape code 36 is cyan and 0 resets it, so the colour ends right after the path.
  EXPECT_THAT(preamble_text(Palette::for_plain(false), in), HasSubstr("\x1b[36msrc\x1b[0m"));

  // The announced names are the ones written; a saved report is not "scanned".
  struct Case {
    std::string name;
    fs::path base;
    std::optional<fs::path> from_report;
    std::string first, report;
  };
  const std::vector<Case> cases = {
      {"trailing slash", "out/", std::nullopt, "kovrix scanning src for duplicated code...",
       "  report → out.{json,txt,html}"},
      {"dot", ".", std::nullopt, "kovrix scanning src for duplicated code...",
       "  report → ./.{json,txt,html}"},
      {"from report", "o/r", fs::path("saved.json"),
       "kovrix re-rendering the saved report saved.json (no analysis)...",
       "  report → o/r.{json,txt,html}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreambleInputs other{
        .scan_path = "src", .base = c.base, .log_path = std::nullopt, .from_report = c.from_report};
    const std::string text = preamble_text(plain, other);
    EXPECT_THAT(text, ::testing::StartsWith(c.first + "\n"));
    // The newlines on both sides make this a match of the whole line, so extra text before or
    // after the names would fail.
    EXPECT_THAT(text, HasSubstr("\n" + c.report + "\n"));
  }
}

TEST(SummaryTest, PlainSummaryOfTheSampleReport) {
  // The whole text is compared here, which also fixes the order of the lines and the blank ones
  // between blocks. A new summary line has to be added here and may also break tests that match
  // across two neighbouring lines, such as the threshold test below.
  const std::string text = summary_text(Palette::for_plain(true), testing::sample_report(), false);
  EXPECT_EQ(text,
            "\n"
            "Found 2 groups of duplicated code across 14 file(s) (~1 KB total)\n"
            "  (1 more groups hidden by your .kovrix.toml config)\n"
            "  (2 more groups hidden by built-in rules)\n"
            "  ✔ duplication 12.33% is within the 15.00% threshold (max_duplication_percent in "
            ".kovrix.toml)\n"
            "  skipped 12 unchanged file(s) using the cache\n"
            "  meaning-based detection enabled (catches code that does the same thing "
            "different ways)\n"
            "  1 × Identical code [Type-1/2]  ·  1 × Nearly identical code [Type-3]\n"
            "  1 × data table\n"
            "  Worst offender: a block copy-pasted 2 times in a.rs, b.rs (~1 KB total)\n"
            "\n"
            "Worst 2 groups  (● green = identical · yellow = nearly identical · red = loosely "
            "similar · cyan = same behavior [AI])\n"
            "  #1  ● Identical code [Type-1/2] — 2× copies in a.rs, b.rs\n"
            "       ↳ Safe to extract — every copy is the same.\n"
            "  #2  ● Nearly identical code [Type-3] — 3× copies in x.py, y.py\n"
            "       ↳ Review the locations — small differences may matter.\n"
            "\n"
            "Next: open the .html report in a browser to see the actual duplicated code, side "
            "by side.\n");
}

TEST(SummaryTest, HiddenGroupsAreBlamedOnWhatHidThem) {
  struct Case {
    std::uint64_t hidden;
    std::uint64_t by_config;
    std::vector<std::string> lines;
  };
  // by_config is a part of hidden, not an addition to it: with 7 hidden and 2 by config, 7 - 2 = 5
  // are left for the built-in rules. A share of zero prints no line. The last case joins both
  // lines in one string, so their order and adjacency are checked too.
  const std::vector<Case> cases{
      {0, 0, {}},
      {623, 0, {"  (623 more groups hidden by built-in rules)\n"}},
      {5, 5, {"  (5 more groups hidden by your .kovrix.toml config)\n"}},
      {7,
       2,
       {"  (2 more groups hidden by your .kovrix.toml config)\n"
        "  (5 more groups hidden by built-in rules)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hidden);
    Report report = testing::sample_report();
    report.clusters_hidden = c.hidden;
    report.clusters_hidden_by_config = c.by_config;
    report.metrics.threshold = {}; // the gate line would name the file for its own reason
    const std::string text = summary_text(Palette::for_plain(true), report, false);
    for (const std::string& line : c.lines)
      EXPECT_THAT(text, HasSubstr(line));
    if (c.by_config == 0) {
      EXPECT_THAT(text, Not(HasSubstr(".kovrix.toml")));
    }
    // Equal counts leave nothing for the built-in rules, as in 5 - 5 = 0.
    if (c.hidden == c.by_config) {
      EXPECT_THAT(text, Not(HasSubstr("built-in")));
    }
  }
}

TEST(SummaryTest, TotalSizeSumsTheOccurrencesOfEveryGroup) {
  // Each group's spans in bytes; the total is rounded up once, over all of them.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> groups;
    std::string total;
  };
  // First case: 4 × 600 = 2400 bytes, which rounds up to 3 KB, while rounding each group would
  // give 2 + 2 = 4. Second: 1024 + 0 + 1024 + 1 = 2049 bytes, again 3 KB. Third: the sum stays at
  // 2^64 - 1 instead of wrapping to 0, and dividing by 1024 and rounding up gives 2^54 =
  // 18014398509481984, so the rounding must not overflow either.
  const std::vector<Case> cases{
      {"rounded once over all groups",
       {{{0, 600}, {0, 600}}, {{0, 600}, {0, 600}}},
       "(~3 KB total)"},
      {"an inverted span counts nothing",
       {{{0, 1024}, {9, 3}}, {{0, 1024}, {0, 1}}},
       "(~3 KB total)"},
      {"saturates across groups",
       {{{0, kMax}, {0, 1}}, {{0, kMax}, {0, 1}}},
       "(~18014398509481984 KB total)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report report = testing::sample_report();
    // The resize below may only shrink the list. Growing it would add default clusters without the
    // sample's other fields.
    ASSERT_GE(report.clusters.size(), c.groups.size());
    report.clusters.resize(c.groups.size());
    for (std::size_t g = 0; g < c.groups.size(); ++g) {
      report.clusters[g].occurrences.clear();
      for (const auto& [start, end] : c.groups[g])
        report.clusters[g].occurrences.push_back(occ("a.rs", start, end));
    }
    const std::string text = summary_text(Palette::for_plain(true), report, false);
    // The "file(s) " in front ties the match to the headline, since the worst offender line ends
    // in a KB total as well.
    EXPECT_THAT(text, HasSubstr("file(s) " + c.total + "\n"));
  }
}

TEST(SummaryTest, TechnicalRowsShowIdsSignalsAndCacheMisses) {
  Report report = testing::sample_report();
  // With no hits the technical text still prints the counts, while the ordinary text drops its
  // "skipped" line altogether, as the last check shows.
  report.cache_stats = {.hits = 0, .misses = 4};
  const std::string text = summary_text(Palette::for_plain(true), report, true);
  EXPECT_THAT(text, HasSubstr("  cache: 0 hit / 4 miss\n"));
  EXPECT_THAT(text, HasSubstr("  embeddings: ollama/nomic-embed-text@0a109f422b47 (768-d, "
                              "indexed 38/40, failures 1)\n"));
  EXPECT_THAT(text, HasSubstr("  columns: rank, signal, id, copies, AST nodes, weight, "
                              "(s=structural j=token e=embedding), files\n"));
  // The row shows the first eight characters of the cluster's id, 3f2a9c0d out of
  // 3f2a9c0d11e4b7a8.
  EXPECT_THAT(text, HasSubstr("  #1  ● Identical code [Type-1/2]  [3f2a9c0d] 2× copies · 57 AST "
                              "nodes · weight 48.5  (s=1.00 j=0.98 e=0.00)  a.rs, b.rs\n"));
  EXPECT_THAT(summary_text(Palette::for_plain(true), report, false), Not(HasSubstr("skipped")));
}

TEST(SummaryTest, EmptyReportEndsWithTheAllClearLine) {
  // Without occurrences the total still reads 1 KB, the minimum that occurrences_kb gives for an
  // empty list. The exact comparison also shows that there is no ranking and no "Next:" line.
  Report report;
  report.files_analysed = 3;
  EXPECT_EQ(summary_text(Palette::for_plain(true), report, false),
            "\nFound 0 groups of duplicated code across 3 file(s) (~1 KB total)\n"
            "  ✔ no duplication detected — your codebase is clean.\n");
}

TEST(SummaryTest, OnlyTenRowsAreRanked) {
  // 10 fills the ranking exactly and 12 exceeds it, so both sides of the limit are tried.
  for (std::size_t count : {10u, 12u}) {
    SCOPED_TRACE(count);
    Report report;
    for (std::size_t i = 0; i < count; ++i)
      report.clusters.push_back(
          testing::sample_cluster("c" + std::to_string(i), "loosely_similar", "a.rs", "b.rs"));
    const std::string text = summary_text(Palette::for_plain(true), report, false);
    EXPECT_THAT(text, HasSubstr("Worst 10 groups"));
    // Two-digit ranks have one space before the bullet where "#1" has two, which keeps the bullets
    // in one column.
    EXPECT_THAT(text, HasSubstr("  #10 ● Loosely similar"));
    EXPECT_THAT(text, Not(HasSubstr("#11")));
    // The line must appear for 12 clusters, where 12 - 10 = 2 are left over, and be absent for 10.
    // Comparing the two booleans checks both directions.
    EXPECT_EQ(text.find("... 2 more in the full report") != std::string::npos, count == 12);
  }
}

TEST(SummaryTest, ColourOnlyWhenThePaletteHasIt) {
  Report report = testing::sample_report();
  report.clusters = {testing::sample_cluster("a", "structural_only", "a.rs", "b.rs")};
  const Palette colour = Palette::for_plain(false);
  const std::string coloured = summary_text(colour, report, false);
  // Escape code 2 is dim. It is used for this kind of cluster both in the line of counts and on
  // the bullet of its row.
  EXPECT_THAT(coloured, HasSubstr("\x1b[2m1 × Same shape, different content [structural-only]"));
  EXPECT_THAT(coloured, HasSubstr("\x1b[2m●\x1b[0m"));
  // A plain palette must leave no escape byte anywhere, and the technical layout prints rows of
  // its own, so both layouts are searched.
  for (bool technical : {false, true})
    EXPECT_THAT(summary_text(Palette::for_plain(true), report, technical), Not(HasSubstr("\x1b")));
}

TEST(SummaryTest, TheThresholdLineShowsTheDuplicationAgainstItAndWhereItWasSet) {
  using core::report::ThresholdSource;
  struct Case {
    std::string name;
    double duplication;
    core::report::ThresholdSummary gate;
    fs::path config_file;
    std::string line; // empty: no threshold line
  };
  // A duplication equal to the threshold is within it. Two decimals are the norm, but 5.0004
  // against 5.0 would then read "5.00% is above the 5.00%", and three decimals would still look
  // equal, so both numbers get four. A threshold from the configuration names its file, or plain
  // ".kovrix.toml" when no path is given.
  const std::vector<Case> cases = {
      {"none", 18.4, {.percent = 0.0, .breached = false, .source = ThresholdSource::None}, "", ""},
      {"option breached",
       18.4,
       {.percent = 5.0, .breached = true, .source = ThresholdSource::Cli},
       "",
       "  ✘ duplication 18.40% is above the 5.00% threshold (--fail-over)\n"},
      {"file under",
       3.0,
       {.percent = 5.0, .breached = false, .source = ThresholdSource::Config},
       "src/.kovrix.toml",
       "  ✔ duplication 3.00% is within the 5.00% threshold (max_duplication_percent in "
       "src/.kovrix.toml)\n"},
      {"equal is within",
       5.0,
       {.percent = 5.0, .breached = false, .source = ThresholdSource::Cli},
       "",
       "  ✔ duplication 5.00% is within the 5.00% threshold (--fail-over)\n"},
      {"a breach by less than the shown digits shows more",
       5.0004,
       {.percent = 5.0, .breached = true, .source = ThresholdSource::Cli},
       "",
       "  ✘ duplication 5.0004% is above the 5.0000% threshold (--fail-over)\n"},
      {"no file named",
       9.0,
       {.percent = 1.0, .breached = true, .source = ThresholdSource::Config},
       "",
       "  ✘ duplication 9.00% is above the 1.00% threshold (max_duplication_percent in "
       ".kovrix.toml)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case also runs with no clusters, because the threshold line has to appear even when
    // there is no group to list.
    for (const bool empty : {false, true}) {
      Report report = testing::sample_report();
      if (empty)
        report.clusters.clear();
      report.metrics.duplication_percent = c.duplication;
      report.metrics.threshold = c.gate;
      const std::string text = summary_text(Palette::for_plain(true), report, false,
                                            SummaryContext{.config_file = c.config_file});
      if (c.line.empty()) {
        EXPECT_THAT(text, Not(HasSubstr("threshold")));
        continue;
      }
      // Right below the totals, and only once.
      EXPECT_THAT(text, HasSubstr("built-in rules)\n" + c.line + "  skipped"));
      // The line uses the word once, so equal first and last positions mean that it was not
      // printed twice.
      EXPECT_EQ(text.find("threshold"), text.rfind("threshold"));
    }
  }
  // In colour a breach is red (31) from the mark to the end of the line, while a pass colours only
  // the mark green (32).
  Report report = testing::sample_report();
  report.metrics.threshold = {.percent = 1.0, .breached = true, .source = ThresholdSource::Cli};
  EXPECT_THAT(summary_text(Palette::for_plain(false), report, false),
              HasSubstr("  \x1b[31m✘ duplication 12.33% is above the 1.00% threshold "
                        "(--fail-over)\x1b[0m\n"));
  report.metrics.threshold.breached = false;
  report.metrics.threshold.percent = 20.0;
  EXPECT_THAT(summary_text(Palette::for_plain(false), report, false),
              HasSubstr("  \x1b[32m✔\x1b[0m duplication 12.33% is within"));
}

TEST(SummaryTest, TheNextLinePointsAtTheHtmlReportOnlyWhenItWasWritten) {
  const Report report = testing::sample_report();
  const std::string with = summary_text(Palette::for_plain(true), report, false);
  const std::string without =
      summary_text(Palette::for_plain(true), report, false, SummaryContext{.html_written = false});
  EXPECT_TRUE(with.ends_with("small differences may matter.\n\nNext: open the .html report in "
                             "a browser to see the actual duplicated code, side by side.\n"));
  EXPECT_TRUE(without.ends_with("small differences may matter.\n"));
  // One text is a prefix of the other, so the flag affects the ending alone, the blank line and
  // the "Next:" line, and nothing further up.
  EXPECT_EQ(with.substr(0, without.size()), without);
}

TEST(SummaryTest, PreambleNamesOnlyTheSelectedReports) {
  struct Case {
    OutputSelection outputs;
    std::string line;
  };
  // Two or more formats are put in braces, in the order json, txt, html whatever is left out. A
  // single format is written as a plain file name.
  const std::vector<Case> cases = {
      {{.json = true, .text = true, .html = true}, "  report → o/r.{json,txt,html}\n"},
      {{.json = true, .text = true, .html = false}, "  report → o/r.{json,txt}\n"},
      {{.json = false, .text = true, .html = true}, "  report → o/r.{txt,html}\n"},
      {{.json = true, .text = false, .html = false}, "  report → o/r.json\n"},
      {{.json = false, .text = false, .html = true}, "  report → o/r.html\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const PreambleInputs in{
        .scan_path = "src", .base = "o/r", .log_path = std::nullopt, .outputs = c.outputs};
    EXPECT_THAT(preamble_text(Palette::for_plain(true), in), HasSubstr("\n" + c.line));
  }
  // With a single format the trailing slash must still be dropped, giving "out.txt" and not
  // "out/.txt".
  const PreambleInputs slash{.scan_path = "src",
                             .base = "out/",
                             .log_path = std::nullopt,
                             .outputs = {.json = false, .text = true, .html = false}};
  EXPECT_THAT(preamble_text(Palette::for_plain(true), slash), HasSubstr("\n  report → out.txt\n"));
}

TEST(SummaryTest, ClosingLinesAndFailureBlock) {
  const Palette plain = Palette::for_plain(true);
  const std::vector<fs::path> written{"o/r.json", "o/r.html"};
  EXPECT_EQ(done_text(plain, written, fs::path("o/logs/kovrix-5.log")),
            "\n✔ done\n    report o/r.json\n    report o/r.html\n    log    o/logs/kovrix-5.log\n");
  // Without a log file the log line is left out, unlike in the preamble, which then names stderr.
  EXPECT_EQ(done_text(plain, written, std::nullopt),
            "\n✔ done\n    report o/r.json\n    report o/r.html\n");
  // A breached threshold fails the run although every report was written.
  EXPECT_EQ(done_text(plain, written, fs::path("o/logs/kovrix-5.log"), /*breached=*/true),
            "\n✘ failed: duplication above the threshold (exit status 3)\n    report o/r.json\n"
            "    report o/r.html\n    log    o/logs/kovrix-5.log\n");
  EXPECT_THAT(done_text(Palette::for_plain(false), written, std::nullopt, true),
              ::testing::StartsWith("\n\x1b[31m✘\x1b[0m \x1b[1mfailed\x1b[0m: "));
  // context() wraps "boom" in an outer message, and the failure block prints only that outer one.
  // The cause does not appear in the text.
  const Error error = Error::from("boom").context("analysis pipeline failed");
  EXPECT_EQ(failure_text(plain, error, fs::path("l.log")),
            "\n✘ failed: analysis pipeline failed\n    log l.log\n");
  EXPECT_EQ(failure_text(plain, error, std::nullopt), "\n✘ failed: analysis pipeline failed\n");
}

} // namespace
} // namespace kovrix::cli
