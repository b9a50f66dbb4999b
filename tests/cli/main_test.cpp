/*
 * Exercises the command-line layer in process, from raw arguments to file changes on disk.
 * Arguments become either a `Cli` or a `ParseExit` holding a text and an exit status; the later
 * tests hand a `Cli` to the functions that settle the report base, log filter, colour, threshold
 * and rerun plan. Parsing, settling and applying are separate steps, so a value can pass one and
 * be refused by the next. Tests that touch files build their own `FixtureTree`, and environment
 * variables are set through `ScopedEnv`.
 */
#include "cli/command_line.h"
#include "cli/error.h"
#include "cli/logging.h"
#include "cli/output.h"
#include "cli/rerun.h"
#include "cli/run.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::cli {
namespace {

using kovrix::testing::ScopedEnv;

using ::testing::HasSubstr;

// The program path goes in front because the parser expects a full argument vector. The directory
// part matters too: the usage line must still read `kovrix`, so only the last component may reach
// the texts. `args` is taken by value so that the insertion leaves the caller's table alone.
std::expected<Cli, ParseExit> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/kovrix");
  return parse_command_line(args);
}

TEST(CommandLineTest, NoArgumentsGiveTheDefaults) {
  const auto cli = parse({});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->path, ".");
  EXPECT_EQ(cli->min_nodes, 30u);
  // These options have no default at all. Being unset is a state of its own, which later code uses
  // to fall back to a discovered configuration or a derived path.
  EXPECT_FALSE(cli->output || cli->from_report || cli->debug_ast || cli->config);
  EXPECT_EQ(cli->embeddings, "off");
  EXPECT_EQ(cli->embedding_provider, "ollama");
  EXPECT_EQ(cli->embedding_model, "nomic-embed-text");
  EXPECT_EQ(cli->embedding_endpoint, "http://127.0.0.1:11434");
  EXPECT_EQ(cli->behaviour.log_level, "info");
  // One expectation covers all the switches, so a failure says that some switch is on by default
  // but not which one.
  EXPECT_FALSE(cli->split_by_language || cli->suppress.nojson || cli->suppress.notext ||
               cli->suppress.nohtml || cli->behaviour.no_incremental ||
               cli->behaviour.log_to_console || cli->behaviour.no_color || cli->no_fail_over ||
               cli->technical);
  // Unset differs from zero: `--fail-over 0` is a legal threshold, so the absence of the option
  // cannot be stored as 0.
  EXPECT_FALSE(cli->fail_over.has_value());
  EXPECT_TRUE(cli->rerun_touch.empty() && cli->rerun_remove.empty() && cli->rerun_add.empty());
}

// The parser checks syntax and numeric ranges but not the vocabulary of text options. `maybe` is
// no embedding mode and ` DEBUG` keeps its leading space, yet both arrive as typed;
// `parse_embedding_policy` is what refuses an unknown mode later.
TEST(CommandLineTest, ValuesAndSwitchesAreCopiedUnchanged) {
  const auto cli = parse({"src/", "--min-nodes=40", "--output", "out/run", "--config", "c.toml",
                          "--nojson", "--embeddings", "maybe", "--log-level", " DEBUG",
                          "--fail-over", "12.5", "--technical", "--rerun-add", "a=b=c"});
  ASSERT_TRUE(cli.has_value());
  EXPECT_EQ(cli->path, "src/");
  EXPECT_EQ(cli->min_nodes, 40u);
  EXPECT_EQ(cli->output, std::filesystem::path("out/run"));
  EXPECT_EQ(cli->config, std::filesystem::path("c.toml"));
  EXPECT_TRUE(cli->suppress.nojson);
  EXPECT_FALSE(cli->suppress.notext);
  EXPECT_EQ(cli->embeddings, "maybe");
  EXPECT_EQ(cli->behaviour.log_level, " DEBUG");
  EXPECT_EQ(cli->fail_over, 12.5);
  EXPECT_TRUE(cli->technical);
  // The spec is stored whole. Splitting at `=` is left to `parse_rerun_add`, so the parser needs
  // no rule for a value with two of them.
  EXPECT_EQ(cli->rerun_add, std::vector<std::string>{"a=b=c"});
}

