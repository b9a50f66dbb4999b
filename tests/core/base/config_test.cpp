/*
 * Checks how TOML text turns into a configuration and how the result is used. parse_raw_config
 * gives raw sections or an error string; Config::load and load_for_root read a file, validate its
 * values and give a Config or a CoreError with a kind and a message. The loaded Config then
 * answers which files are excluded and how a language's boilerplate is treated. Tests that need
 * files plant them in fixture trees of their own, so no test depends on another. Many messages are
 * compared word for word, so a change in wording fails here.
 */
#include "core/base/config.h"

#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::core::config {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;

// Text that parses when it should not yields the marker `<parsed>`, so the caller's comparison
// fails and shows why, and error() is not called on a result that holds a value.
std::string parse_error(std::string_view text) {
  const auto raw = parse_raw_config(text);
  return raw ? std::string("<parsed>") : raw.error();
}

// The last line of a reader error: the message itself.
std::string last_line(const std::string& text) {
  // One trailing newline is dropped first, or rfind would stop at it and the result would be
  // empty: "a\nb\n" gives "b". Without any newline rfind returns npos, npos + 1 wraps to 0 and the
  // whole text comes back.
  std::string t = text;
  if (!t.empty() && t.back() == '\n')
    t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

TEST(ConfigTest, UnknownVariantNamesLineColumnAndSpellings) {
  FixtureTree dir;
  // The capital K is the mistake: the modes are matched with case.
  const fs::path file = dir.write(".kovrix.toml", "[ranking]\nstructural_only = \"Keep\"\n");
  const auto config = Config::load(file, dir.root());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind, CoreError::Kind::ConfigParse);
  const std::string msg = config.error().message();
  // Line and column count from 1 and point at the value, not the key: `structural_only = ` takes
  // 18 characters, so the opening quote is at column 19. The six carets checked below cover
  // `"Keep"` with its quotes.
  EXPECT_TRUE(msg.starts_with("failed to parse exclusion config " + file.native() +
                              ": TOML parse error at line 2, column 19"))
      << msg;
  EXPECT_NE(msg.find("unknown variant `Keep`, expected one of `demote`, `ignore`, `keep`"),
            std::string::npos)
      << msg;
  // The frame shows the offending line with a marker under the value.
  EXPECT_NE(msg.find("2 | structural_only = \"Keep\"\n  |                   ^^^^^^\n"),
            std::string::npos)
      << msg;
}

TEST(ConfigTest, ReaderMessages) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  // The mode cases mark out the table form of a mode: exactly one key, a known mode name, whose
  // value is an empty table or an empty array. The last case shows that a key nobody reads still
  // has its value parsed: 1e400 is beyond the range of a double, so it fails even under an unknown
  // table.
  const std::vector<Case> cases = {
      {"string for a list", "[defaults]\nexclude = \"x\"\n",
       "invalid type: string \"x\", expected a sequence"},
      {"non-string element", "[defaults]\nexclude = [\"a\", 5]\n",
       "invalid type: integer `5`, expected a string"},
      {"string for a section", "ranking = \"x\"\n",
       "invalid type: string \"x\", expected struct RawRanking"},
      {"bool key", "[analysis]\ninclude_dependencies = 1\n",
       "invalid type: integer `1`, expected a boolean"},
      {"float key", "[threshold]\nmax_duplication_percent = \"5\"\n",
       "invalid type: string \"5\", expected f64"},
      {"integral float found", "[report]\nsplit_by_language = 5.0\n",
       "invalid type: floating point `5.0`, expected a boolean"},
      {"language not a table", "language = []\n", "invalid type: sequence, expected a map"},
      {"language section", "[language]\ncsharp = 1\n",
       "invalid type: integer `1`, expected struct RawSection"},
      {"boilerplate section", "[defaults]\nboilerplate = true\n",
       "invalid type: boolean `true`, expected struct RawBoilerplate"},
      {"datetime arrives as map", "[analysis]\ninclude_dependencies = 2024-01-01\n",
       "invalid type: map, expected a boolean"},
      {"mode not string or table", "[ranking]\ndata_clones = 1\n", "wanted string or table"},
      {"mode empty table", "[ranking]\ndata_clones = {}\n",
       "wanted exactly 1 element, found 0 elements"},
      {"mode two entries", "[ranking]\ndata_clones = { keep = [], demote = [] }\n",
       "wanted exactly 1 element, more than 1 element"},
      {"mode value integer", "[ranking]\ndata_clones = { keep = 1 }\n",
       "expected table, found integer"},
      {"mode value table", "[ranking]\ndata_clones = { keep = { a = 1 } }\n",
       "expected empty table"},
      {"mode value array", "[ranking]\ndata_clones = { keep = [1] }\n", "expected empty array"},
      {"mode unknown key", "[ranking]\ndata_clones = { Keep = {} }\n",
       "unknown variant `Keep`, expected one of `demote`, `ignore`, `keep`"},
      {"boilerplate variant", "[defaults.boilerplate]\nimports = \"all\"\n",
       "unknown variant `all`, expected `suppress` or `report`"},
      {"overflow under unknown key", "[whatever]\nx = 1e400\n", "floating-point number overflowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = parse_error(c.text);
    // Only the beginning and the last line are pinned; the position and the source frame between
    // them are left to the tests that check a given line and column.
    EXPECT_TRUE(err.starts_with("TOML parse error at line ")) << err;
    EXPECT_EQ(last_line(err), c.message) << err;
  }
  EXPECT_TRUE(parse_error("[x]\na = 1\na = 2\n").starts_with("TOML parse error at line 3, column"));
  // The newline in the prefix ends the number, so column 5, where the value starts, cannot pass
  // for 50 or more.
  EXPECT_TRUE(parse_error("a = 1e400\n").starts_with("TOML parse error at line 1, column 5\n"));
}

