// End-to-end runs of the built `kovrix` binary on small trees in a temporary directory: exit
// status, stdout, stderr and the files left behind.
#include "core/report/json.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"
#include "tests/support/sample_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::ProcessRun;
using testing::read_bytes;
using testing::run_kovrix;

// Lists one level, hidden names such as `.kovrix` included. A directory that does not exist gives
// an empty list through `ec` instead of an exception, so callers that need an entry have to check
// the size before they index.
std::vector<fs::path> files_under(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    out.push_back(e.path());
  return out;
}

// A saved report whose threshold is the one a run without options decides, so a re-rendered
// copy is byte-identical.
std::string saved_report_json(double duplication_percent = 12.5) {
  core::report::Report report = testing::sample_report();
  report.metrics.threshold = {};
  // The default 12.5 is the figure the threshold test compares its limits with, and it appears in
  // the console lines expected there as "12.50%".
  report.metrics.duplication_percent = duplication_percent;
  std::string json;
  // A fatal ASSERT cannot be used in a function that returns a value, so a failed write is
  // recorded here and the caller goes on with whatever `json` holds.
  EXPECT_TRUE(core::report::write_report_json(report, json, core::json::Layout::Pretty));
  return json;
}

TEST(CliEndToEndTest, HelpAndParserErrors) {
  testing::FixtureTree tree;
  const ProcessRun help = run_kovrix(tree.root(), {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage: kovrix [OPTIONS] [PATH]"));
  EXPECT_THAT(help.out, HasSubstr("--rerun-add <SRC=DST>..."));
  EXPECT_EQ(help.err, "");

  // The values sit at the edges of what the parser takes: 150 is more than a whole in percent,
  // "nan" parses as a number but is no usable limit, and 4294967296 is 2^32, one past the largest
  // unsigned 32-bit value. The last two rows are a second path and an unknown option.
  const std::vector<std::vector<std::string>> errors = {
      {"--fail-over", "150"},
      {"--fail-over", "nan"},
      {"--min-nodes", "4294967296"},
      {"a", "b"},
      {"--bogus"},
  };
  for (const auto& args : errors) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessRun run = run_kovrix(tree.root(), args);
    // Status 2 with an empty stdout separates a parser error from help, which goes to stdout with
    // status 0.
    EXPECT_EQ(run.status, 2);
    EXPECT_THAT(run.err, StartsWith("error: "));
    EXPECT_EQ(run.out, "");
  }
  // The tree is shared by the help run and the failing ones, so a single look at the end covers
  // them together.
  EXPECT_TRUE(files_under(tree.root()).empty()) << "a parser error touches nothing";
}

TEST(CliEndToEndTest, StartUpGuardsAndSettings) {
  testing::FixtureTree tree;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Two pairs of rows fix finer points. "rescan" is refused as a name, while "./rescan" passes
  // that guard and fails as a path that does not exist. "missing" with the three forms suppressed
  // gives status 1, not 2, so the path is checked before the report forms.
  const std::vector<Case> cases = {
      {{"rescan"},
       1,
       "kovrix: \"rescan\" is an MCP tool name / UI label, not a CLI subcommand or directory. To "
       "scan the current workspace run `kovrix .` (or `kovrix <path>`); the MCP tool form is "
       "exposed via the kovrix-mcp server, not the CLI.\n"},
      {{"./rescan"},
       1,
       "kovrix: scan path ./rescan does not exist. Pass a real directory (or no argument to scan "
       "the current working directory).\n"},
      {{"--nojson", "--notext", "--nohtml"},
       2,
       "kovrix: at least one of --nojson/--notext/--nohtml must remain enabled\n"},
      {{"missing", "--nojson", "--notext", "--nohtml"},
       1,
       "kovrix: scan path missing does not exist. Pass a real directory (or no argument to scan "
       "the current working directory).\n"},
      {{"--embeddings", "Auto"},
       1,
       "kovrix: invalid --embeddings value \"Auto\": expected one of auto/required/off, got "
       "\"Auto\"\n"},
      {{"--log-level", "loud"},
       1,
       "kovrix: invalid --log-level \"loud\": error parsing level: expected one of \"error\", "
       "\"warn\", \"info\", \"debug\", \"trace\", or a number 1-5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessRun run = run_kovrix(tree.root(), c.args);
    EXPECT_EQ(run.status, c.status);
    // The whole of stderr is compared, so a guard that let the opening banner through before its
    // message would fail here.
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_TRUE(files_under(tree.root()).empty()) << "no log or report before the guards pass";
}

TEST(CliEndToEndTest, FromReportReproducesTheSavedJson) {
  testing::FixtureTree tree;
  const std::string saved = saved_report_json();
  tree.write("r.json", saved);
  // `--output` takes a stem: "o/r" becomes "o/r.json", and the log goes to "o/logs". The directory
  // "o" does not exist yet, so the run has to create it.
  const ProcessRun run = run_kovrix(tree.root(), {"--from-report", "r.json", "--notext", "--nohtml",
                                                  "--output", "o/r", "--no-color"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(read_bytes(tree / "o/r.json"), saved);
  EXPECT_FALSE(fs::exists(tree / "o/r.txt"));
  EXPECT_FALSE(fs::exists(tree / "o/r.html"));
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, Not(HasSubstr("\x1b")));
  // The match stops at "kovrix-" because the rest of the log's file name is not fixed. Being
  // anchored at the start, it also shows that nothing is printed before this banner.
  EXPECT_THAT(run.err, StartsWith("kovrix re-rendering the saved report r.json (no analysis)...\n"
                                  "  report → o/r.json\n"
                                  "  log    → o/logs/kovrix-"));
  EXPECT_THAT(run.err, HasSubstr("Found 2 groups of duplicated code across 14 file(s)"));
  EXPECT_THAT(run.err, HasSubstr("\n✔ done\n    report o/r.json\n    log    o/logs/kovrix-"));

  const auto logs = files_under(tree / "o/logs");
  // Fatal, because `logs[0]` is used right below.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0].filename().string(), StartsWith("kovrix-"));
  const std::string log = read_bytes(logs[0]);
  // `text` and `html` mirror the two suppressed forms; the other fields are what a run without
  // further options logs.
  EXPECT_THAT(log, HasSubstr(" INFO kovrix invoked path=. min_nodes=30 json=true text=false "
                             "html=false embeddings=\"off\" incremental=true\n"));
  // The size can be taken from `saved` because the written file was found equal to it above.
  EXPECT_THAT(log, HasSubstr(" INFO wrote report file path=o/r.json bytes=" +
                             std::to_string(saved.size()) + "\n"));
  EXPECT_THAT(log, Not(HasSubstr("\x1b")));
}

TEST(CliEndToEndTest, ThresholdGatesTheExitStatusAfterEverythingIsWritten) {
  testing::FixtureTree tree;
  tree.write("r.json", saved_report_json(12.5));
  // Both closings list the same reports: a breach changes the verdict and the exit status, not
  // what is written.
  constexpr std::string_view kDone = "\n✔ done\n    report o/r.json\n    report o/r.txt\n";
  constexpr std::string_view kFailed = "\n✘ failed: duplication above the threshold (exit status "
                                       "3)\n    report o/r.json\n    report o/r.txt\n";
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::optional<std::string> config;
    int status;
    std::string source;
    std::string gate; // the summary's threshold line; empty: none
    std::string_view closing;
  };
  // The measured value is 12.5, and a breach means strictly above. A limit of 12.5 therefore
  // passes, while 12.499 fails. That row also fixes the number of decimals: with two, both figures
  // would read "12.50%" and the line would contradict itself, so three are shown. In
  // "no-fail-over" the config's limit of 1 would fail the run, but the option clears it and the
  // source becomes "none".
  const std::vector<Case> cases = {
      {"option breached",
       {"--fail-over", "0.1"},
       std::nullopt,
       3,
       "cli",
       "  ✘ duplication 12.50% is above the 0.10% threshold (--fail-over)\n",
       kFailed},
      {"option equal",
       {"--fail-over", "12.5"},
       std::nullopt,
       0,
       "cli",
       "  ✔ duplication 12.50% is within the 12.50% threshold (--fail-over)\n",
       kDone},
      {"option just below",
       {"--fail-over", "12.499"},
       std::nullopt,
       3,
       "cli",
       "  ✘ duplication 12.500% is above the 12.499% threshold (--fail-over)\n",
       kFailed},
      {"config breached",
       {},
       "[threshold]\nmax_duplication_percent = 1\n",
       3,
       "config",
       "  ✘ duplication 12.50% is above the 1.00% threshold (max_duplication_percent in "
       ".kovrix.toml)\n",
       kFailed},
      {"config under",
       {},
       "[threshold]\nmax_duplication_percent = 50\n",
       0,
       "config",
       "  ✔ duplication 12.50% is within the 50.00% threshold (max_duplication_percent in "
       ".kovrix.toml)\n",
       kDone},
      {"no-fail-over",
       {"--no-fail-over"},
       "[threshold]\nmax_duplication_percent = 1\n",
       0,
       "none",
       "",
       kDone},
      {"nothing", {}, std::nullopt, 0, "none", "", kDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one tree, so a config left by the case before has to go. Removing a file
    // that does not exist is no error, which the first cases rely on.
    if (c.config)
      tree.write(".kovrix.toml", *c.config);
    else
      fs::remove(tree / ".kovrix.toml");
    // `--no-color` is not needed for the plain strings to match, since stderr is captured in a
    // file.
    std::vector<std::string> args{"--from-report", "r.json", "--output", "o/r", "--nohtml"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessRun run = run_kovrix(tree.root(), args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.closing));
    // Without a limit the word must not appear at all, which also rules out the failure verdict,
    // as that line contains it.
    if (c.gate.empty()) {
      EXPECT_THAT(run.err, Not(HasSubstr("threshold")));
    } else {
      // Right below the totals, once.
      EXPECT_THAT(run.err, HasSubstr("built-in rules)\n" + c.gate + "  skipped"));
      // Equal first and last positions mean one occurrence. The check above has to come with it:
      // for a missing line both searches give npos and would be equal too.
      EXPECT_EQ(run.err.find(c.gate), run.err.rfind(c.gate));
    }
    // Also checked for the cases with status 3, so the JSON must have been written in spite of the
    // breach.
    EXPECT_THAT(read_bytes(tree / "o/r.json"), HasSubstr("\"source\": \"" + c.source + "\""));
  }
  // A threshold from a file named on the command line names that file.
  tree.write("ci/gate.toml", "[threshold]\nmax_duplication_percent = 2.5\n");
  // The last case in the table has no config and so removed `.kovrix.toml`; the limit of 2.5 can
  // come from the named file alone.
  const ProcessRun named = run_kovrix(tree.root(), {"--from-report", "r.json", "--output", "o/r",
                                                    "--config", "ci/gate.toml", "--no-color"});
  EXPECT_EQ(named.status, 3);
  EXPECT_THAT(named.err, HasSubstr("  ✘ duplication 12.50% is above the 2.50% threshold "
                                   "(max_duplication_percent in ci/gate.toml)\n"));
  // In colour the breach is red and no green tick is left.
  const ProcessRun coloured =
      run_kovrix(tree.root(), {"--from-report", "r.json", "--output", "o/r", "--fail-over", "1"},
                 {{"KOVRIX_FORCE_COLOR", "1"}});
  EXPECT_EQ(coloured.status, 3);
  EXPECT_THAT(coloured.err, HasSubstr("  \x1b[31m✘ duplication 12.50% is above"));
  // The escapes are spelled out because they stand between the mark and the word: 31 is red, 1 is
  // bold and 0 resets. A search for the plain "✘ failed" would not match here.
  EXPECT_THAT(coloured.err, HasSubstr("\x1b[31m✘\x1b[0m \x1b[1mfailed\x1b[0m: duplication above"));
  EXPECT_THAT(coloured.err, Not(HasSubstr("✔")));
}

// Only the reports this run writes are named, and the HTML report is pointed at only when it was
// written: an older file of a suppressed form stays as it was and is not announced.
TEST(CliEndToEndTest, TheConsoleNamesOnlyTheReportsItWrote) {
  testing::FixtureTree tree;
  tree.write("r.json", saved_report_json());
  struct Case {
    std::vector<std::string> suppress;
    std::string announced;
    std::vector<std::string> written;
    bool next;
  };
  // A single form is named without braces. `next` is true in exactly the rows that write HTML,
  // since the hint points at that report.
  const std::vector<Case> cases = {
      {{}, "o/r.{json,txt,html}", {"json", "txt", "html"}, true},
      {{"--nohtml"}, "o/r.{json,txt}", {"json", "txt"}, false},
      {{"--notext"}, "o/r.{json,html}", {"json", "html"}, true},
      {{"--nojson", "--nohtml"}, "o/r.txt", {"txt"}, false},
      {{"--nojson", "--notext"}, "o/r.html", {"html"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    // Refilled for each case, so that a file still reading "older" after the run was left alone by
    // this run and not by an earlier one.
    for (const char* ext : {"json", "txt", "html"})
      tree.write(std::string("o/r.") + ext, "older");
    std::vector<std::string> args{"--from-report", "r.json", "--output", "o/r", "--no-color"};
    args.insert(args.end(), c.suppress.begin(), c.suppress.end());
    const ProcessRun run = run_kovrix(tree.root(), args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("\n  report → " + c.announced + "\n  log    → "));
    // The expected text is built as one piece, from the verdict to the log line, so an extra
    // report line between them would break the match.
    std::string closing = "\n✔ done\n";
    for (const auto& ext : c.written)
      closing += "    report o/r." + ext + "\n";
    EXPECT_THAT(run.err, HasSubstr(closing + "    log    o/logs/"));
    EXPECT_EQ(run.err.find("Next:") != std::string::npos, c.next);
    if (!c.next) {
      // The summary ends with its last ranked group, then the closing lines.
      EXPECT_THAT(run.err, HasSubstr("small differences may matter.\n\n✔ done\n"));
    }
    for (const char* ext : {"json", "txt", "html"}) {
      // The list holds strings and `ext` is a C string, so the search compares contents, not
      // pointers. The check below works both ways: a written form must have changed, and a
      // suppressed one must not.
      const bool fresh = std::find(c.written.begin(), c.written.end(), ext) != c.written.end();
      EXPECT_EQ(read_bytes(tree / (std::string("o/r.") + ext)) == "older", !fresh) << ext;
    }
  }
}

TEST(CliEndToEndTest, FailuresPrintTheRightBlocks) {
  testing::FixtureTree tree;
  // The saved report is complete and valid up to the added " x", so the parser fails on what
  // follows the document and not on its content.
  tree.write("bad.json", saved_report_json() + " x");
  tree.write("good.json", saved_report_json());

  // A failed run: the failure block with the outermost message, then the whole chain.
  const ProcessRun bad = run_kovrix(tree.root(), {"--from-report", "bad.json", "--no-color"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("\n✘ failed: parse report bad.json\n    log ./.kovrix/logs/"));
  // The block above gives the outermost message; this later line repeats it with its cause, the
  // trailing characters.
  EXPECT_THAT(bad.err, HasSubstr("\nkovrix: parse report bad.json: trailing characters at line"));
  // The log directory under `.kovrix` is in use by then, so the test looks for the report file and
  // not for the directory.
  EXPECT_FALSE(fs::exists(tree / ".kovrix/kovrix-report.json"));

  const ProcessRun missing = run_kovrix(tree.root(), {"--from-report", "none.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err,
              HasSubstr("kovrix: read report none.json: No such file or directory (os error 2)\n"));

  // A failed report write prints only the error line, even when the threshold is breached.
  fs::create_directories(tree / "o/r.json");
  // The directory created at "o/r.json" makes opening the report for writing fail. The limit of 0
  // would be breached by 12.5 percent and give status 3, so status 1 below shows that the write
  // error takes precedence.
  const ProcessRun write = run_kovrix(
      tree.root(), {"--from-report", "good.json", "--output", "o/r", "--fail-over", "0"});
  EXPECT_EQ(write.status, 1);
  EXPECT_THAT(write.err, HasSubstr("kovrix: create report file o/r.json: Is a directory (os "
                                   "error 21)\n"));
  EXPECT_THAT(write.err, Not(HasSubstr("failed:")));
  EXPECT_THAT(write.err, Not(HasSubstr("done")));
  // The text report had nothing in its way, so its absence shows that the run stops at the failed
  // JSON.
  EXPECT_FALSE(fs::exists(tree / "o/r.txt"));

  // A log directory that cannot be created stops the run before anything else.
  tree.write("blocked/logs", "a file");
  // A regular file stands at "blocked/logs", where the log directory for this output stem would
  // go.
  const ProcessRun logs =
      run_kovrix(tree.root(), {"--from-report", "good.json", "--output", "blocked/r"});
  EXPECT_EQ(logs.status, 1);
  // Anchored at the start: the error comes in place of the opening banner, not after it.
  EXPECT_THAT(logs.err, StartsWith("kovrix: create log directory blocked/logs: "));
  EXPECT_FALSE(fs::exists(tree / "blocked/r.json"));
}

TEST(CliEndToEndTest, ColourAndLogDestination) {
  testing::FixtureTree tree;
  tree.write("r.json", saved_report_json());
  const std::vector<std::string> args{"--from-report", "r.json", "--output", "o/r"};

  // Colour has to be forced because stderr is a file in these runs and would otherwise be plain.
  const ProcessRun forced = run_kovrix(tree.root(), args, {{"KOVRIX_FORCE_COLOR", "1"}});
  EXPECT_EQ(forced.status, 0);
  EXPECT_THAT(forced.err, HasSubstr("\x1b[1mkovrix\x1b[0m re-rendering"));

  const ProcessRun both =
      run_kovrix(tree.root(), args, {{"KOVRIX_FORCE_COLOR", "1"}, {"NO_COLOR", ""}});
  // NO_COLOR wins over the forcing variable, and being set is enough: its value here is empty.
  EXPECT_THAT(both.err, Not(HasSubstr("\x1b")));

  const ProcessRun piped = run_kovrix(tree.root(), args);
  EXPECT_THAT(piped.err, Not(HasSubstr("\x1b"))) << "stderr is a file here";

  // On the console, log lines keep colour under an empty NO_COLOR.
  std::vector<std::string> console = args;
  console.push_back("--log-to-console");
  const ProcessRun logged = run_kovrix(tree.root(), console, {{"NO_COLOR", ""}});
  EXPECT_EQ(logged.status, 0);
  EXPECT_THAT(logged.err, HasSubstr("  log    → stderr (--log-to-console)\n"));
  EXPECT_THAT(logged.err, HasSubstr("kovrix invoked"));
  EXPECT_THAT(logged.err, HasSubstr("\x1b["));
  // This block matches as plain text, so the escapes found just above belong to the log lines and
  // not to the run's own messages.
  EXPECT_THAT(logged.err, HasSubstr("✔ done\n    report o/r.json\n    report o/r.txt\n    report "
                                    "o/r.html\n"));

  // The filter variable overrides --log-level.
  const ProcessRun quiet = run_kovrix(tree.root(), console, {{"KOVRIX_LOG", "error"}});
  EXPECT_THAT(quiet.err, Not(HasSubstr("kovrix invoked")));
  std::vector<std::string> error_level = console;
  error_level.insert(error_level.end(), {"--log-level", "error"});
  // The opposite direction from the run before. There the variable silenced the default level;
  // here it raises the output above `--log-level error`. Together they show a real override, not a
  // rule by which the stricter of the two wins.
  const ProcessRun loud = run_kovrix(tree.root(), error_level, {{"KOVRIX_LOG", "info"}});
  EXPECT_THAT(loud.err, HasSubstr("kovrix invoked"));
}

// A tree holding `src/` with one function copied between a.rs and b.rs, and an unrelated file.
void copy_fixture(const testing::FixtureTree& tree) {
  // A recursive copy into an existing directory brings in the contents of "one_copy", not a
  // directory of that name, so `src` lands directly below the tree's root.
  fs::copy(fs::path(KOVRIX_FIXTURES_DIR) / "cli/one_copy", tree.root(),
           fs::copy_options::recursive);
}

TEST(CliEndToEndTest, AnalysisWritesReportsLogAndSummary) {
  testing::FixtureTree tree;
  copy_fixture(tree);
  // The run starts in the tree's root but scans `src`, and the default output belongs to the
  // scanned directory: reports, logs and cache are looked for under "src/.kovrix".
  const ProcessRun run = run_kovrix(tree.root(), {"src", "--no-color"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  for (const auto* ext : {"json", "txt", "html"})
    EXPECT_TRUE(fs::is_regular_file(tree / (std::string("src/.kovrix/kovrix-report.") + ext)))
        << ext;
  const auto logs = files_under(tree / "src/.kovrix/logs");
  ASSERT_EQ(logs.size(), 1u);
  // The log's name differs between runs, so it is read from the disk and then put into the
  // expected console text, which must name the same file at the top and at the end.
  const std::string log_name = "src/.kovrix/logs/" + logs[0].filename().string();
  EXPECT_THAT(run.err, StartsWith("kovrix scanning src for duplicated code...\n"
                                  "  report → src/.kovrix/kovrix-report.{json,txt,html}\n"
                                  "  log    → " +
                                  log_name +
                                  "\n\n"
                                  "Found 1 groups of duplicated code across 3 file(s)"));
  EXPECT_THAT(run.err, HasSubstr("Worst offender: a block copy-pasted 2 times in a.rs, b.rs"));
  EXPECT_THAT(run.err, HasSubstr("\n✔ done\n"
                                 "    report src/.kovrix/kovrix-report.json\n"
                                 "    report src/.kovrix/kovrix-report.txt\n"
                                 "    report src/.kovrix/kovrix-report.html\n"
                                 "    log    " +
                                 log_name + "\n"));
  EXPECT_THAT(run.err, Not(HasSubstr("\x1b")));
  EXPECT_THAT(read_bytes(logs[0]), HasSubstr("kovrix invoked path=src "));
  // The delta belongs to runs with a rerun option, and none was given.
  EXPECT_FALSE(fs::exists(tree / "src/.kovrix/kovrix-report.delta.json"));

  // Unchanged files come from the cache on the second run.
  const ProcessRun again = run_kovrix(tree.root(), {"src", "--no-color"});
  EXPECT_EQ(again.status, 0);
  // The count of 3 equals the files the first run reported, so the whole tree came from the cache.
  // This needs the first run to have left its cache in place; a cleanup between the two would
  // break it.
  EXPECT_THAT(again.err, HasSubstr("  skipped 3 unchanged file(s) using the cache\n"));
}

TEST(CliEndToEndTest, AnalysisThresholdGate) {
  testing::FixtureTree tree;
  copy_fixture(tree);
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool config;
    int status;
    std::string gate;    // the summary's threshold line; empty: none
    std::string closing; // the first closing line
  };
  const std::string failed = "✘ failed: duplication above the threshold (exit status 3)\n";
  // The 91.89 percent is measured on the copied fixture, so editing those sources changes the
  // expected lines here. "cleared" keeps the config with its limit of 1 and still ends with 0,
  // because `--no-fail-over` outranks it.
  for (const auto& c : std::vector<Case>{
           {"option",
            {"--fail-over", "5"},
            false,
            3,
            "  ✘ duplication 91.89% is above the 5.00% threshold (--fail-over)\n",
            failed},
           {"high option",
            {"--fail-over", "100"},
            false,
            0,
            "  ✔ duplication 91.89% is within the 100.00% threshold (--fail-over)\n",
            "✔ done\n"},
           {"config",
            {},
            true,
            3,
            "  ✘ duplication 91.89% is above the 1.00% threshold (max_duplication_percent in "
            "src/.kovrix.toml)\n",
            failed},
           {"cleared", {"--no-fail-over"}, true, 0, "", "✔ done\n"}}) {
    SCOPED_TRACE(c.name);
    // The config is placed in the scanned directory, not in the working directory, and the summary
    // names it with that prefix.
    if (c.config)
      tree.write("src/.kovrix.toml", "[threshold]\nmax_duplication_percent = 1\n");
    else
      fs::remove(tree / "src/.kovrix.toml");
    // `--no-incremental` makes every case analyse afresh instead of reading what the case before
    // it stored, and the check after the loop depends on it.
    std::vector<std::string> args{"src", "--no-incremental"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const ProcessRun run = run_kovrix(tree.root(), args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.gate.empty())
      EXPECT_THAT(run.err, Not(HasSubstr("threshold")));
    else
      EXPECT_THAT(run.err, HasSubstr(" KB total)\n" + c.gate));
    // The verdict and the whole closing block come before the exit status.
    EXPECT_THAT(run.err,
                HasSubstr("\n\n" + c.closing + "    report src/.kovrix/kovrix-report.json\n"));
    EXPECT_THAT(run.err, HasSubstr("    report src/.kovrix/kovrix-report.html\n    log    "));
  }
  // Checked once after the loop, which covers the four runs together, the failed ones included.
  EXPECT_FALSE(fs::exists(tree / "src/.kovrix/cache")) << "--no-incremental writes no cache";
}

// Clusters that sit inside a higher-ranked one are left out of the report; every total shown
// (the console, both report headers, the HTML banner, the JSON) counts the clusters listed.
TEST(CliEndToEndTest, EveryTotalCountsTheClustersListed) {
  testing::FixtureTree tree;
  fs::copy(fs::path(KOVRIX_FIXTURES_DIR) / "cli/nested_windows", tree.root() / "src",
           fs::copy_options::recursive);
  const ProcessRun run = run_kovrix(tree.root(), {"src", "--no-incremental", "--no-color"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string json = read_bytes(tree / "src/.kovrix/kovrix-report.json");
  // The report is read back through the library's own reader, so the expected number comes from
  // the listed clusters themselves and not from a total stored beside them.
  const auto report = core::report::read_report_json(json);
  ASSERT_TRUE(report.has_value());
  const std::size_t listed = report->clusters.size();
  // With an empty list the totals could agree at 0 without showing anything.
  ASSERT_GE(listed, 1u);
  const std::string n = std::to_string(listed);
  EXPECT_EQ(report->metrics.clusters_total, listed);
  EXPECT_THAT(run.err, HasSubstr("Found " + n + " groups of duplicated code"));
  const std::string text = read_bytes(tree / "src/.kovrix/kovrix-report.txt");
  // The number is matched together with its surrounding words, since the bare digits could turn up
  // elsewhere in the report.
  EXPECT_THAT(text, HasSubstr(" -- 2 file(s), " + n + " cluster(s), 0 hidden\n"));
  EXPECT_THAT(text, HasSubstr(" LOC, " + n + " clusters across 2 files)\n"));
  EXPECT_THAT(read_bytes(tree / "src/.kovrix/kovrix-report.html"),
              HasSubstr(" LOC, " + n + " clusters across 2 files)</p>"));
}

TEST(CliEndToEndTest, ReplayedRerunWritesTheDelta) {
  testing::FixtureTree tree;
  copy_fixture(tree);
  const fs::path src = tree / "src";

  // Without a path argument the working directory `src` is scanned, which is why the report paths
  // below begin with "./.kovrix".
  const ProcessRun touch = run_kovrix(src, {"--rerun-touch", "a.rs"});
  ASSERT_EQ(touch.status, 0) << touch.err;
  const std::string delta = read_bytes(src / ".kovrix/kovrix-report.delta.json");
  // Touching a file without changing its text still moves the generation from 0 to 1, but the
  // three cluster lists stay empty.
  EXPECT_THAT(delta, StartsWith("{\n  \"from_generation\": 0,\n  \"to_generation\": 1,\n  "
                                "\"clusters_added\": [],\n  \"clusters_removed\": [],\n  "
                                "\"clusters_updated\": [],\n  \"metrics\": {\n"));
  EXPECT_THAT(touch.err, HasSubstr("    report ./.kovrix/kovrix-report.delta.json\n"));

  const ProcessRun add = run_kovrix(src, {"--rerun-add", "a.rs=c.rs"});
  ASSERT_EQ(add.status, 0) << add.err;
  // In "a.rs=c.rs" the left side is the source and the right side the new file, so the run itself
  // creates `c.rs` as a copy.
  EXPECT_EQ(read_bytes(src / "c.rs"), read_bytes(src / "a.rs"));
  const std::string grown = read_bytes(src / ".kovrix/kovrix-report.delta.json");
  // The third copy joins the cluster that a.rs and b.rs already form, so the change shows up as an
  // update.
  EXPECT_THAT(grown, Not(HasSubstr("\"clusters_updated\": [],")));
  EXPECT_THAT(grown, HasSubstr("\"path\": \"c.rs\""));

  // A path outside the root is refused before anything changes on disk.
  tree.write("outside.rs", "fn o() {}\n");
  // The valid removal is named first on purpose: if paths were checked one by one while removing,
  // `b.rs` would be gone before "../outside.rs" was refused.
  const ProcessRun outside =
      run_kovrix(src, {"--rerun-remove", "b.rs", "--rerun-remove", "../outside.rs", "--no-color"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_THAT(outside.err, HasSubstr("✘ failed: --rerun-remove path ../outside.rs is outside the "
                                     "scan root "));
  EXPECT_TRUE(fs::exists(src / "b.rs"));
  EXPECT_TRUE(fs::exists(tree / "outside.rs"));

  // A missing path fails the removal and no report is written.
  fs::remove(src / ".kovrix/kovrix-report.json");
  // "gone.rs" lies inside the root, so it passes the check that stopped the previous run and fails
  // in the removal itself.
  const ProcessRun missing = run_kovrix(src, {"--rerun-remove", "gone.rs"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("kovrix: rerun-remove gone.rs: No such file or directory (os "
                                     "error 2)\n"));
  EXPECT_FALSE(fs::exists(src / ".kovrix/kovrix-report.json"));

  // A saved report re-rendered with rerun options writes no delta.
  fs::remove(src / ".kovrix/kovrix-report.delta.json");
  tree.write("r.json", saved_report_json());
  const ProcessRun saved =
      run_kovrix(tree.root(), {"--from-report", "r.json", "--rerun-touch", "src/a.rs"});
  EXPECT_EQ(saved.status, 0) << saved.err;
  // This run started in the tree's root, so its default output directory is the `.kovrix` there
  // and not the one under `src`.
  EXPECT_FALSE(fs::exists(tree / ".kovrix/kovrix-report.delta.json"));
}

TEST(CliEndToEndTest, EmbeddingPolicies) {
  testing::FixtureTree tree;
  copy_fixture(tree);
  // Port 9 (discard) on the loopback interface refuses connections at once.
  const std::vector<std::string> unreachable{"--embedding-endpoint", "http://127.0.0.1:9",
                                             "--no-color"};
  std::vector<std::string> required{"src", "--embeddings", "required"};
  required.insert(required.end(), unreachable.begin(), unreachable.end());
  const ProcessRun hard = run_kovrix(tree.root(), required);
  EXPECT_EQ(hard.status, 1);
  EXPECT_THAT(hard.err, HasSubstr("\n✘ failed: embedding provider required but unreachable: "));
  // With `required` the failed connection ends the run before a report is written, although the
  // copied code could be found without embeddings.
  EXPECT_FALSE(fs::exists(tree / "src/.kovrix/kovrix-report.json"));

  std::vector<std::string> automatic{"src", "--embeddings", "auto"};
  automatic.insert(automatic.end(), unreachable.begin(), unreachable.end());
  const ProcessRun soft = run_kovrix(tree.root(), automatic);
  EXPECT_EQ(soft.status, 0) << soft.err;
  const auto logs = files_under(tree / "src/.kovrix/logs");
  ASSERT_FALSE(logs.empty());
  std::string log;
  // The failed run may have left a log in the same directory, so the files are joined instead of
  // guessing which one belongs to the second run.
  for (const auto& l : logs)
    log += read_bytes(l);
  // The same unreachable endpoint costs an `auto` run only a warning in the log, and the exit
  // status stays 0.
  EXPECT_THAT(log, HasSubstr(" WARN embedding provider unreachable — continuing without Type-4 "
                             "recall source="));

  // `auto` forgives a provider that does not answer, but not a name that is unknown.
  const ProcessRun unknown =
      run_kovrix(tree.root(), {"src", "--embeddings", "auto", "--embedding-provider", "other"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("kovrix: unknown embedding provider \"other\"\n"));

  // With embeddings off, the same unknown name no longer stops the run.
  const ProcessRun off =
      run_kovrix(tree.root(), {"src", "--embeddings", "off", "--embedding-provider", "other"});
  EXPECT_EQ(off.status, 0) << off.err;
}

} // namespace
} // namespace kovrix