// A repeatable option takes every following word until another option or `--`, and repeated groups
// append to one list in the order typed.
TEST(CommandLineTest, RepeatableOptionsCollectValuesUpToTheNextOption) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::filesystem::path> touch;
    std::filesystem::path path;
  };
  // The greedy rule has a cost for the positional path: in `--rerun-touch a.rs src` the word `src`
  // becomes a second value and the path stays `.`. To name a path, put it before the option or
  // after `--`. A lone `-` counts as a value, and the `=` form goes on collecting words just like
  // the spaced form.
  const std::vector<Case> cases = {
      {"two groups", {"--rerun-touch", "a", "b", "--rerun-touch", "c"}, {"a", "b", "c"}, "."},
      {"trailing positional is a value", {"--rerun-touch", "a.rs", "src"}, {"a.rs", "src"}, "."},
      {"positional first", {"src", "--rerun-touch", "a.rs"}, {"a.rs"}, "src"},
      {"separator ends the list", {"--rerun-touch", "a.rs", "--", "src"}, {"a.rs"}, "src"},
      {"lone dash is a value", {"--rerun-touch", "a", "-"}, {"a", "-"}, "."},
      {"equals form", {"--rerun-touch=a", "b"}, {"a", "b"}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cli = parse(c.args);
    ASSERT_TRUE(cli.has_value()) << cli.error().text;
    EXPECT_EQ(cli->rerun_touch, c.touch);
    EXPECT_EQ(cli->path, c.path);
  }
}