TEST(ConfigTest, ReaderAcceptsFormsAndSkipsUnknownKeys) {
  // Mixes the accepted spellings: dotted keys, inline tables, modes as a string or a one-key
  // table, an integer where a float is wanted, and an inline table spread over lines with a
  // trailing comma. Unknown keys stand at the top level, inside known sections and as a table of
  // their own, and none of them may stop the parse.
  const auto raw = parse_raw_config(R"(
top_level_unknown = { nested = [1, 2] }
report.split_by_language = true

[defaults]
exclude = ["gen/**", "*.pb.go"]
boilerplate = { imports = { report = [] }, unknown = "x" }
extra = 1.5

[language.python]
report_hide = ["tests/**"]

[language.CSharp]
boilerplate = { imports = "suppress" }

[threshold]
max_duplication_percent = 5

[analysis]
include_dependencies = true
other = "x"

[ranking]
data_clones = {
  keep = {},
}
data_clone_weight = 0.5
structural_only = "ignore"
structural_only_weight = inf

[unknown_table]
x = nan
)");
  ASSERT_TRUE(raw.has_value()) << raw.error();
  EXPECT_EQ(raw->defaults.exclude, (std::vector<std::string>{"gen/**", "*.pb.go"}));
  EXPECT_EQ(raw->defaults.boilerplate.imports, BoilerplateMode::Report);
  // Must stop the test on a mismatch, because the lines below index both elements.
  ASSERT_EQ(raw->language.size(), 2u);
  EXPECT_EQ(raw->language[0].first, "python"); // file order
  EXPECT_EQ(raw->language[0].second.report_hide, std::vector<std::string>{"tests/**"});
  // The section name is kept as written, without folding its case.
  EXPECT_EQ(raw->language[1].first, "CSharp");
  EXPECT_EQ(raw->language[1].second.boilerplate.imports, BoilerplateMode::Suppress);
  ASSERT_TRUE(raw->threshold.has_value());
  EXPECT_EQ(raw->threshold->max_duplication_percent, 5.0);
  EXPECT_TRUE(raw->analysis.include_dependencies);
  // Not set in the text although its section is present, so the default shows through.
  EXPECT_FALSE(raw->analysis.allow_cross_language_comparison);
  EXPECT_TRUE(raw->report.split_by_language);
  EXPECT_EQ(raw->ranking.data_clones, RankingMode::Keep);
  EXPECT_EQ(raw->ranking.structural_only, RankingMode::Ignore);
  EXPECT_EQ(raw->ranking.data_clone_weight, 0.5);
  // Infinity passes at this stage: the raw reader checks types, and the finite and range checks
  // belong to Config::load.
  EXPECT_TRUE(std::isinf(*raw->ranking.structural_only_weight));

  const auto empty = parse_raw_config("# only a comment\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->threshold.has_value());
  // Absence has two levels: no section leaves `threshold` itself empty, while a bare header gives
  // a threshold without a limit.
  const auto bare_threshold = parse_raw_config("[threshold]\n");
  ASSERT_TRUE(bare_threshold.has_value());
  EXPECT_FALSE(bare_threshold->threshold->max_duplication_percent.has_value());
}

TEST(ConfigTest, ValidationMessagesInOrder) {
  struct Case {
    const char* name;
    const char* text;
    const char* message; // empty: loads
  };
  // The threshold range includes both ends, the weight range excludes 0 and includes 1. Finiteness
  // is tested before range, so -inf is called not finite instead of out of range. The last two
  // cases break several rules at once and show the order of the checks: threshold,
  // data_clone_weight, then structural_only_weight, whatever the order in the file. Only the first
  // failure is reported.
  const std::vector<Case> cases = {
      {"threshold 0", "[threshold]\nmax_duplication_percent = 0\n", ""},
      {"threshold 100", "[threshold]\nmax_duplication_percent = 100\n", ""},
      {"threshold above", "[threshold]\nmax_duplication_percent = 100.5\n",
       "threshold must be within [0.0, 100.0], got 100.5"},
      {"threshold negative", "[threshold]\nmax_duplication_percent = -1\n",
       "threshold must be within [0.0, 100.0], got -1"},
      {"threshold nan", "[threshold]\nmax_duplication_percent = nan\n",
       "threshold must be a finite number, got NaN"},
      {"threshold inf", "[threshold]\nmax_duplication_percent = inf\n",
       "threshold must be a finite number, got inf"},
      {"weight 1", "[ranking]\ndata_clone_weight = 1\n", ""},
      {"weight 0", "[ranking]\ndata_clone_weight = 0\n",
       "data_clone_weight must be in the range (0.0, 1.0], got 0"},
      {"weight -inf", "[ranking]\ndata_clone_weight = -inf\n",
       "data_clone_weight must be finite, got -inf"},
      {"structural weight", "[ranking]\nstructural_only_weight = 1.5\n",
       "structural_only_weight must be in the range (0.0, 1.0], got 1.5"},
      {"threshold first",
       "[threshold]\nmax_duplication_percent = 150\n[ranking]\ndata_clone_weight = 2\n"
       "structural_only_weight = 3\n",
       "threshold must be within [0.0, 100.0], got 150"},
      {"data weight before structural",
       "[ranking]\nstructural_only_weight = 3\ndata_clone_weight = 2\n",
       "data_clone_weight must be in the range (0.0, 1.0], got 2"},
  };
  FixtureTree dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.write("c.toml", c.text);
    const auto config = Config::load(file, dir.root());
    if (std::string(c.message).empty()) {
      // The streamed message is evaluated only if the expectation fails, so error() is not reached
      // for a config that loaded.
      EXPECT_TRUE(config.has_value()) << config.error().message();
      continue;
    }
    ASSERT_FALSE(config.has_value());
    // Weights share this kind with the threshold, so their messages also begin with "invalid
    // threshold in".
    EXPECT_EQ(config.error().kind, CoreError::Kind::ConfigThreshold);
    EXPECT_EQ(config.error().message(), "invalid threshold in " + file.native() + ": " + c.message);
  }
}

