// End-to-end runs of the built `kovrix` binary on trees shaped by someone else: planted links,
// control characters and invalid UTF-8 in names, saved reports naming files outside the tree,
// and a stdout that cannot be written. Canary files outside the scanned tree must stay as they
// were.
#include "core/detection/fingerprint.h"
#include "core/detection/storage/fpcache.h"
#include "core/lang/language.h"
#include "core/report/json.h"
#include "tests/support/ast_builder.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"
#include "tests/support/sample_report.h"
#include "tests/support/waiting_fifo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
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

constexpr std::string_view kCanary = "canary\n";

// A scan root `repo` holding one copied function in two files, beside a directory `outside`
// holding a canary file that no run may change.
struct HostileTree {
  testing::FixtureTree tree;
  fs::path repo = tree / "repo";
  fs::path outside = tree / "outside";
  fs::path canary = outside / "canary.txt";

  HostileTree() {
    tree.write("outside/canary.txt", kCanary);
    const std::string source = read_bytes(fs::path(KOVRIX_FIXTURES_DIR) / "cli/one_copy/src/a.rs");
    tree.write("repo/src/a.rs", source);
    tree.write("repo/src/b.rs", source);
  }

  // The canary is unchanged and nothing else appeared beside it.
  void expect_outside_untouched() const {
    EXPECT_EQ(read_bytes(canary), kCanary);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"canary.txt"});
  }
};

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(HostileTreeTest, NothingIsWrittenThroughPlantedLinks) {
  struct Case {
    std::string name;
    std::function<void(const HostileTree&)> plant;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {".kovrix is a link out of the tree",
       [](const HostileTree& t) { fs::create_directory_symlink("../outside", t.repo / ".kovrix"); },
       {"repo", "--no-color"},
       1,
       "kovrix: repo/.kovrix is a symbolic link; kovrix never writes its cache, logs or reports "
       "through one. Remove the link (or run with --output elsewhere and --no-incremental).\n"},
      {"the cache directory is a link out of the tree",
       [](const HostileTree& t) {
         t.tree.mkdir("repo/.kovrix");
         fs::create_directory_symlink("../../outside", t.repo / ".kovrix/cache");
       },
       {"repo", "--no-color", "--output", "elsewhere/r"},
       1,
       "kovrix: repo/.kovrix/cache is a symbolic link"},
      {"log names planted as links to the canary",
       [](const HostileTree& t) {
         t.tree.mkdir("repo/out/logs");
         // Every name the run could pick in the next two minutes.
         const std::int64_t now = now_seconds();
         for (std::int64_t s = now - 2; s < now + 120; ++s)
           fs::create_symlink(t.canary,
                              t.repo / "out/logs" / ("kovrix-" + std::to_string(s) + ".log"));
       },
       {"repo", "--no-color", "--output", "repo/out/r"},
       0,
       "kovrix scanning repo for duplicated code..."},
      {"rerun copy onto a link to the canary",
       [](const HostileTree& t) { fs::create_symlink(t.canary, t.repo / "src/c.rs"); },
       {"repo", "--no-color", "--rerun-add", "repo/src/a.rs=repo/src/c.rs"},
       1,
       "--rerun-add path repo/src/c.rs is a symbolic link; a copy is never written through one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileTree t;
    c.plant(t);
    const ProcessRun run = run_kovrix(t.tree.root(), c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
    t.expect_outside_untouched();
  }

  // The run with planted log names wrote its log under a fresh name, as a regular file.
  HostileTree t;
  cases[2].plant(t);
  const ProcessRun run = run_kovrix(t.tree.root(), cases[2].args);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto at = run.err.find("log    → ");
  ASSERT_NE(at, std::string::npos);
  const std::string log = run.err.substr(at + 11, run.err.find('\n', at) - at - 11);
  EXPECT_THAT(log, ::testing::EndsWith("-1.log"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t.tree / log)));
  EXPECT_THAT(read_bytes(t.tree / log), HasSubstr("kovrix invoked"));
  t.expect_outside_untouched();
}

// A saved report whose first occurrence names `path` (bytes 0 to 40).
std::string report_naming(const std::string& path) {
  core::report::Report report = testing::sample_report();
  report.metrics.threshold = {};
  auto& occurrence = report.clusters.front().occurrences.front();
  occurrence.path = path;
  occurrence.start_byte = 0;
  occurrence.end_byte = 40;
  std::string json;
  EXPECT_TRUE(core::report::write_report_json(report, json, core::json::Layout::Pretty));
  return json;
}

TEST(HostileTreeTest, CardsReadOnlyFilesInsideTheRoot) {
  struct Case {
    std::string name;
    std::function<void(const HostileTree&)> plant;
    std::vector<std::string> args;
    bool snippet_shown;
  };
  const std::vector<Case> cases = {
      {"a saved report in the working directory names a file there",
       [](const HostileTree& t) {
         t.tree.write("secret.txt", "SECRET-TOKEN\n");
         t.tree.write("saved.json", report_naming("secret.txt"));
       },
       {"--from-report", "saved.json", "--output", "o/r"},
       false},
      {"a link inside the tree leads to a file outside",
       [](const HostileTree& t) {
         t.tree.write("secret.txt", "SECRET-TOKEN\n");
         fs::create_symlink("../secret.txt", t.repo / "link.rs");
         t.tree.write("saved.json", report_naming("link.rs"));
       },
       {"repo", "--from-report", "saved.json", "--output", "o/r"},
       false},
      {"a linked directory inside the tree leads outside",
       [](const HostileTree& t) {
         t.tree.write("secret.txt", "SECRET-TOKEN\n");
         fs::create_directory_symlink("..", t.repo / "up");
         t.tree.write("saved.json", report_naming("up/secret.txt"));
       },
       {"repo", "--from-report", "saved.json", "--output", "o/r"},
       false},
      {"a report in its default place reads its own tree",
       [](const HostileTree& t) {
         t.tree.write("repo/.kovrix/saved.json", report_naming("src/a.rs"));
       },
       {"--from-report", "repo/.kovrix/saved.json", "--output", "o/r"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileTree t;
    c.plant(t);
    const ProcessRun run = run_kovrix(t.tree.root(), c.args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string html = read_bytes(t.tree / "o/r.html");
    ASSERT_FALSE(html.empty());
    EXPECT_EQ(html.find("SECRET-TOKEN"), std::string::npos);
    EXPECT_EQ(html.find("compute_totals") != std::string::npos, c.snippet_shown);
  }
}

TEST(HostileTreeTest, ControlCharactersInNamesAreShownEscaped) {
  HostileTree t;
  fs::rename(t.repo / "src/a.rs", t.repo / "src/evil\x1b[31m\nname.rs");
  const ProcessRun run = run_kovrix(t.tree.root(), {"repo", "--no-color"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, Not(HasSubstr("\x1b")));
  EXPECT_THAT(run.err, HasSubstr("evil\\u{1b}[31m\\nname.rs"));
  const std::string text = read_bytes(t.repo / ".kovrix/kovrix-report.txt");
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  EXPECT_THAT(text, HasSubstr("src/evil\\u{1b}[31m\\nname.rs:"));
  // JSON has its own escapes and keeps the name exactly.
  EXPECT_THAT(read_bytes(t.repo / ".kovrix/kovrix-report.json"),
              HasSubstr("src/evil\\u001b[31m\\nname.rs"));
}

TEST(HostileTreeTest, MessagesNameTheRightThing) {
  struct Case {
    std::string name;
    std::function<void(const HostileTree&)> plant;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a file as the scan path",
       [](const HostileTree&) {},
       {"repo/src/a.rs"},
       1,
       "kovrix: scan path repo/src/a.rs is not a directory. Pass a directory (or --output to "
       "write the reports of a single file elsewhere).\n"},
      {"an output base with a trailing slash",
       [](const HostileTree&) {},
       {"repo", "--no-color", "--output", "outdir/"},
       0,
       "  report → outdir.{json,txt,html}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileTree t;
    c.plant(t);
    const ProcessRun run = run_kovrix(t.tree.root(), c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.err));
  }
}

// A report names its files by their paths as text, so a file whose name is not UTF-8 cannot be
// in one. It is left out with one warning naming it escaped, and everything else is reported:
// the reports of an earlier run are replaced, not left stale.
TEST(HostileTreeTest, AFileNameThatIsNotUtf8IsSkippedWithOneWarning) {
  HostileTree t;
  t.tree.write("repo/src/\xff\xfe\x80.rs", read_bytes(t.repo / "src/a.rs"));
  t.tree.write("repo/.kovrix/kovrix-report.json", "from an earlier run");
  const ProcessRun run =
      run_kovrix(t.tree.root(), {"repo", "--no-color", "--log-to-console"}, {{"NO_COLOR", "1"}});
  ASSERT_EQ(run.status, 0) << run.err;
  // The analysis walks the root's canonical form.
  const std::string warning = "WARN file skipped; its path is not valid UTF-8 path=\"" +
                              t.repo.string() + "/src/\\xFF\\xFE\\x80.rs\"\n";
  const auto first = run.err.find(warning);
  ASSERT_NE(first, std::string::npos) << run.err;
  EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << "one warning";

  const auto report =
      nlohmann::json::parse(read_bytes(t.repo / ".kovrix/kovrix-report.json"), nullptr, false);
  ASSERT_FALSE(report.is_discarded());
  ASSERT_EQ(report["clusters"].size(), 1U);
  std::vector<std::string> copies;
  for (const auto& occurrence : report["clusters"][0]["occurrences"])
    copies.push_back(occurrence["path"].get<std::string>());
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies, (std::vector<std::string>{"src/a.rs", "src/b.rs"}));
  EXPECT_THAT(read_bytes(t.repo / ".kovrix/kovrix-report.txt"), HasSubstr("src/b.rs"));
}

// A configuration that is not a file is refused as an unreadable or malformed one is, whether
// it is the root's own or named with --config: taking the defaults would silently turn off the
// threshold gate it was meant to set. A FIFO is refused without being opened, so the run never
// waits on it and a writer waiting on it keeps waiting.
TEST(HostileTreeTest, AConfigurationThatIsNoFileIsRefused) {
  enum class Plant { Fifo, Directory, LinkToNothing };
  struct Case {
    std::string name;
    std::string config; // relative to the tree
    Plant plant;
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the root's file a FIFO", "repo/.kovrix.toml", Plant::Fifo, {"repo"}, "not a regular file"},
      {"the root's file a directory",
       "repo/.kovrix.toml",
       Plant::Directory,
       {"repo"},
       "Is a directory (os error 21)"},
      {"the root's file a link to nothing",
       "repo/.kovrix.toml",
       Plant::LinkToNothing,
       {"repo"},
       "No such file or directory (os error 2)"},
      {"--config a FIFO",
       "gate.toml",
       Plant::Fifo,
       {"repo", "--config", "gate.toml"},
       "not a regular file"},
      {"--config a directory",
       "gate.toml",
       Plant::Directory,
       {"repo", "--config", "gate.toml"},
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileTree t;
    std::optional<testing::WaitingFifo> fifo;
    switch (c.plant) {
    case Plant::Fifo:
      fifo.emplace(t.tree / c.config);
      break;
    case Plant::Directory:
      t.tree.mkdir(c.config);
      break;
    case Plant::LinkToNothing:
      t.tree.symlink("ci/gate.toml", c.config);
      break;
    }
    std::vector<std::string> args = c.args;
    args.push_back("--no-color");
    const ProcessRun run = run_kovrix(t.tree.root(), args);
    EXPECT_EQ(run.status, 1) << run.err;
    // A --config file is named as given; the root's own file below the canonical root.
    const std::string shown =
        c.config.starts_with("repo/") ? (t.tree / c.config).string() : c.config;
    EXPECT_THAT(run.err, HasSubstr("kovrix: analysis pipeline failed: failed to read " + shown +
                                   ": " + c.reason + "\n"));
    EXPECT_FALSE(fs::exists(t.repo / ".kovrix/kovrix-report.json"));
    if (fifo) {
      EXPECT_TRUE(fifo->writer_still_waiting()) << "the FIFO was opened";
    }
  }
}

TEST(HostileTreeTest, HelpAndVersionIntoAFullDeviceFail) {
  if (!fs::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full";
  testing::FixtureTree tree;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--help"}, "kovrix: write help to stdout: No space left on device (os error 28)\n"},
      {{"-h"}, "kovrix: write help to stdout: No space left on device (os error 28)\n"},
      {{"--version"}, "kovrix: write version to stdout: No space left on device (os error 28)\n"},
      {{"-V", "--format", "json"},
       "kovrix: write version to stdout: No space left on device (os error 28)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessRun run = run_kovrix(tree.root(), c.args, {}, fs::path("/dev/full"));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
  }
}

// A fingerprint cache committed with the repository is not trusted: an entry whose tree cannot
// be a parse of its file (ranges past the end, a child outside its parent) is a miss, so the
// file is parsed again, its duplication found and the entry rewritten.
TEST(HostileTreeTest, CommittedCacheEntriesThatDoNotFitTheirFileAreParsedAgain) {
  struct Case {
    std::string name;
    std::function<testing::AstSketch(const testing::AstSketch& parsed, std::uint64_t size)> craft;
  };
  const std::vector<Case> cases = {
      {"an empty tree ending past the file",
       [](const testing::AstSketch& parsed, std::uint64_t size) {
         testing::AstSketch root = parsed;
         root.children.clear();
         root.end_byte = size + 4096;
         return root;
       }},
      {"a child reaching past its parent",
       [](const testing::AstSketch& parsed, std::uint64_t) {
         testing::AstSketch root = parsed;
         root.children.clear();
         root.children.push_back(parsed);
         root.children.back().children.clear();
         root.children.back().end_byte = parsed.end_byte + 1;
         return root;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileTree t;
    const auto* rust = core::lang::language_support_for_path("a.rs");
    ASSERT_NE(rust, nullptr);
    auto cache = core::FingerprintCache::open(t.repo, rust->name, 30);
    ASSERT_TRUE(cache.has_value());
    std::vector<fs::path> entries;
    for (const char* name : {"src/a.rs", "src/b.rs"}) {
      const std::string source = read_bytes(t.repo / name);
      auto parsed = rust->parse(source, 0);
      ASSERT_TRUE(parsed.has_value());
      const core::lang::AstTree crafted =
          testing::ast_tree(c.craft(testing::ast_sketch(parsed->root()), source.size()));
      ASSERT_FALSE(cache->write(source, crafted.root(),
                                core::fingerprint_tree(crafted.root(), 30, rust->name)));
      entries.push_back(cache->entry_path(source));
    }
    const std::string planted = read_bytes(entries[0]);

    const ProcessRun run = run_kovrix(t.tree.root(), {"repo", "--no-color", "--fail-over", "5"});
    EXPECT_EQ(run.status, 3) << run.err;
    std::string logs;
    for (const auto& log : fs::directory_iterator(t.repo / ".kovrix/logs"))
      logs += read_bytes(log.path());
    EXPECT_THAT(logs, HasSubstr("fingerprint cache entry unreadable — treating as miss"));
    EXPECT_NE(read_bytes(entries[0]), planted) << "the entry is rewritten from the parse";
    EXPECT_TRUE(cache->read(read_bytes(t.repo / "src/a.rs"), 0).has_value());
  }
}

// Temporary files that killed runs left under `.kovrix` are removed by the next run that writes
// there; those of a process that still runs stay.
TEST(HostileTreeTest, TemporariesOfKilledRunsAreRemoved) {
  HostileTree t;
  const pid_t ended = ::fork();
  if (ended == 0)
    ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  const auto* rust = core::lang::language_support_for_path("a.rs");
  ASSERT_NE(rust, nullptr);
  auto cache = core::FingerprintCache::open(t.repo, rust->name, 30);
  ASSERT_TRUE(cache.has_value());
  const auto temporary = [](const fs::path& dir, std::string_view name, pid_t pid) {
    return dir / (std::string(name) + ".tmp-" + std::to_string(pid) + "-0");
  };
  const fs::path state = t.repo / ".kovrix/cache";
  const std::vector<fs::path> stale = {temporary(cache->dir(), "a.bin", ended),
                                       temporary(state, "run-cache.bin", ended)};
  const std::vector<fs::path> kept = {temporary(cache->dir(), "b.bin", running),
                                      temporary(state, "run-cache.bin", running)};
  for (const auto& path : stale)
    t.tree.write(fs::relative(path, t.tree.root()).string(), "partial");
  for (const auto& path : kept)
    t.tree.write(fs::relative(path, t.tree.root()).string(), "partial");

  const ProcessRun run = run_kovrix(t.tree.root(), {"repo", "--no-color"});
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
  EXPECT_EQ(run.status, 0) << run.err;
  for (const auto& path : stale)
    EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept)
    EXPECT_TRUE(fs::exists(path)) << path;
}

} // namespace
} // namespace kovrix