// Every refusal carries status 2, its reason, the usage line and a pointer to `--help`. The last
// part matters to callers that print only this text.
TEST(CommandLineTest, ParserErrorsExitTwoWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // A dash does not always start an option: `-1`, `-inf` and `-5` are taken as values and then
  // fail the range check, while `-x` leaves `--min-nodes` without a value. `1e400` overflows a
  // double and is reported as inf, and 4294967296 is one above the largest 32-bit count. `--min`
  // shows that shortened option names are not accepted. In `--bogus --help` the unknown option
  // comes first and wins over the help request.
  const std::vector<Case> cases = {
      {{"--fail-over", "150"}, "threshold must be within [0.0, 100.0], got 150"},
      {{"--fail-over", "100.5"}, "threshold must be within [0.0, 100.0], got 100.5"},
      {{"--fail-over=-1"}, "threshold must be within [0.0, 100.0], got -1"},
      {{"--fail-over", "nan"}, "threshold must be a finite number, got NaN"},
      {{"--fail-over", "inf"}, "threshold must be a finite number, got inf"},
      {{"--fail-over", "1e400"}, "threshold must be a finite number, got inf"},
      {{"--fail-over", "abc"}, "--fail-over expects a number: invalid float literal"},
      {{"--fail-over="}, "--fail-over expects a number: cannot parse float from empty string"},
      {{"--fail-over", "-1"},
       "invalid value '-1' for '--fail-over <PERCENT>': threshold must be within [0.0, 100.0], "
       "got -1"},
      {{"--fail-over", "-inf"}, "threshold must be a finite number, got -inf"},
      {{"--min-nodes", "-5"},
       "invalid value '-5' for '--min-nodes <MIN_NODES>': -5 is not in 0..=4294967295"},
      {{"--min-nodes=-5"}, "-5 is not in 0..=4294967295"},
      {{"--min-nodes", "-x"}, "a value is required for '--min-nodes <MIN_NODES>'"},
      {{"--min-nodes", "4294967296"}, "number too large to fit in target type"},
      {{"--min-nodes", "1.5"}, "invalid digit found in string"},
      {{"--min-nodes"}, "a value is required for '--min-nodes <MIN_NODES>'"},
      {{"a", "b"}, "unexpected argument 'b' found"},
      {{"--min"}, "unexpected argument '--min' found"},
      {{"--json"}, "unexpected argument '--json' found"},
      {{"-x"}, "unexpected argument '-x' found"},
      {{"--nojson", "--nojson"}, "'--nojson' cannot be used multiple times"},
      {{"--output", "a", "--output", "b"}, "cannot be used multiple times"},
      {{"a", "--", "b"}, "unexpected argument 'b' found"},
      {{"--nojson=yes"}, "unexpected value 'yes' for '--nojson'"},
      {{"--output="}, "a value is required for '--output <PATH_PREFIX>'"},
      {{""}, "a value is required for '[PATH]'"},
      {{"--no-fail-over", "--fail-over", "5"},
       "the argument '--no-fail-over' cannot be used with '--fail-over <PERCENT>'"},
      {{"--debug-ast", "x.rs", "--from-report", "r.json"},
       "the argument '--debug-ast <FILE>' cannot be used with '--from-report <FILE>'"},
      {{"--bogus", "--help"}, "unexpected argument '--bogus' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto cli = parse(c.args);
    ASSERT_FALSE(cli.has_value());
    EXPECT_EQ(cli.error().status, 2);
    // A substring match lets a row hold only the telling part of a message; rows that also pin the
    // `invalid value ... for ...` prefix spell it out.
    EXPECT_THAT(cli.error().text, HasSubstr(c.reason));
    EXPECT_THAT(cli.error().text, HasSubstr("Usage: kovrix [OPTIONS] [PATH]"));
    EXPECT_THAT(cli.error().text, HasSubstr("--help"));
  }
}

// Both ends of each range are included: 0 and 100 percent, 0 and 4294967295 nodes. The number
// syntax allows a leading plus, a bare trailing point and an exponent, so `.5e1` reads as 5.
TEST(CommandLineTest, BoundaryValuesAreAccepted) {
  for (const auto& [option, value] :
       std::vector<std::pair<std::string, std::string>>{{"--fail-over", "0"},
                                                        {"--fail-over", "100"},
                                                        {"--fail-over", "+5."},
                                                        {"--fail-over", ".5e1"},
                                                        {"--min-nodes", "0"},
                                                        {"--min-nodes", "+4294967295"},
                                                        {"--embeddings", "maybe"},
                                                        {"--output", "-"}}) {
    SCOPED_TRACE(option + " " + value);
    EXPECT_TRUE(parse({option, value}).has_value());
  }
}

// `--fail-over` and `--no-fail-over` exclude each other, but a help flag after them still yields
// the page with status 0. Conflicts between options must therefore not be reported before the
// remaining arguments have been seen.
TEST(CommandLineTest, HelpPageListsEveryOptionAndWinsOverLaterConflicts) {
  for (const auto& flag : {"-h", "--help"}) {
    const auto out = parse({"--fail-over", "5", "--no-fail-over", flag});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().status, 0);
    // The page is compared with `help_page` called directly, which also pins that the program name
    // is cut down to `kovrix`.
    EXPECT_EQ(out.error().text, help_page("kovrix"));
  }
  const std::string page = help_page("kx");
  EXPECT_TRUE(page.starts_with(
      "Find, rank, and help fix duplicated code across a codebase — worst offenders first.\n"));
  EXPECT_THAT(page, HasSubstr("Usage: kx [OPTIONS] [PATH]"));
  // Each search starts at the previous hit, so the list checks the order of the entries as well as
  // their presence. A new option has to be added at its place on the page.
  std::size_t last = 0;
  for (const auto& entry : {"[PATH]",
                            "--min-nodes <MIN_NODES>",
                            "--output <PATH_PREFIX>",
                            "--from-report <FILE>",
                            "--debug-ast <FILE>",
                            "--config <FILE>",
                            "--split-by-language",
                            "--nojson",
                            "--notext",
                            "--nohtml",
                            "--embeddings <MODE>",
                            "--embedding-provider <ID>",
                            "--embedding-model <MODEL>",
                            "--embedding-endpoint <URL>",
                            "--no-incremental",
                            "--log-to-console",
                            "--log-level <LEVEL>",
                            "--no-color",
                            "--fail-over <PERCENT>",
                            "--no-fail-over",
                            "--technical",
                            "--rerun-touch <PATH>...",
                            "--rerun-remove <PATH>...",
                            "--rerun-add <SRC=DST>...",
                            "-h, --help",
                            "-V, --version"}) {
    const auto at = page.find(entry, last);
    // Has to stop the test: with `npos` as the next starting point, every later entry would be
    // reported missing as well.
    ASSERT_NE(at, std::string::npos) << entry;
    last = at;
  }
  for (const auto& text :
       {"[default: 30]", "[default: off]", "[default: ollama]", "[default: nomic-embed-text]",
        "[default: http://127.0.0.1:11434]", "[default: info]", "[default: .]",
        "Overridden by `KOVRIX_LOG` when set\n",
        "a batch run is just \"incremental starting from an empty cache\". Pass this flag"})
    EXPECT_THAT(page, HasSubstr(text));
  // Internal cross-reference tags and code links mean nothing to a user: only the placeholders
  // `[PATH]`, `[OPTIONS]` and the `[default: ...]` notes use brackets.
  const std::regex internal(R"(\[[A-Z][A-Z-]+\]|\[`)");
  // The pattern finds bracketed capitals and a bracket followed by a backtick. `[default: 30]`
  // does not match because of its lower-case letters, so only the two placeholders need an
  // exception. The iterator keeps references to `page` and `internal`, which is why both are named
  // variables.
  for (std::sregex_iterator it(page.begin(), page.end(), internal), end; it != end; ++it)
    if (it->str() != "[PATH]" && it->str() != "[OPTIONS]")
      ADD_FAILURE() << "internal tag on the help page: " << it->str();
}