TEST(ConfigTest, BadPatternReportedBeforeThreshold) {
  FixtureTree dir;
  // Two errors in one file: an unclosed brace in a language section and a limit of 900, above the
  // allowed 100. The kind returned tells which check comes first. The valid patterns around the
  // broken one must not be named in the message.
  const fs::path file = dir.write(
      "c.toml", "[language.rust]\nexclude = [\"ok\", \"src/{a,b\"]\n[defaults]\nexclude = "
                "[\"x\"]\n[threshold]\nmax_duplication_percent = 900\n");
  const auto config = Config::load(file, dir.root());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind, CoreError::Kind::ConfigPattern);
  EXPECT_EQ(config.error().message(),
            "invalid glob pattern src/{a,b in " + file.native() +
                ": error parsing glob 'src/{a,b': unclosed alternate group; missing '}' (maybe "
                "escape '{' with '[{]'?)");
}

TEST(ConfigTest, LoadedValuesAndDefaults) {
  FixtureTree dir;
  const fs::path file = dir.write(".kovrix.toml", R"(
[defaults]
boilerplate.imports = "report"
[language.python]
boilerplate.imports = "suppress"
[language.go]
exclude = ["*_test.go"]
[threshold]
max_duplication_percent = 12.5
[analysis]
allow_cross_language_comparison = true
[report]
split_by_language = true
[ranking]
data_clones = "ignore"
structural_only = { keep = [] }
data_clone_weight = 0.25
)");
  const auto config = Config::load_for_root(dir.root());
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->path, dir.root() / ".kovrix.toml");
  EXPECT_EQ(config->root, dir.root());
  EXPECT_EQ(config->max_duplication_percent, 12.5);
  EXPECT_EQ(config->data_clone_weight, 0.25);
  // The file sets the other ranking keys but not this one, so a partly filled section keeps the
  // default for what it leaves out.
  EXPECT_EQ(config->structural_only_weight, 0.15);
  EXPECT_EQ(config->data_clones, RankingMode::Ignore);
  EXPECT_EQ(config->structural_only, RankingMode::Keep);
  EXPECT_TRUE(config->allow_cross_language_comparison);
  EXPECT_FALSE(config->include_dependencies);
  EXPECT_TRUE(config->split_by_language);
  EXPECT_EQ(config->boilerplate_imports, BoilerplateMode::Report);
  // A language's own section wins over `[defaults]`, so python suppresses although the default is
  // report. The lookup minds case: "Python" finds no section and gets the default.
  EXPECT_EQ(config->boilerplate_mode("python"), BoilerplateMode::Suppress);
  EXPECT_EQ(config->boilerplate_mode("go"), BoilerplateMode::Report);   // section without it
  EXPECT_EQ(config->boilerplate_mode("rust"), BoilerplateMode::Report); // no section
  EXPECT_EQ(config->boilerplate_mode("Python"), BoilerplateMode::Report);
}