// The byte 0xFF cannot occur anywhere in UTF-8, so the argument is refused as a usage error
// instead of being passed on as a path.
TEST(CommandLineTest, NonUtf8ArgumentIsAParserError) {
  const auto out = parse({std::string("a\xFF")});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().status, 2);
}

TEST(CommandLineTest, ParseExitPrintsHelpOnStdoutAndErrorsOnStderr) {
  struct Case {
    std::vector<std::string> args;
    bool on_stdout;
    int status;
  };
  // One row for each stream: help is a result and goes to stdout with status 0, a refusal goes to
  // stderr with status 2.
  for (const auto& c : std::vector<Case>{{{"--help"}, true, 0}, {{"--bogus"}, false, 2}}) {
    const auto out = parse(c.args);
    ASSERT_FALSE(out.has_value());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = print_parse_exit(out.error());
    // Both captures end before the first expectation, since a failure message printed during a
    // capture would be swallowed by it.
    const std::string printed_out = ::testing::internal::GetCapturedStdout();
    const std::string printed_err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.args[0];
    EXPECT_EQ(c.on_stdout ? printed_out : printed_err, out.error().text) << c.args[0];
    // The other stream must stay empty, so that output piped from `--help` or a failed call is not
    // mixed up.
    EXPECT_EQ(c.on_stdout ? printed_err : printed_out, "") << c.args[0];
  }
}

// Matching is case-sensitive and nothing is trimmed: `Auto` is refused even though `auto` is a
// mode. The message quotes the text as given, which makes stray capitals or blanks visible.
TEST(StartupSettingsTest, EmbeddingPolicyIsExactAndQuotesTheRefusedText) {
  EXPECT_EQ(parse_embedding_policy("off"), EmbeddingPolicy::Off);
  EXPECT_EQ(parse_embedding_policy("auto"), EmbeddingPolicy::Auto);
  EXPECT_EQ(parse_embedding_policy("required"), EmbeddingPolicy::Required);
  EXPECT_EQ(parse_embedding_policy("Auto").error(),
            "expected one of auto/required/off, got \"Auto\"");
  EXPECT_EQ(parse_embedding_policy("").error(), "expected one of auto/required/off, got \"\"");
}

TEST(StartupSettingsTest, ReportBaseAndLogDirectory) {
  // Without a prefix the base lies in `.kovrix` under the scanned path. With one, the prefix is
  // returned as it is and the scanned path `src` plays no part.
  EXPECT_EQ(report_base(std::nullopt, "."), std::filesystem::path("./.kovrix/kovrix-report"));
  EXPECT_EQ(report_base(std::filesystem::path("out/run"), "src"), std::filesystem::path("out/run"));
  struct Case {
    std::string base, dir;
  };
  // Logs go into a `logs` directory beside the report, so the last component of the base is
  // replaced. A trailing slash does not count as a component: `out/run/` gives `out/logs`, not
  // `out/run/logs`. A bare name gives a relative `logs`, and `/`, which has no last component,
  // falls back to the current directory.
  for (const auto& c : std::vector<Case>{{"./.kovrix/kovrix-report", "./.kovrix/logs"},
                                         {"out/run", "out/logs"},
                                         {"run", "logs"},
                                         {"out/run/", "out/logs"},
                                         {"/", "./logs"},
                                         {"/r", "/logs"}}) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(log_directory(c.base), std::filesystem::path(c.dir));
  }
}

// The level passed in is Error, which would hide debug messages, so a debug message can pass only
// because the variable was honoured. A value that does not parse leaves the given level in force.
TEST(LoggingTest, FilterVariableOverridesTheLevelOnlyWhenValid) {
  using core::log::Level;
  struct Case {
    const char* env;
    bool debug_passes;
  };
  for (const auto& c : std::vector<Case>{{nullptr, false},
                                         {"debug", true},
                                         {"kovrix=debug", true},
                                         {"garbage!", false},
                                         {"", false},
                                         {"debu\xFFg", false}}) {
    // A null pointer stands for an unset variable and cannot be streamed as text, hence the
    // replacement.
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    // Must come before the filter is built, because `effective_log_filter` reads the variable when
    // it is called.
    ScopedEnv env("KOVRIX_LOG", c.env);
    const auto filter = effective_log_filter(Level::Error);
    EXPECT_EQ(filter.enabled(Level::Debug, "kovrix"), c.debug_passes);
  }
}

// The order of precedence is the flag, then `NO_COLOR`, then `KOVRIX_FORCE_COLOR`. The last row
// sets both variables to show that the refusal of colour wins.
TEST(LoggingTest, ColourDecisionForStderrTexts) {
  struct Case {
    std::string name;
    bool no_color_flag;
    const char* no_color;
    const char* force;
    bool plain;
  };
  // The test's stderr may or may not be a terminal, so every case sets a deciding variable.
  for (const auto& c : std::vector<Case>{{"flag wins", true, nullptr, "1", true},
                                         {"empty NO_COLOR", false, "", "1", true},
                                         {"forced", false, nullptr, "", false},
                                         {"NO_COLOR beats force", false, "1", "1", true}}) {
    SCOPED_TRACE(c.name);
    ScopedEnv no_color("NO_COLOR", c.no_color);
    ScopedEnv force("KOVRIX_FORCE_COLOR", c.force);
    EXPECT_EQ(plain_stderr(c.no_color_flag), c.plain);
  }
}

// `context` wraps the earlier message, so the text added last is printed first. `outermost` gives
// only that last layer, while `chain` joins all of them with a colon.
TEST(ErrorTest, ChainJoinsOutermostFirst) {
  Error e = Error::from("No such file or directory (os error 2)").context("read report r.json");
  EXPECT_EQ(e.chain(), "read report r.json: No such file or directory (os error 2)");
  EXPECT_EQ(e.outermost(), "read report r.json");
  EXPECT_FALSE(e.usage);
}

TEST(ThresholdTest, ConfigurationIsReadOnlyWhenNoOptionDecides) {
  testing::FixtureTree tree;
  // 150 percent is outside the allowed range, so merely loading this file fails. That makes it a
  // probe: a call that succeeds cannot have read it.
  tree.write(".kovrix.toml", "[threshold]\nmax_duplication_percent = 150\n");
  tree.write("split.toml", "[report]\nsplit_by_language = true\n");
  Cli cli;
  cli.path = tree.root();
  const RunResult saved; // a saved report: no session holds a configuration

  const auto broken = settings_config(cli, saved);
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().chain(),
              HasSubstr("discover config in " + tree.root().string() + ": "));
  EXPECT_THAT(broken.error().chain(), HasSubstr("threshold must be within [0.0, 100.0], got 150"));

  // Both settings decided by options: the broken file is never read.
  cli.fail_over = 50.0;
  // Both options are needed here, since the threshold and the language split are the two settings
  // that may come from the file.
  cli.split_by_language = true;
  const auto unread = settings_config(cli, saved);
  ASSERT_TRUE(unread.has_value()) << unread.error().chain();
  // Success with a null pointer means that no configuration was needed, which callers must tell
  // apart from an error. The resolve functions below accept that null because the options already
  // decide.
  EXPECT_EQ(*unread, nullptr);
  core::report::Report report;
  report.metrics.duplication_percent = 40.0;
  resolve_threshold(cli, unread->get(), report);
  EXPECT_EQ(report.metrics.threshold.source, core::report::ThresholdSource::Cli);
  // The report has 40 percent duplication against a limit of 50, so the limit holds.
  EXPECT_FALSE(report.metrics.threshold.breached);
  EXPECT_TRUE(resolve_split_by_language(cli, nullptr));

  // Clearing the switch leaves one setting open, so a configuration is wanted again although
  // `fail_over` is still set. An explicit `--config` path that does not exist is then an error,
  // worded `load config` rather than `discover config`.
  cli.split_by_language = false;
  cli.config = tree.root() / "missing.toml";
  const auto missing = settings_config(cli, saved);
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().chain(), HasSubstr("load config " + cli.config->string() + ": "));
  cli.config = tree.root() / "split.toml";
  const auto split = settings_config(cli, saved);
  ASSERT_TRUE(split.has_value()) << split.error().chain();
  // The switch can only turn splitting on: left false, it defers to the file, which says true.
  EXPECT_TRUE(resolve_split_by_language(cli, split->get()));
}