TEST(ConfigTest, LoadForRootFallsBackOnlyWhenNothingIsThere) {
  FixtureTree dir;
  // With no file the load still succeeds; the empty path is how a caller can tell defaults from a
  // loaded file.
  const auto missing = Config::load_for_root(dir.root());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->root, dir.root());
  EXPECT_TRUE(missing->path.empty());
  EXPECT_FALSE(missing->max_duplication_percent.has_value());
  EXPECT_EQ(missing->data_clone_weight, 0.15);
  EXPECT_EQ(missing->structural_only, RankingMode::Demote);
  EXPECT_TRUE(missing->exclude.empty());
  EXPECT_FALSE(missing->split_by_language);

  // Anything at the name was meant as the configuration: refused, never the defaults.
  FixtureTree with_dir;
  // A directory exists under the name but cannot be read as a file, so the error must come through
  // instead of being taken for a missing configuration.
  fs::create_directory(with_dir.root() / ".kovrix.toml");
  const auto directory = Config::load_for_root(with_dir.root());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "failed to read " +
                                             (with_dir.root() / ".kovrix.toml").native() +
                                             ": Is a directory (os error 21)");

  FixtureTree bad_utf8;
  // The byte 0xFF cannot occur in UTF-8. The kind is Io, not ConfigParse, because the encoding is
  // refused as part of reading the file, before any TOML error can arise.
  bad_utf8.write(".kovrix.toml", "a = \"\xFF\"\n");
  const auto invalid = Config::load_for_root(bad_utf8.root());
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().kind, CoreError::Kind::Io);
  EXPECT_TRUE(invalid.error().message().ends_with(": stream did not contain valid UTF-8"));

  // A path given to load has no fallback: a missing file is an error here, where load_for_root
  // would return the defaults.
  const auto absent = Config::load(dir.root() / "nope.toml", dir.root());
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "failed to read " + (dir.root() / "nope.toml").native() +
                                          ": No such file or directory (os error 2)");
}