TEST(ThresholdTest, AnalysisSettingsReadTheSessionsConfiguration) {
  testing::FixtureTree tree;
  const std::string body = "def f(a, b):\n    total = 0\n    for i in range(a):\n"
                           "        total += i * b\n        if total > 100:\n"
                           "            total -= a\n    return total\n";
  tree.write("a.py", body);
  tree.write("b.py", body);
  tree.write(".kovrix.toml", "[threshold]\nmax_duplication_percent = 5\n"
                             "[report]\nsplit_by_language = true\n");
  Cli cli;
  cli.path = tree.root();
  // The function is short, and the default minimum of 30 nodes could leave it out of the analysis;
  // a low minimum makes the two identical files count as duplicates.
  cli.min_nodes = 5;
  cli.behaviour.no_incremental = true;
  auto run = run_analysis(cli, EmbeddingPolicy::Off);
  ASSERT_TRUE(run.has_value()) << run.error().chain();
  ASSERT_NE(run->config, nullptr);
  // Guards the later check: `breached` can come out true only if the measured share lies above the
  // configured 5 percent.
  ASSERT_GT(run->report.metrics.duplication_percent, 5.0);

  // The file is broken after the analysis: the settings still read what the analysis ran with,
  // so the configuration is not loaded a second time.
  tree.write(".kovrix.toml", "[threshold]\nmax_duplication_percent = 150\n");
  const auto config = settings_config(cli, *run);
  ASSERT_TRUE(config.has_value()) << config.error().chain();
  // Compares pointers, not contents, so it proves that the session's own configuration is handed
  // back rather than an equal copy loaded again.
  EXPECT_EQ(*config, run->config);
  resolve_threshold(cli, config->get(), run->report);
  // The summary holds the limit, whether it was breached, and where it came from, in that order.
  EXPECT_EQ(run->report.metrics.threshold,
            (core::report::ThresholdSummary{5.0, true, core::report::ThresholdSource::Config}));
  EXPECT_TRUE(resolve_split_by_language(cli, config->get()));
}

// Reads bytes unchanged, without newline translation. A file that cannot be opened yields no text
// instead of an exception, so a comparison with expected content fails normally.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Only the destination can contain an equals sign. An empty source passes this step as well; it is
// refused when the copy is attempted.
TEST(RerunTest, AddSpecSplitsAtTheFirstEquals) {
  const auto pair = parse_rerun_add("a=b=c");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->first, "a");
  EXPECT_EQ(pair->second, "b=c");
  const auto empty_src = parse_rerun_add("=b");
  ASSERT_TRUE(empty_src.has_value());
  EXPECT_EQ(empty_src->first, "");
  EXPECT_EQ(parse_rerun_add("ab").error().chain(), "--rerun-add spec must be SRC=DST, got \"ab\"");
}

TEST(RerunTest, ChangeSetKeepsTouchesAndDedupesTheRest) {
  testing::FixtureTree tree;
  tree.write("real/src/a.rs", "fn a() {}\n");
  tree.write("real/src/b.rs", "fn b() {}\n");
  // The root is reached through a link: paths are resolved to where the files really are.
  tree.symlink("real", "link");
  Cli cli;
  cli.path = "link";
  // Two spellings of one file. Both resolve to the same path, and both stay in the change set
  // because touches are not deduplicated.
  cli.rerun_touch = {"link/src/a.rs", "link/src/./a.rs"};
  cli.rerun_remove = {"link/src/a.rs", "link/src/b.rs"};
  cli.rerun_add = {"link/src/b.rs=link/src/c.rs", "x=link/src/b.rs"};
  const auto plan = plan_rerun(cli, tree.root());
  ASSERT_TRUE(plan.has_value()) << plan.error().chain();
  const auto real = tree / "real/src";
  // Touches come first, giving `a.rs` twice. The removals then add only `b.rs`, as `a.rs` is
  // already there, and the additions add only `c.rs`. A copy's source is not a change, so `x` does
  // not appear. `c.rs` does not exist yet but is still resolved through the link.
  EXPECT_EQ(plan->change_set, (std::vector<std::filesystem::path>{real / "a.rs", real / "a.rs",
                                                                  real / "b.rs", real / "c.rs"}));
  ASSERT_EQ(plan->adds.size(), 2u);
  // The path as typed is kept next to the resolved one, so that messages can repeat what the user
  // wrote.
  EXPECT_EQ(plan->adds[0].first.typed, "link/src/b.rs");
  EXPECT_EQ(plan->adds[0].second.resolved, real / "c.rs");
  // Deduplication affects the change set only; both removals are still to be carried out.
  EXPECT_EQ(plan->removes.size(), 2u);
}