TEST(ConfigTest, ConfigurationThatIsNoRegularFileIsAnIoError) {
  struct Case {
    const char* name;
    std::function<fs::path(const FixtureTree&)> plant;
    const char* error;
  };
  // Each file would hurt a plain read in its own way: opening a FIFO can block until a writer
  // appears, /dev/zero never ends, and the last one is huge. The loader has to refuse them with an
  // error and return.
  const Case cases[] = {
      {"FIFO",
       [](const FixtureTree& t) {
         EXPECT_EQ(::mkfifo((t / "c.toml").c_str(), 0600), 0);
         return t / "c.toml";
       },
       "not a regular file"},
      {"link to /dev/zero", [](const FixtureTree& t) { return t.symlink("/dev/zero", "c.toml"); },
       "not a regular file"},
      {"sparse 1 GiB",
       [](const FixtureTree& t) {
         const auto p = t.write("c.toml", "");
         // Growing the file by resizing gives it a length of 1 GiB without writing data. It is a
         // regular file, so the size limit of 4194304 bytes, which is 4 MiB, is what refuses it.
         fs::resize_file(p, std::uint64_t{1} << 30);
         return p;
       },
       "larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree dir;
    const fs::path file = c.plant(dir);
    const auto config = Config::load(file, dir.root());
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(config.error().message(), "failed to read " + file.string() + ": " + c.error);
  }
}

TEST(ConfigTest, UnreadableFileIsAnIoError) {
  // Root can read a file whatever its mode, so the load would succeed and the test would fail for
  // no fault of the loader.
  if (::geteuid() == 0)
    GTEST_SKIP() << "permission bits do not stop root";
  FixtureTree dir;
  const fs::path file = dir.write(".kovrix.toml", "");
  ::chmod(file.c_str(), 0);
  // The file is empty and would load if it could be read, so the error can only come from the
  // permissions. It also shows that an unreadable file does not fall back to the defaults.
  const auto config = Config::load_for_root(dir.root());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind, CoreError::Kind::Io);
  EXPECT_TRUE(config.error().message().ends_with("Permission denied (os error 13)"));
}

TEST(ConfigTest, ExclusionRule) {
  FixtureTree dir;
  // Later patterns override earlier ones, so `!keep.min.js` takes that file back out of
  // `*.min.js`. The leading slash ties `/top.rs` to the root, which is why src/top.rs stays in.
  dir.write("c.toml", R"(
[defaults]
exclude = ["gen/**", "gen2/", "*.min.js", "!keep.min.js", "/top.rs"]
[language.python]
exclude = ["scripts/**"]
)");
  // The root is a relative path apart from the fixture directory: exclusion is decided from the
  // path text, and the files in the cases are never created. The leading `./` is dropped from the
  // matcher's root, yet paths that carry it still match.
  const auto config = Config::load(dir.root() / "c.toml", "./repo");
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->exclude.root(), "repo");

  struct Case {
    const char* path;
    const char* language; // nullptr: unknown
    bool excluded;
  };
  // Beyond the patterns, some directory names are excluded without being configured: node_modules,
  // dist, build and target. They match a whole path component in any case, so Build and DIST count
  // while my_build and builds do not. A language's patterns apply only to files of that language,
  // so scripts/run.py is kept when its language is unknown or the file is TypeScript.
  const std::vector<Case> cases = {
      {"./repo/gen/a/b.rs", "rust", true},
      {"./repo/gen2/a.rs", "rust", false}, // a directory-only line never matches a file
      {"./repo/web/app.min.js", "javascript", true},
      {"./repo/web/keep.min.js", "javascript", false},
      {"./repo/top.rs", "rust", true},
      {"./repo/src/top.rs", "rust", false},
      {"./repo/scripts/run.py", "python", true},
      {"./repo/scripts/run.ts", "typescript", false},
      {"./repo/scripts/run.py", nullptr, false},
      {"./repo/web/node_modules/x/index.js", "javascript", true},
      {"./repo/web/dist/app.js", "javascript", true},
      {"./repo/Build/x.ts", "typescript", true},
      {"./repo/DIST/y.js", "javascript", true},
      {"./repo/my_build/x.ts", "typescript", false},
      {"./repo/builds/x.ts", "typescript", false},
      {"./repo/src/target", "rust", true},          // the file name counts too
      {"elsewhere/dist/x.ts", "typescript", false}, // not under the root: no built-in test
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto lang = c.language ? std::optional<std::string_view>(c.language) : std::nullopt;
    EXPECT_EQ(config->is_excluded(c.path, lang), c.excluded);
  }

  // Changed on a copy, so the flag is the sole difference from the config tested above. It lets
  // node_modules back in but not target, which stays excluded.
  Config with_deps = *config;
  with_deps.include_dependencies = true;
  EXPECT_FALSE(with_deps.is_excluded("./repo/web/node_modules/x/index.js", "javascript"));
  EXPECT_TRUE(with_deps.is_excluded("./repo/crates/target/gen.rs", "rust"));
}

TEST(ConfigTest, RootDotStaysDot) {
  FixtureTree dir;
  dir.write("c.toml", "[defaults]\nreport_hide = [\"tests/**\"]\n");
  const auto config = Config::load(dir.root() / "c.toml", ".");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->report_hide.root(), ".");
  EXPECT_EQ(config->report_hide.matched("./tests/a.rs", false), glob::Match::Ignore);
}

TEST(ConfigTest, ParseRankingMode) {
  EXPECT_EQ(parse_ranking_mode("demote"), RankingMode::Demote);
  EXPECT_EQ(parse_ranking_mode("ignore"), RankingMode::Ignore);
  EXPECT_EQ(parse_ranking_mode("keep"), RankingMode::Keep);
  EXPECT_EQ(parse_ranking_mode("Keep").error(), "expected demote|ignore|keep, got Keep");
  // The input is not trimmed, and the message repeats it as given: the two spaces after "got" are
  // the message's own and the one from the input.
  EXPECT_EQ(parse_ranking_mode(" keep").error(), "expected demote|ignore|keep, got  keep");
}

TEST(ConfigTest, WatchPaths) {
  FixtureTree dir;
  // The default name is listed even though no such file exists yet. It comes back as joined, since
  // fs::canonical fails for a path that is not there.
  const auto before = config_watch_paths(dir.root(), std::nullopt);
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0], dir.root() / ".kovrix.toml"); // not canonical: it does not exist

  dir.write(".kovrix.toml", "");
  const fs::path explicit_file = dir.write("custom.toml", "");
  // The root is spelled with an extra "." and a trailing separator, so the result equals the
  // canonical path only if the function resolves it. The root's own file comes first, the explicit
  // one second.
  const auto both = config_watch_paths(dir.root() / "." / "", explicit_file);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0], fs::canonical(dir.root() / ".kovrix.toml"));
  EXPECT_EQ(both[1], fs::canonical(explicit_file));
}

TEST(ConfigTest, StructuralOnlyOptionOverridesTheFileAndTheDefaults) {
  FixtureTree dir;
  const fs::path file = dir.write(".kovrix.toml", "[ranking]\nstructural_only = \"ignore\"\n");
  // The file says ignore and the built-in default is demote, so keep can only come from this
  // option, whichever of the three entry points is used.
  const LoadOptions keep{.structural_only = RankingMode::Keep};
  EXPECT_EQ(Config::load_for_root(dir.root(), keep)->structural_only, RankingMode::Keep);
  EXPECT_EQ(Config::load(file, dir.root(), keep)->structural_only, RankingMode::Keep);
  EXPECT_EQ(Config::defaults(dir.root(), keep).structural_only, RankingMode::Keep);
  EXPECT_EQ(Config::defaults(dir.root(), keep).root, dir.root());
  // Without the option the file's and the default mode apply, also after a load with it.
  EXPECT_EQ(Config::load_for_root(dir.root())->structural_only, RankingMode::Ignore);
  EXPECT_EQ(Config::defaults(dir.root()).structural_only, RankingMode::Demote);
  // With no file present load_for_root takes its fallback path, and the option has to reach the
  // defaults made there as well.
  FixtureTree empty;
  EXPECT_EQ(Config::load_for_root(empty.root(), keep)->structural_only, RankingMode::Keep);
}

} // namespace
} // namespace kovrix::core::config