TEST(RerunTest, PathsOutsideTheRootAreRefusedBeforeAnythingChanges) {
  testing::FixtureTree tree;
  tree.write("root/a.rs", "fn a() {}\n");
  const auto outside = tree.write("other.rs", "fn o() {}\n");
  tree.symlink("../other.rs", "root/link.rs");
  // The target does not exist. Writing through this link would create `new.rs` outside the root,
  // which is checked for at the end.
  tree.symlink("../new.rs", "root/dangling.rs");
  tree.symlink("a.rs", "root/inner.rs");
  struct Case {
    std::string name;
    std::vector<std::filesystem::path> touch, remove;
    std::vector<std::string> add;
    std::string message;
  };
  // One bad entry refuses the whole plan: `root/a.rs` is a valid removal but falls with
  // `other.rs`. In `bad spec first` the touched path is outside too, yet the spec is reported, so
  // specs are parsed before paths are checked. A copy target that is a link is refused wherever it
  // points, even to a file inside the root.
  const std::vector<Case> cases = {
      {"remove", {}, {"root/a.rs", "other.rs"}, {}, "--rerun-remove path other.rs is outside"},
      {"dot-dot", {"root/../other.rs"}, {}, {}, "--rerun-touch path root/../other.rs is outside"},
      {"absolute", {outside}, {}, {}, "is outside the scan root"},
      {"add target", {}, {"root/a.rs"}, {"root/a.rs=other.rs"}, "--rerun-add path other.rs"},
      {"bad spec first", {"other.rs"}, {}, {"nope"}, "--rerun-add spec must be SRC=DST"},
      {"add target links out",
       {},
       {},
       {"root/a.rs=root/link.rs"},
       "--rerun-add path root/link.rs is a symbolic link; a copy is never written through one"},
      {"add target dangles",
       {},
       {},
       {"root/a.rs=root/dangling.rs"},
       "--rerun-add path root/dangling.rs is a symbolic link"},
      {"add target links inside",
       {},
       {},
       {"root/a.rs=root/inner.rs"},
       "--rerun-add path root/inner.rs is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cli cli;
    cli.path = "root";
    cli.rerun_touch = c.touch;
    cli.rerun_remove = c.remove;
    cli.rerun_add = c.add;
    const auto plan = plan_rerun(cli, tree.root());
    ASSERT_FALSE(plan.has_value());
    EXPECT_THAT(plan.error().chain(), HasSubstr(c.message));
  }
  EXPECT_TRUE(std::filesystem::exists(tree / "root/a.rs"));
  EXPECT_EQ(read_text(outside), "fn o() {}\n") << "the canary outside the root is untouched";
  EXPECT_FALSE(std::filesystem::exists(tree / "new.rs"));

  // A copy source outside the root is only read, so it is allowed.
  Cli cli;
  cli.path = "root";
  cli.rerun_add = {"other.rs=root/c.rs"};
  EXPECT_TRUE(plan_rerun(cli, tree.root()).has_value());
}

// Planning only resolves and checks paths; `apply_rerun_changes` does the work, removals before
// copies, and stops at the first failure.
TEST(RerunTest, ChangesRemoveThenCopyWithPermissions) {
  testing::FixtureTree tree;
  tree.write("a.rs", "fn a() {}\n");
  const auto src = tree.write("b.rs", "fn b() {}\n");
  ::chmod(src.c_str(), 0640);
  Cli cli;
  cli.path = ".";
  cli.rerun_remove = {"a.rs"};
  cli.rerun_add = {"b.rs=c.rs"};
  auto plan = plan_rerun(cli, tree.root());
  ASSERT_TRUE(plan.has_value());
  ASSERT_TRUE(apply_rerun_changes(*plan).has_value());
  EXPECT_FALSE(std::filesystem::exists(tree / "a.rs"));
  EXPECT_EQ(read_text(tree / "c.rs"), "fn b() {}\n");
  struct stat st {};
  ASSERT_EQ(::stat((tree / "c.rs").c_str(), &st), 0);
  // The mask drops the file-type bits. Under the common umask of 022 a newly created file would
  // get 0644, so 0640 shows that the mode came from the source.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The file is gone now: the removal fails and the later copy is not made.
  cli.rerun_add = {"b.rs=d.rs"};
  plan = plan_rerun(cli, tree.root());
  // Planning succeeds although `a.rs` no longer exists; a missing file is noticed only when the
  // removal is carried out.
  ASSERT_TRUE(plan.has_value());
  const auto again = apply_rerun_changes(*plan);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().chain(), "rerun-remove a.rs: No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(tree / "d.rs"));

  struct Case {
    std::string spec, message;
  };
  tree.mkdir("dir");
  // Each spec gets through planning and fails while being applied. The messages quote the paths as
  // typed, which is why the empty source leaves two blanks in a row. `./b.rs` and `b.rs` differ as
  // text but name one file, so comparing the typed strings would not catch the last case.
  for (const auto& c : std::vector<Case>{
           {"dir=x.rs", "rerun-add dir -> x.rs: the source path is neither a regular file nor a "
                        "symlink to a regular file"},
           {"=x.rs", "rerun-add  -> x.rs: No such file or directory (os error 2)"},
           {"b.rs=missing/x.rs", "rerun-add b.rs -> missing/x.rs: No such file or directory (os "
                                 "error 2)"},
           {"b.rs=./b.rs", "rerun-add b.rs -> ./b.rs: the source and destination are the same "
                           "file"}}) {
    SCOPED_TRACE(c.spec);
    Cli add;
    add.path = ".";
    add.rerun_add = {c.spec};
    const auto p = plan_rerun(add, tree.root());
    ASSERT_TRUE(p.has_value());
    const auto result = apply_rerun_changes(*p);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().chain(), c.message);
  }
  // Opening the destination for writing would truncate the source before it was read, so the check
  // has to come before the copy opens anything.
  EXPECT_EQ(read_text(tree / "b.rs"), "fn b() {}\n") << "a copy onto itself keeps the source";
}

TEST(StartupSettingsTest, SnippetRootOfASavedReportIsItsOwnTree) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::filesystem::path> root;
  };
  // A report inside a `.kovrix` directory belongs to the tree that holds the directory, so
  // `repo/.kovrix/r.json` gives `repo`. Anywhere else the tree is unknown and there is no root. A
  // typed path wins over both, even `.`: the last row differs from the third only in that word, so
  // a typed path must be told apart from the default.
  const std::vector<Case> cases = {
      {{}, "."},
      {{"src"}, "src"},
      {{"--from-report", "r.json"}, std::nullopt},
      {{"--from-report", "/tmp/r.json"}, std::nullopt},
      {{"--from-report", "repo/.kovrix/kovrix-report.json"}, "repo"},
      {{"--from-report", ".kovrix/kovrix-report.json"}, "."},
      {{"--from-report", "/work/repo/.kovrix/r.json"}, "/work/repo"},
      {{"--from-report", "repo/.kovrix/r.json", "other"}, "other"},
      {{"--from-report", "r.json", "."}, "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The cases go through the parser rather than a hand-built `Cli`, because whether the path was
    // typed is known only from the arguments.
    const auto cli = parse(c.args);
    ASSERT_TRUE(cli.has_value());
    EXPECT_EQ(source_root(*cli), c.root);
  }
}

// A taken name is skipped, whether by a file or by a link, and a counter is appended:
// `kovrix-42.log`, then `kovrix-42-1.log`, then `kovrix-42-2.log`.
TEST(LoggingTest, LogFileIsAlwaysNewAndNeverALink) {
  struct Case {
    std::string name;
    std::vector<std::string> regular; // names taken by earlier files
    std::vector<std::string> links;   // names taken by links to the canary outside the directory
    std::string created;
  };
  const std::vector<Case> cases = {
      {"free", {}, {}, "kovrix-42.log"},
      {"same second", {"kovrix-42.log"}, {}, "kovrix-42-1.log"},
      {"planted link", {}, {"kovrix-42.log"}, "kovrix-42-1.log"},
      {"several taken", {"kovrix-42.log"}, {"kovrix-42-1.log"}, "kovrix-42-2.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FixtureTree tree;
    const auto canary = tree.write("canary.txt", "canary\n");
    for (const auto& name : c.regular)
      tree.write("logs/" + name, "earlier run\n");
    // Needed for the rows without earlier files, where nothing has created the directory yet, and
    // before the links are placed in it.
    tree.mkdir("logs");
    for (const auto& name : c.links)
      tree.symlink(canary.string(), "logs/" + name);
    std::filesystem::path file;
    // Returns an open descriptor that the caller must close, and stores the chosen path in `file`.
    // A negative result is a failure with its cause in `errno`.
    const int fd = create_log_file(tree / "logs", 42, file);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "new\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(file, tree / "logs" / c.created);
    // Reading back through the reported path proves that path and descriptor belong to the same
    // file.
    EXPECT_EQ(read_text(file), "new\n");
    // Had a link been followed, the new text would have ended up in the canary.
    EXPECT_EQ(read_text(canary), "canary\n");
    // Logs of earlier runs must be neither truncated nor appended to.
    for (const auto& name : c.regular)
      EXPECT_EQ(read_text(tree / "logs" / name), "earlier run\n");
  }
}

} // namespace
} // namespace kovrix::cli
