/*
 * Opens pipeline sessions over fixture trees on disk, then edits those trees and checks the
 * resulting reports, file ids, log events and cache counts. Most tests write files, open a
 * session, change the disk and pass the changed paths to update_files, in that order, because the
 * session reads a change when it is told of it. An update answers with an error, with none when no
 * run was needed, or with a new report. Log captures start just before the call under test, so
 * earlier events do not count. The update tests share one session whose first three files hold ids
 * 0 to 2, so the next new path gets id 3.
 */
#include "core/pipeline/session.h"

#include "core/base/discover.h"
#include "core/base/log.h"
#include "core/detection/pair.h"
#include "core/report/json.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/renamed_copies.h"
#include "tests/support/sample_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix::core::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::compact_json;
using testing::FixtureTree;
using testing::python_copy;
using testing::rust_copy;
using testing::typescript_copy;
using testing::write_python_pair_and_unrelated;

// Opens without a configuration path and with default run options. Tests that need a named
// configuration file or other options, such as kept signatures, call PipelineSession::open
// themselves.
CoreResult<PipelineSession::Opened> open_session(const fs::path& root, bool incremental = false) {
  return PipelineSession::open(root, /*min_nodes=*/30, incremental, std::nullopt, RunOptions{});
}

// The answer has two layers: the outer one holds an error, and the inner optional is empty when
// the change set needed no run. Tests therefore assert the outer layer before they look at the
// inner one.
CoreResult<std::optional<report::Report>> update(PipelineSession& session,
                                                 std::initializer_list<fs::path> changed) {
  // A named vector keeps the paths alive and contiguous for the whole update_files call.
  const std::vector<fs::path> paths(changed);
  return session.update_files(paths, RunOptions{});
}

/// Every path the session has handed an id, by id.
std::vector<fs::path> paths_of(const PipelineSession& session) {
  // Copied out of the table, so that a list taken before an update can still be compared with the
  // one after it.
  const auto paths = session.files().paths();
  return {paths.begin(), paths.end()};
}

// Matches the whole message text and returns pointers into `events`. A caller that reads the
// events must keep that vector alive in a local; one that just counts them within a single
// expression may pass a temporary.
std::vector<const log::Event*> events_named(const std::vector<log::Event>& events,
                                            std::string_view message) {
  std::vector<const log::Event*> out;
  for (const auto& e : events)
    if (e.message == message)
      out.push_back(&e);
  return out;
}

// A missing field turns into the text "<missing>", so an expectation on it fails with a readable
// value instead of dereferencing null.
std::string field_text(const log::Event& event, std::string_view name) {
  const auto* f = event.field(name);
  return f == nullptr ? "<missing>" : f->value.render();
}

// ---- open ----------------------------------------------------------------------------------

TEST(SessionTest, RenamedCopiesFormOneClusterOfTwo) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  auto opened = open_session(tree.root());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const auto& report = opened->report;
  ASSERT_EQ(report.clusters.size(), 1u) << compact_json(report);
  const auto& cluster = report.clusters[0];
  EXPECT_EQ(cluster.size, 2u);
  // Compared exactly: renaming must cost nothing in the structural signal, so even a value
  // slightly below 1.0 fails.
  EXPECT_EQ(cluster.signals.structural, 1.0);
  ASSERT_EQ(cluster.occurrences.size(), 2u);
  std::vector<std::string> paths{cluster.occurrences[0].path.string(),
                                 cluster.occurrences[1].path.string()};
  // The order of the two occurrences is not what this test pins down, so the paths are sorted
  // before the comparison.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"a.py", "b.py"}));
  // The unrelated file counts as analysed although it is in no cluster: three files, two of them
  // clustered.
  EXPECT_EQ(report.files_analysed, 3u);
  EXPECT_EQ(report.min_nodes, 30u);
}

TEST(SessionTest, RootIsCanonicalisedAndIdsFollowTheWalk) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  tree.write("src/lib.rs", rust_copy("r_"));
  tree.write("src/deep/mod.rs", "fn f() {}\n");
  FixtureTree links;
  links.symlink(tree.root().string(), "alias");
  // A relative root is resolved against the working directory of the process, so the relative
  // spelling is built from there.
  const fs::path relative = fs::relative(tree.root(), fs::current_path());
  ASSERT_TRUE(relative.is_relative());

  // The walk order is readdir order; the session must number files exactly as discovery does.
  const auto config = config::Config::load_for_root(tree.root());
  ASSERT_TRUE(config.has_value());
  const auto walk = discover::discover_files(tree.root(), lang::extension_languages(), *config);
  // Three Python files from the helper plus the two Rust files. The count is asserted first
  // because the loops below take their ids from this list.
  ASSERT_EQ(walk.paths.size(), 5u);

  const struct {
    const char* name;
    fs::path root;
  } cases[] = {
      {"absolute", tree.root()},
      {"relative", relative},
      {"through a symbolic link", links / "alias"},
      {"with dot components", tree.root() / "src" / ".." / "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_session(c.root);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const auto& session = opened->session;
    // Each spelling must end up as the same canonical root, or the paths compared next would
    // differ in their prefix.
    EXPECT_EQ(session.root(), tree.root());
    EXPECT_EQ(paths_of(session), walk.paths);
    // Ids are dense and start at zero: the file at position 2 of the walk has id 2.
    for (std::uint32_t id = 0; id < walk.paths.size(); ++id)
      EXPECT_EQ(session.file_id(walk.paths[id]), id);
    EXPECT_EQ(session.files_analysed(), 5u);
  }
}

TEST(SessionTest, FileIdIgnoresHowThePathIsSpelt) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  tree.write("src/pkg/mod.py", "y = 2\n");
  tree.write("notes.txt", "not a source\n");
  // This file has the same name and bytes as the analysed src/pkg/mod.py, so its location is what
  // sets it apart in the lookup below.
  FixtureTree outside;
  outside.write("mod.py", "y = 2\n");
  auto opened = open_session(tree.root());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const auto& session = opened->session;
  // The absolute path gives the reference id; the relative, dotted and doubled-slash spellings
  // below must all map to it.
  const auto id = session.file_id(tree.root() / "src/pkg/mod.py");
  ASSERT_TRUE(id.has_value());

  const std::string root = tree.root().string();
  for (const std::string& spelling : std::vector<std::string>{
           "src/pkg/mod.py", "./src/pkg/mod.py", "src//pkg/./mod.py", "src/pkg/../pkg/mod.py",
           root + "/src/pkg/mod.py", root + "//src///pkg/mod.py", root + "/./src/pkg/mod.py"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(session.file_id(spelling), id);
  }
  // Four ways to have no id: a file that is not a source, a name that does not exist, a source
  // outside the root, and a directory that contains an analysed file but is not one itself.
  EXPECT_EQ(session.file_id("notes.txt"), std::nullopt);
  EXPECT_EQ(session.file_id("src/pkg/missing.py"), std::nullopt);
  EXPECT_EQ(session.file_id(outside / "mod.py"), std::nullopt);
  EXPECT_EQ(session.file_id("src/pkg"), std::nullopt);
}

TEST(SessionTest, EmptyOrMissingRootOpensWithTheNoFilesWarning) {
  FixtureTree tree;
  const struct {
    const char* name;
    fs::path root;
    bool exists;
  } cases[] = {
      {"empty directory", tree.root(), true},
      {"missing directory", tree.root() / "nowhere", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the first case's events out of the counts expected to be
    // exactly one.
    log::ScopedCapture capture;
    auto opened = open_session(c.root);
    // A root that does not exist is no error, unlike one that exists but may not be read, which
    // UnreadableRootIsAnErrorButUnreadableSubdirectoriesAreSkipped covers.
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_TRUE(opened->report.clusters.empty());
    EXPECT_EQ(opened->report.files_analysed, 0u);
    EXPECT_EQ(opened->session.root(), c.root);

    const auto events = capture.events();
    const auto init = events_named(events, "pipeline session initialising");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(field_text(*init[0], "root_exists"), c.exists ? "true" : "false");
    EXPECT_EQ(field_text(*init[0], "root_is_dir"), c.exists ? "true" : "false");
    const auto warn = events_named(
        events, "no source files discovered — check workspace root and language support");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0]->level, log::Level::Warn);
    EXPECT_EQ(warn[0]->target, "kovrix_core::pipeline::session");
    EXPECT_EQ(field_text(*warn[0], "root"), c.root.string());
    EXPECT_EQ(field_text(*warn[0], "root_exists"), c.exists ? "true" : "false");
    // The run still goes to its end over an empty corpus, so a caller gets a report with zero
    // files and not a special case.
    EXPECT_EQ(events_named(events, "render complete").size(), 1u);
  }
}

TEST(SessionTest, DiscoveryAndCorpusEventsCarryTheirCounts) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  tree.write("lib.rs", "fn f() {}\n");
  log::ScopedCapture capture;
  // Incremental mode is needed for the cache counts below; a session opened without it reports
  // zero misses as well as zero hits.
  auto opened = open_session(tree.root(), /*incremental=*/true);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const auto events = capture.events();
  const auto discovery = events_named(events, "file discovery complete");
  ASSERT_EQ(discovery.size(), 1u);
  EXPECT_EQ(field_text(*discovery[0], "total_files"), "4");
  EXPECT_EQ(field_text(*discovery[0], "by_language"), R"({"python": 3, "rust": 1})");
  const auto corpus = events_named(events, "fingerprint corpus built");
  ASSERT_EQ(corpus.size(), 1u);
  EXPECT_EQ(corpus[0]->target, "kovrix_core::pipeline::corpus");
  EXPECT_EQ(field_text(*corpus[0], "files_processed"), "4");
  EXPECT_EQ(field_text(*corpus[0], "cache_hits"), "0");
  // Nothing was cached before this opening, so hits and misses add up to the processed files as 0
  // + 4.
  EXPECT_EQ(field_text(*corpus[0], "cache_misses"), "4");
  // Checks the other side of the warning: it must stay silent once files are found.
  EXPECT_TRUE(events_named(events, "no source files discovered — check workspace root and "
                                   "language support")
                  .empty());
}

TEST(SessionTest, TooDeepFileKeepsItsIdButHasNoCorpus) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  // The text is only 1206 bytes long (4 + 600 + 1 + 600 + 1), so it is the nesting depth and not
  // the size that gets the file skipped.
  tree.write("deep.py", "x = " + std::string(600, '(') + "1" + std::string(600, ')') + "\n");
  log::ScopedCapture capture;
  auto opened = open_session(tree.root());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const auto& session = opened->session;
  const auto id = session.file_id("deep.py");
  ASSERT_TRUE(id.has_value());
  // The id, the language and the analysed flag outlive the skip; what is missing is the content.
  // Code that walks the ids must therefore expect a null content pointer, or start from
  // content_ids().
  EXPECT_TRUE(session.files().is_analysed(*id));
  EXPECT_EQ(session.files().language(*id), lang::LanguageId::Python);
  EXPECT_EQ(session.files().content(*id), nullptr);
  // Three of the four files have content. The analysed count below still says 4, so the two
  // numbers are not interchangeable.
  EXPECT_EQ(session.files().content_ids().size(), 3u);
  EXPECT_EQ(session.files_analysed(), 4u);
  EXPECT_EQ(opened->report.files_analysed, 4u);
  EXPECT_EQ(opened->report.clusters.size(), 1u);
  // Only files with a corpus entry have a line count.
  EXPECT_EQ(opened->report.metrics.analysed_loc, 2 * line_count(python_copy("x")) + 1);
  // One warning for one file: the skip is reported once and not repeated by a later stage.
  EXPECT_EQ(events_named(capture.events(), "skipping file: AST nests too deep").size(), 1u);
}

// Files that cost far more to parse than they are worth are left out the way a too-deep one is:
// the file keeps its id, gets no corpus, and one WARN names it and the reason.
struct SkippedSource {
  const char* name;
  // Writes the source that has to be skipped under the given name. It may replace a file that is
  // already there, which the update test relies on to make an analysed file oversized.
  std::function<void(const FixtureTree&, const char* file)> plant;
  const char* file;
  // The exact log message, which also tells the two kinds of skip apart: source limits share one
  // message and nesting has its own.
  const char* message;
  const char* reason; // the `reason` field, or nullptr for the too-deep WARN
};

// Shared by the opening test, which runs all the rows, and by the update test, which runs those
// with a reason. Each row has its own file name, so rows can follow one another in one tree.
const SkippedSource kSkippedSources[] = {
    {"larger than 16 MiB",
     [](const FixtureTree& t, const char* f) {
       // The file has to exist before resize_file can extend it. The extension reads as zero bytes
       // and brings the size to 16777217, one byte over the limit, without building 16 MiB of
       // text.
       t.write(f, "x = 1\n");
       fs::resize_file(t / f, (std::uint64_t{16} << 20) + 1);
     },
     "big.py", "skipping file: source not analysed", "larger than 16777216 bytes"},
    {"a line longer than 64 KiB",
     [](const FixtureTree& t, const char* f) {
       // Starts at 5 characters and grows by 3 until it exceeds 65536: after 21844 rounds it has 5
       // + 65532 = 65537. The closing text then makes it two longer.
       std::string line = "x = [";
       while (line.size() <= (64 << 10))
         line += "0, ";
       // The short line in front puts the long one second, so a check of the first line alone
       // would not find it.
       t.write(f, "y = 1\n" + line + "0]\n");
     },
     "blob.py", "skipping file: source not analysed", "a line longer than 65536 bytes"},
    {"nests too deep",
     [](const FixtureTree& t, const char* f) {
       t.write(f, "x = " + std::string(600, '(') + "1" + std::string(600, ')') + "\n");
     },
     "deep.py", "skipping file: AST nests too deep", nullptr},
};

TEST(SessionTest, OversizedSourcesAreSkippedWithAWarningNamingThem) {
  for (const auto& c : kSkippedSources) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    write_python_pair_and_unrelated(tree);
    c.plant(tree, c.file);
    log::ScopedCapture capture;
    auto opened = open_session(tree.root());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const auto id = opened->session.file_id(c.file);
    // The skipped file can still be looked up, so only its missing content shows that it was left
    // out.
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(opened->session.files().content(*id), nullptr);
    // Still four, as the skipped file counts as analysed when a session opens. An update treats
    // the same file differently and drops it from the set.
    EXPECT_EQ(opened->session.files_analysed(), 4u);
    EXPECT_EQ(opened->report.clusters.size(), 1u);
    const auto events = capture.events();
    const auto warned = events_named(events, c.message);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]->level, log::Level::Warn);
    EXPECT_EQ(field_text(*warned[0], "path"), (tree / c.file).native());
    if (c.reason != nullptr) {
      // The reason renders with quotation marks around it, whereas the path above renders bare,
      // hence the added quotes here.
      EXPECT_EQ(field_text(*warned[0], "reason"), "\"" + std::string(c.reason) + "\"");
    }
  }
}

// Runs `body` in a child process without root's power to read any directory (when the tests run
// as root), so permission bits take effect; the child's exit code is what `body` returns.
int exit_code_unprivileged(const std::function<int()>& body) {
  // The child works on a copy of the process: `body` can use the test's objects by reference, but
  // nothing it changes there reaches the parent. That includes recorded test failures, so the exit
  // code has to carry the verdict.
  const pid_t child = ::fork();
  // The child leaves through _exit in each case, so it runs no exit handlers and does not return
  // into the test runner, where it would go on with the remaining tests.
  if (child == 0) {
    // The group is given up before the user, because a process that is no longer root may not
    // change its group. Code 100 means the privileges could not be dropped, which the test tells
    // apart from the codes of `body`.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit code and is reported as 101, which the bodies below do
  // not return, so a crash cannot pass for a result.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST(SessionTest, UnreadableRootIsAnErrorButUnreadableSubdirectoriesAreSkipped) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  tree.write("locked/d.py", "y = 2\n");
  ASSERT_EQ(::chmod(tree.root().c_str(), 0755), 0); // the child must reach the tree
  // With no permission bits left, the child can neither list this directory nor reach d.py in it.
  ASSERT_EQ(::chmod((tree / "locked").c_str(), 0), 0);
  const int sub = exit_code_unprivileged([&] {
    auto opened = open_session(tree.root());
    if (!opened)
      return 1;
    // Code 0 needs exactly the three readable files; 2 means that opening worked but counted
    // something else, and 1 that it failed.
    return opened->session.files_analysed() == 3 ? 0 : 2;
  });
  ASSERT_NE(sub, 100) << "cannot drop root privileges here";
  EXPECT_EQ(sub, 0);

  // Now the root itself is closed. Afterwards its mode has to be restored before that of `locked`,
  // which can be reached only through it.
  ASSERT_EQ(::chmod(tree.root().c_str(), 0), 0);
  const int root = exit_code_unprivileged([&] {
    auto opened = open_session(tree.root());
    if (opened)
      return 1;
    // The whole message is compared, so the path, the system's text and the error number are all
    // part of what callers may see.
    const std::string want =
        "failed to read " + tree.root().string() + ": Permission denied (os error 13)";
    return opened.error().message() == want ? 0 : 2;
  });
  ::chmod(tree.root().c_str(), 0700);
  ::chmod((tree / "locked").c_str(), 0700);
  EXPECT_EQ(root, 0);
}

TEST(SessionTest, FingerprintCacheIsUsedOnlyWhenIncremental) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  {
    // The block ends this session before the incremental ones open, and its checks show that no
    // cache directory appears without incremental mode.
    auto opened = open_session(tree.root(), /*incremental=*/false);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_FALSE(fs::exists(tree / ".kovrix"));
    EXPECT_EQ(opened->session.cache_hits(), 0u);
    EXPECT_EQ(opened->session.cache_misses(), 0u);
    EXPECT_EQ(opened->report.cache_stats, (report::CacheStats{0, 0}));
  }
  auto cold = open_session(tree.root(), /*incremental=*/true);
  ASSERT_TRUE(cold.has_value()) << cold.error().message();
  EXPECT_TRUE(fs::is_directory(tree / ".kovrix/cache"));
  // The first incremental opening finds nothing stored: 0 hits and 3 misses, one for each file.
  EXPECT_EQ(cold->report.cache_stats, (report::CacheStats{0, 3}));

  // The second analysis of an unchanged tree parses nothing and finds the same clusters.
  auto warm = open_session(tree.root(), /*incremental=*/true);
  ASSERT_TRUE(warm.has_value()) << warm.error().message();
  EXPECT_EQ(warm->report.cache_stats, (report::CacheStats{3, 0}));
  EXPECT_EQ(warm->session.cache_hits(), 3u);
  // The cache counts are the one expected difference between the two reports. They are made equal
  // in a copy, so that the comparison covers everything else in the JSON.
  auto warm_report = warm->report;
  warm_report.cache_stats = cold->report.cache_stats;
  EXPECT_EQ(compact_json(warm_report), compact_json(cold->report));
}

TEST(SessionTest, OpenFailsOnAnUnparsableConfiguration) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  // The list holds a number next to a string, so the text is not a usable exclusion list. At
  // opening this is an error, while a broken file met during an update leaves the earlier
  // configuration in force.
  tree.write(".kovrix.toml", "[defaults]\nexclude = [\"a\", 5]\n");
  auto opened = open_session(tree.root());
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().kind, CoreError::Kind::ConfigParse);
}

// ---- the run -------------------------------------------------------------------------------

TEST(SessionTest, RunFileOrderComparesPathsByComponents) {
  const fs::path root = "/work/root";
  const std::vector<fs::path> file_paths{
      "/work/root/src/a.rs",   // 0
      "/work/root/src/a/b.rs", // 1
      "/work/root/src-b.rs",   // 2
      "/elsewhere/a.rs",       // 3: not under the root, used whole
      "/work/root/src/a.rs",   // 4: same path as 0, the id breaks the tie
  };
  // Below the root, `src` sorts before `src-b.rs` and `a` before `a.rs`, which gives 1, 0, 4, 2. A
  // plain string comparison would put `src-b.rs` first, since '-' sorts before '/'. Id 3 keeps its
  // leading slash and comes before those, and id 9, which has no path in the list, comes first of
  // all.
  EXPECT_EQ(run_file_order(root, file_paths, {0, 1, 2, 3, 4, 9}),
            (std::vector<std::uint32_t>{9, 3, 1, 0, 4, 2}));
}

TEST(SessionTest, TypescriptAndTsxCopiesClusterOnlyAcrossLanguages) {
  // Both settings run over the same pair of sources. The two extensions count as different
  // languages, so the pair may join only when the comparison across languages is allowed.
  for (const bool cross : {false, true}) {
    SCOPED_TRACE(cross ? "cross-language on" : "cross-language off");
    FixtureTree tree;
    tree.write("web/a.ts", typescript_copy("one_"));
    tree.write("web/b.tsx", typescript_copy("two_"));
    if (cross)
      tree.write(".kovrix.toml", "[analysis]\nallow_cross_language_comparison = true\n");
    auto opened = open_session(tree.root());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    bool joined = false;
    for (const auto& cluster : opened->report.clusters) {
      // The flags start again for each cluster, because both files have to occur in the same one.
      // Two clusters holding one file each would not count as joined.
      bool ts = false;
      bool tsx = false;
      for (const auto& occurrence : cluster.occurrences) {
        ts = ts || occurrence.path == "web/a.ts";
        tsx = tsx || occurrence.path == "web/b.tsx";
      }
      joined = joined || (ts && tsx);
    }
    EXPECT_EQ(joined, cross) << compact_json(opened->report);
  }
}

TEST(SessionTest, RunPassesCacheCountsThroughAndIsRepeatable) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  tree.write("src/a.rs", rust_copy("x_"));
  tree.write("src/a/b.rs", rust_copy("y_"));
  auto opened = open_session(tree.root());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& session = opened->session;
  // The same settings as the opening used, so any difference in the reports below would come from
  // the run itself.
  const RunSettings settings{session.root(), RunOptions{}};

  // Two different non-zero numbers, so that swapped or dropped counts would show in the report.
  auto counted = session.analyse(settings, 7, 9);
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->cache_stats, (report::CacheStats{7, 9}));
  EXPECT_EQ(session.cache_hits(), 0u); // the run counts nothing into the session

  // Zero counts match what an opening without the cache reports, which makes the full JSON
  // comparable.
  auto again = session.analyse(settings, 0, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(compact_json(*again), compact_json(opened->report));
  // One cluster for the Python pair and one for the Rust pair.
  EXPECT_EQ(again->clusters.size(), 2u);

  // A new session reads and parses the files again, so this also checks that the report does not
  // depend on state left in the first session.
  auto reopened = open_session(tree.root());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(compact_json(reopened->report), compact_json(opened->report));
}

TEST(SessionTest, RunThatKeepsNoSignaturesLetsThemGoAndTheNextRunSignsAfresh) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  auto opened = open_session(tree.root());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& session = opened->session;
  const auto ids = session.files().content_ids();
  ASSERT_EQ(ids.size(), 3u);
  // The signature entry still exists for each file but holds no fragments. Readers must look at
  // the fragment count and not take a non-null pointer to mean that signatures are stored.
  for (const auto id : ids)
    EXPECT_EQ(session.files().signatures(id)->fragment_count(), 0u) << id;
  // The runs after it sign the files themselves and report exactly what a kept run reports.
  const RunSettings settings{session.root(), RunOptions{}};
  auto again = session.analyse(settings, 0, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(compact_json(*again), compact_json(opened->report));
  RunOptions keep;
  keep.keep_signatures = true;
  auto kept = PipelineSession::open(tree.root(), /*min_nodes=*/30, false, std::nullopt, keep);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(compact_json(kept->report), compact_json(opened->report));
  // Where signatures are kept, there is one for each fingerprint of the file. A different number
  // would break the pairing by position.
  for (const auto id : ids)
    EXPECT_EQ(kept->session.files().signatures(id)->fragment_count(),
              kept->session.files().content(id)->fingerprints.size())
        << id;
}

TEST(SessionTest, SingleAnalysisLetsFingerprintsAndTreesGoAndReportsAsAKeptRun) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  tree.write("src/a.rs", rust_copy("x_"));
  tree.write("src/a/b.rs", rust_copy("y_"));
  auto kept = open_session(tree.root());
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  RunOptions once;
  once.single_analysis = true;
  auto single = PipelineSession::open(tree.root(), /*min_nodes=*/30, false, std::nullopt, once);
  ASSERT_TRUE(single.has_value()) << single.error().message();
  EXPECT_EQ(single->report.clusters.size(), 2u);
  EXPECT_EQ(compact_json(single->report), compact_json(kept->report));
  const auto ids = single->session.files().content_ids();
  // The loop compares the two sessions file by file under one id, which makes sense only if both
  // numbered the files alike.
  ASSERT_EQ(ids, kept->session.files().content_ids());
  // Counts the files that had fingerprints to release. Without it the emptiness checks would also
  // pass on a corpus that never had any.
  std::size_t with_fragments = 0;
  for (const auto id : ids) {
    const FileContent* gone = single->session.files().content(id);
    const FileContent* held = kept->session.files().content(id);
    if (!held->fingerprints.empty())
      ++with_fragments;
    EXPECT_TRUE(gone->fingerprints.empty()) << id;
    EXPECT_GT(held->root.node_count(), 1u) << id;
    // A released tree still reports one node and not zero, so "more than one" is what marks a tree
    // that is held.
    EXPECT_EQ(gone->root.node_count(), 1u) << id;
    // The report's snippets still read the bytes.
    EXPECT_EQ(gone->bytes, held->bytes) << id;
  }
  // The two Python and the two Rust copies must have fingerprints; the unrelated file is not
  // required to have any.
  EXPECT_GE(with_fragments, 4u);
}

TEST(SessionTest, EmptyCorpusRunEmitsEveryEventWithZeroCounts) {
  FixtureTree tree;
  log::ScopedCapture capture;
  auto opened = open_session(tree.root());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::vector<std::string> run_events;
  for (const auto& e : capture.events()) {
    // Opening also logs its start and the missing sources under other targets; this test is about
    // the stages of the run.
    if (e.target != "kovrix_core::pipeline::session::render")
      continue;
    std::string line = e.message;
    // Message and fields are joined in logged order, so the comparison fixes field names, values
    // and order together.
    for (const auto& f : e.fields)
      line += " " + f.name + "=" + f.value.render();
    run_events.push_back(line);
  }
  // The list is ordered, so it also fixes the sequence of the stages. An empty corpus must not cut
  // the sequence short.
  EXPECT_EQ(run_events, (std::vector<std::string>{
                            "building signatures fingerprints=0",
                            "running LSH band collisions signatures=0",
                            "running embedding pass lsh_pairs=0",
                            "collecting candidate pairs embedding_pairs=0",
                            "clustering by transitive closure candidate_pairs=0",
                            "building ranked clusters clusters=0",
                            "render complete ranked_clusters=0 fingerprints=0",
                        }));
}

// ---- update_files --------------------------------------------------------------------------

class SessionUpdateTest : public ::testing::Test {
protected:
  // A failed assertion here keeps the test body from running, so the tests below can count on an
  // open session with three files and one cluster.
  void SetUp() override {
    write_python_pair_and_unrelated(tree_);
    auto opened = open_session(tree_.root());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Only the session is moved out. The report is a separate member of `opened` and can still be
    // read on the next line.
    session_.emplace(std::move(opened->session));
    ASSERT_EQ(opened->report.clusters.size(), 1u);
  }

  // Dereferences without a check and so relies on SetUp having filled the optional.
  PipelineSession& session() { return *session_; }

  // The update must answer none and leave the file table as it was.
  void expect_nothing_changed(std::initializer_list<fs::path> changed) {
    // Both values are taken before the update, as the session is changed in place and keeps no
    // earlier state to compare with.
    const auto paths_before = paths_of(session());
    const auto analysed_before = session().files_analysed();
    auto result = update(session(), changed);
    // An assertion in this helper leaves the helper and not the calling test, which then goes on
    // with its own checks.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_FALSE(result->has_value());
    EXPECT_EQ(paths_of(session()), paths_before);
    EXPECT_EQ(session().files_analysed(), analysed_before);
  }

  // Declared before the session and therefore destroyed after it, so the directory outlives the
  // session that refers to it.
  FixtureTree tree_;
  std::optional<PipelineSession> session_;
};

TEST_F(SessionUpdateTest, EmptyChangeSetReusesThePreviousReport) {
  // Starts after SetUp has opened the session; the "render complete" of that opening would
  // otherwise break the last check.
  log::ScopedCapture capture;
  expect_nothing_changed({});
  const auto events = capture.events();
  const auto reuse =
      events_named(events, "live pass touched no analysed file; reusing the previous report");
  ASSERT_EQ(reuse.size(), 1u);
  EXPECT_EQ(reuse[0]->level, log::Level::Debug);
  EXPECT_EQ(reuse[0]->target, "kovrix_core::pipeline::session");
  EXPECT_EQ(field_text(*reuse[0], "changed_paths"), "0");
  EXPECT_EQ(field_text(*reuse[0], "files_analysed"), "3");
  EXPECT_TRUE(events_named(events, "render complete").empty());
}

TEST_F(SessionUpdateTest, SavingUnchangedBytesRunsNothing) {
  // Writes the text that a.py already holds. The file is saved anew, but the decision goes by its
  // bytes.
  tree_.write("a.py", python_copy("alpha_"));
  log::ScopedCapture capture;
  expect_nothing_changed({"a.py"});
  const auto events = capture.events();
  const auto skipped = events_named(events, "live change skipped; source bytes unchanged");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]->target, "kovrix_core::pipeline::session::change");
  EXPECT_EQ(field_text(*skipped[0], "source_bytes"), std::to_string(python_copy("alpha_").size()));
  const auto reuse =
      events_named(events, "live pass touched no analysed file; reusing the previous report");
  ASSERT_EQ(reuse.size(), 1u);
  // Counts the paths handed in and not the files that really changed, so it is 1 although nothing
  // was re-read into the table.
  EXPECT_EQ(field_text(*reuse[0], "changed_paths"), "1");
}

TEST_F(SessionUpdateTest, EditedFileIsReReadAndTheRunRepeated) {
  const auto id = session().file_id("b.py");
  tree_.write("b.py", "def other():\n    return 1\n");
  auto edited = update(session(), {"b.py"});
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  ASSERT_TRUE(edited->has_value());
  EXPECT_TRUE((*edited)->clusters.empty());
  EXPECT_EQ(session().file_id("b.py"), id);
  EXPECT_EQ(session().files().bytes(*id), "def other():\n    return 1\n");
  // The lines of a.py, two for the new text of b.py and one for the unrelated file. A stale count
  // for b.py would show up here.
  EXPECT_EQ((*edited)->metrics.analysed_loc, line_count(python_copy("alpha_")) + 2 + 1);

  tree_.write("b.py", python_copy("gamma_"));
  // The first edit was named by a relative path and this one by an absolute path; both must reach
  // the same entry.
  auto restored = update(session(), {tree_.root() / "b.py"});
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  ASSERT_TRUE(restored->has_value());
  EXPECT_EQ((*restored)->clusters.size(), 1u);
  // Two edits later there are still three entries: an edit reuses the file's id, unlike a deletion
  // followed by a new file.
  EXPECT_EQ(session().files().size(), 3u);
}

TEST_F(SessionUpdateTest, FilesComeSignedAndAnEditReSignsOnlyTheEditedFile) {
  // Runs that keep the signatures, as a live session's do: the run reads every file's stored
  // signatures (it signs none itself) and they are the ones a fresh signing gives; an edit that
  // changes the fragments of b.py leaves a.py's untouched.
  RunOptions keep;
  keep.keep_signatures = true;
  auto reopened = PipelineSession::open(tree_.root(), /*min_nodes=*/30, false, std::nullopt, keep);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  session_.emplace(std::move(reopened->session));
  // Compares the stored signatures with freshly computed ones for the session's current files. It
  // is called before and after the edit, so it reads the file table anew each time.
  const auto check_stored = [&](std::string_view when) {
    SCOPED_TRACE(when);
    const FileTable& files = session().files();
    std::vector<Fingerprint> fragments;
    // Fragments are gathered in the order a run uses, file by file, so that position i means the
    // same fragment in both signature lists.
    for (const auto id : run_file_order(session().root(), files.paths(), files.content_ids())) {
      const auto& prints = files.content(id)->fingerprints;
      fragments.insert(fragments.end(), prints.begin(), prints.end());
    }
    // With no fragments the loop below would compare nothing and pass.
    ASSERT_FALSE(fragments.empty());
    const RunSignatures run = compact_fingerprint_signatures(fragments, files);
    // Zero files signed on the spot proves that the stored signatures were used. Equal values
    // alone would not, since signing again gives the same ones.
    EXPECT_EQ(run.signed_file_count(), 0u);
    const auto fresh = fingerprint_signatures(fragments, files);
    for (std::size_t i = 0; i < fragments.size(); ++i)
      ASSERT_EQ(run.at(i), fresh[i]) << i;
  };
  check_stored("opened");
  const auto a = session().file_id("a.py");
  const auto b = session().file_id("b.py");
  ASSERT_TRUE(a && b);
  const FileSignatures* kept = session().files().signatures(*a);
  ASSERT_NE(kept, nullptr);
  // A copy of the codes as well as the pointer: an unchanged address would not reveal that the
  // contents behind it had been rewritten.
  const std::vector<std::uint8_t> kept_codes = kept->codes;
  const std::size_t b_fragments = session().files().content(*b)->fingerprints.size();

  // Two copies in one file, so that b.py ends up with a different number of fragments and its old
  // signatures cannot fit.
  tree_.write("b.py", python_copy("gamma_") + "\n" + python_copy("delta_"));
  const std::vector<fs::path> changed = {"b.py"};
  // Called directly because the `update` helper passes default options, under which the run would
  // let the signatures go.
  auto edited = session().update_files(changed, keep);
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  ASSERT_TRUE(edited->has_value());
  EXPECT_NE(session().files().content(*b)->fingerprints.size(), b_fragments);
  // The same object as before the edit, so a.py was neither signed again nor moved.
  EXPECT_EQ(session().files().signatures(*a), kept);
  EXPECT_EQ(kept->codes, kept_codes);
  check_stored("after the edit");
}

TEST_F(SessionUpdateTest, DeletedDirectoryDropsEveryFileUnderIt) {
  tree_.write("pkg/sub/d.py", python_copy("delta_"));
  tree_.write("pkg/e.py", "z = 3\n");
  tree_.write("pkgx/f.py", "w = 4\n");
  auto added = update(session(), {"pkg/sub/d.py", "pkg/e.py", "pkgx/f.py"});
  ASSERT_TRUE(added.has_value()) << added.error().message();
  ASSERT_TRUE(added->has_value());
  // Three occurrences: a.py, b.py and the new d.py two folders down.
  EXPECT_EQ((*added)->clusters[0].size, 3u);
  // New paths take the next ids, in change-set order.
  EXPECT_EQ(session().file_id("pkg/sub/d.py"), 3u);
  EXPECT_EQ(session().file_id("pkg/e.py"), 4u);
  EXPECT_EQ(session().files_analysed(), 6u);

  fs::remove_all(tree_ / "pkg");
  // Names just the directory, as a watcher may do when a whole folder goes. The session has to
  // find the files below it by itself.
  auto removed = update(session(), {"pkg"});
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  ASSERT_TRUE(removed->has_value());
  EXPECT_EQ((*removed)->clusters[0].size, 2u);
  EXPECT_EQ(session().file_id("pkg/sub/d.py"), std::nullopt);
  EXPECT_EQ(session().file_id("pkg/e.py"), std::nullopt);
  EXPECT_TRUE(session().file_id("pkgx/f.py").has_value()); // a sibling sharing the name's prefix
  // Six files less the two under pkg; pkgx/f.py stays.
  EXPECT_EQ(session().files_analysed(), 4u);
  EXPECT_EQ((*removed)->files_analysed, 4u);

  // Deleting something that was never analysed changes nothing.
  tree_.write("notes.txt", "x");
  fs::remove(tree_ / "notes.txt");
  expect_nothing_changed({"notes.txt", "never/there.py"});
}

TEST_F(SessionUpdateTest, RenamedFileGetsANewId) {
  const auto old_id = session().file_id("b.py");
  ASSERT_TRUE(old_id.has_value());
  // The target folder has to exist first, because a rename does not create it.
  tree_.mkdir("lib");
  fs::rename(tree_ / "b.py", tree_ / "lib/renamed.py");
  // A rename reaches the session as two paths, one that is gone and one that is new. It does not
  // link them, so the file loses its id.
  auto result = update(session(), {"b.py", "lib/renamed.py"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(session().file_id("b.py"), std::nullopt);
  EXPECT_EQ(session().file_id("lib/renamed.py"), 3u);
  // The table has four entries although three files are analysed: the entry of the old path
  // remains. Its size is therefore no measure of the live files.
  EXPECT_EQ(session().files().size(), 4u);
  EXPECT_EQ(session().files().paths()[*old_id], tree_.root() / "b.py"); // kept, never reused
  ASSERT_EQ((*result)->clusters.size(), 1u);
  EXPECT_EQ((*result)->files_analysed, 3u);

  // Renamed back, the old path is a new file again.
  fs::rename(tree_ / "lib/renamed.py", tree_ / "b.py");
  auto back = update(session(), {tree_.root() / "lib/renamed.py", tree_.root() / "b.py"});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Id 4 and not its first one: even a path that comes back is numbered as new, so an id held from
  // before never points to a later file.
  EXPECT_EQ(session().file_id("b.py"), 4u);
}

TEST_F(SessionUpdateTest, RelativeAndAbsolutePathsResolveAlike) {
  FixtureTree links;
  links.symlink(tree_.root().string(), "alias");
  // `sub` must exist for the file system to follow `sub/..` in the dotted case.
  tree_.mkdir("sub");
  const struct {
    const char* name;
    fs::path path;
  } cases[] = {
      {"relative", "a.py"},
      {"dotted relative", "./sub/../a.py"},
      {"absolute", tree_.root() / "a.py"},
      {"through a symlinked root", links / "alias/a.py"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PipelineSession::resolve_path(tree_.root(), c.path), tree_.root() / "a.py");
  }
  // A deleted file keeps the key it had while its directory exists.
  EXPECT_EQ(PipelineSession::resolve_path(tree_.root(), "gone.py"), tree_.root() / "gone.py");
  // The file itself does not exist, so the link has to be resolved through its directory.
  // Otherwise a deletion reported through the alias would not match the stored path.
  EXPECT_EQ(PipelineSession::resolve_path(tree_.root(), links / "alias/gone.py"),
            tree_.root() / "gone.py");

  // Through the symlinked root the change reaches the analysed file.
  fs::remove(tree_ / "b.py");
  auto result = update(session(), {links / "alias/b.py"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  // a.py has lost its partner, which shows that the deletion reached the run and not just the
  // lookup.
  EXPECT_TRUE((*result)->clusters.empty());
  EXPECT_EQ(session().file_id("b.py"), std::nullopt);
}

TEST_F(SessionUpdateTest, ConfigurationExcludeDropsFilesAndAlwaysRuns) {
  log::ScopedCapture capture;
  tree_.write(".kovrix.toml", "[defaults]\nexclude = [\"b.py\"]\n");
  // Relative to the root, not to the process's working directory.
  auto result = update(session(), {".kovrix.toml"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE((*result)->clusters.empty());
  EXPECT_EQ(session().file_id("b.py"), std::nullopt);
  // Three files less the excluded b.py, which is still on disk: leaving the set needs no deletion.
  EXPECT_EQ(session().files_analysed(), 2u);
  const auto events = capture.events();
  const auto reloaded = events_named(events, "kovrix_toml_reloaded corpus re-evaluated");
  ASSERT_EQ(reloaded.size(), 1u);
  EXPECT_EQ(reloaded[0]->target, "kovrix_core::pipeline::session::change");
  EXPECT_EQ(field_text(*reloaded[0], "dropped"), "1");
  EXPECT_EQ(field_text(*reloaded[0], "added"), "0");

  // A reload always runs, even when it changes nothing; lifting the exclusion brings the file
  // back under a new id.
  auto same = update(session(), {tree_.root() / ".kovrix.toml"});
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_TRUE(same->has_value());
  tree_.write(".kovrix.toml", "");
  auto lifted = update(session(), {".kovrix.toml"});
  ASSERT_TRUE(lifted.has_value()) << lifted.error().message();
  ASSERT_TRUE(lifted->has_value());
  EXPECT_EQ((*lifted)->clusters.size(), 1u);
  // The exclusion retired the old id, so b.py returns as the fourth path to be numbered.
  EXPECT_EQ(session().file_id("b.py"), 3u);
}

TEST_F(SessionUpdateTest, BrokenConfigurationKeepsThePreviousOne) {
  const auto before = session().config();
  // The table header lacks its closing bracket. The rest would exclude b.py, so the cluster found
  // below shows that nothing of the broken text was applied.
  tree_.write(".kovrix.toml", "[defaults\nexclude = [\"b.py\"]\n");
  log::ScopedCapture capture;
  auto result = update(session(), {".kovrix.toml"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // A failed reload is no error for the caller: the run takes place and the trouble appears as a
  // warning.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->clusters.size(), 1u);
  EXPECT_EQ(session().config(), before);
  const auto events = capture.events();
  const auto failed =
      events_named(events, "kovrix_toml_reload_failed; keeping prior exclusion config");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->level, log::Level::Warn);
  EXPECT_NE(field_text(*failed[0], "error").find("TOML parse error"), std::string::npos);
}

TEST_F(SessionUpdateTest, IgnoreFileTriggersReloadAndIsNotAnalysed) {
  tree_.mkdir(".git"); // git ignore files count only inside a repository
  tree_.write(".gitignore", "b.py\n");
  // b.py is not named, and its bytes are as before. It leaves because the reload judges the known
  // files again under the new rule.
  auto result = update(session(), {".gitignore"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE((*result)->clusters.empty());
  EXPECT_EQ(session().file_id("b.py"), std::nullopt);
  EXPECT_EQ(session().file_id(".gitignore"), std::nullopt);
  // Still three entries: the ignore file was given none, and the retired b.py keeps its own.
  EXPECT_EQ(session().files().size(), 3u);

  // A nested ignore file counts as well.
  tree_.write("sub/.ignore", "*.py\n");
  tree_.write("sub/g.py", python_copy("g_"));
  // The new source arrives in the same change set as the rule that excludes it, and the rule must
  // win.
  auto nested = update(session(), {tree_.root() / "sub/.ignore", "sub/g.py"});
  ASSERT_TRUE(nested.has_value()) << nested.error().message();
  EXPECT_TRUE(nested->has_value());
  EXPECT_EQ(session().file_id("sub/g.py"), std::nullopt);
}

// Import ranges travel to the report build as boilerplate hints; a re-read file's ranges are
// replaced and a dropped file's removed.
TEST(SessionTest, ImportRangesFollowTheFiles) {
  FixtureTree tree;
  tree.write(".kovrix.toml", "[defaults]\nboilerplate = { imports = \"report\" }\n");
  tree.write("a.py", "import os\nimport sys\n" + python_copy("alpha_"));
  tree.write("b.py", "import json\n" + python_copy("beta_"));
  // Gives one entry for each occurrence, so a path appears as often as it has reported imports.
  // Sorting makes the result independent of the order of the hints.
  auto hint_paths = [](const report::Report& report) {
    std::vector<std::string> out;
    for (const auto& hint : report.boilerplate_hints)
      for (const auto& occurrence : hint.occurrences)
        out.push_back(hint.language + ":" + occurrence.path.string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto opened = open_session(tree.root());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& session = opened->session;
  // a.py has two import lines and b.py one, hence two entries and one.
  EXPECT_EQ(hint_paths(opened->report),
            (std::vector<std::string>{"python:a.py", "python:a.py", "python:b.py"}));

  tree.write("b.py", "import json\nimport re\n" + python_copy("beta_"));
  // a.py loses its imports while b.py gains one. The ranges must follow each file, as old ones
  // left for a.py would point at ordinary code.
  tree.write("a.py", python_copy("alpha_"));
  auto edited = update(session, {"a.py", "b.py"});
  ASSERT_TRUE(edited.has_value()) << edited.error().message();
  ASSERT_TRUE(edited->has_value());
  EXPECT_EQ(hint_paths(**edited), (std::vector<std::string>{"python:b.py", "python:b.py"}));

  fs::remove(tree / "b.py");
  auto dropped = update(session, {"b.py"});
  ASSERT_TRUE(dropped.has_value()) << dropped.error().message();
  ASSERT_TRUE(dropped->has_value());
  EXPECT_TRUE(hint_paths(**dropped).empty());
}

TEST(SessionTest, ConfigurationNamedAtOpenIsWatchedWherever) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  FixtureTree settings;
  // The file lies in a second tree, outside the analysed root, so the session can know it only
  // from the path given at opening.
  const fs::path config_file = settings.write("kovrix.toml", "");
  auto opened = PipelineSession::open(tree.root(), 30, false, config_file, RunOptions{});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& session = opened->session;

  settings.write("kovrix.toml", "[defaults]\nexclude = [\"b.py\"]\n");
  // An absolute path outside the root would normally change nothing; this one causes a reload
  // because it is the session's configuration file.
  auto result = update(session, {config_file});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  EXPECT_TRUE((*result)->clusters.empty());
  EXPECT_EQ(session.file_id("b.py"), std::nullopt);
  EXPECT_EQ(session.config()->path, config_file);
}

TEST(SessionTest, IgnoreFileAboveTheRootGovernsIt) {
  FixtureTree repo;
  repo.mkdir(".git");
  write_python_pair_and_unrelated(repo);
  repo.write("project/a.py", python_copy("alpha_"));
  repo.write("project/b.py", python_copy("beta_"));
  auto opened = open_session(repo / "project");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& session = opened->session;
  // The copies at the top of the repository lie outside the root and are not counted.
  ASSERT_EQ(session.files_analysed(), 2u);

  // A sibling directory's ignore file has no say over this root; the repository's has.
  repo.write("other/.gitignore", "*.py\n");
  auto sibling = update(session, {repo / "other/.gitignore"});
  ASSERT_TRUE(sibling.has_value()) << sibling.error().message();
  EXPECT_FALSE(sibling->has_value());

  repo.write(".gitignore", "b.py\n");
  // Relative changes start from the session's root, so this names the ignore file of the
  // repository one level up.
  auto result = update(session, {"../.gitignore"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(session.file_id("b.py"), std::nullopt);
}

TEST_F(SessionUpdateTest, IgnoreFilesOutsideTheRootTriggerNothing) {
  FixtureTree elsewhere;
  elsewhere.write(".gitignore", "*.py\n");
  // Looks like git's own exclude file but belongs to a different repository, so the name alone
  // must not cause a reload.
  elsewhere.write("repo/.git/info/exclude", "*.py\n");
  expect_nothing_changed({elsewhere / ".gitignore", elsewhere / "repo/.git/info/exclude"});
}

TEST_F(SessionUpdateTest, ChangedPathsThatAreNotRegularFilesChangeNothing) {
  // Directories with source-like names: the extension alone must not make them candidates for
  // reading.
  tree_.mkdir("chart.js");
  tree_.mkdir("pkg.py");
  // Opening a named pipe for reading waits for a writer, so the session has to recognise it by
  // type first or the update would hang.
  ASSERT_EQ(::mkfifo((tree_ / "x.py").c_str(), 0644), 0);
  expect_nothing_changed({"chart.js", "chart.js/", tree_.root() / "pkg.py", "x.py"});

  // An analysed file replaced by a directory of the same name leaves the analysed set.
  fs::remove(tree_ / "b.py");
  // The path still exists after this, so the session must look at what it is now and not just
  // whether it is there.
  tree_.mkdir("b.py");
  auto result = update(session(), {"b.py"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(session().file_id("b.py"), std::nullopt);
  EXPECT_TRUE((*result)->clusters.empty());
}

TEST_F(SessionUpdateTest, PathsOutsideTheRootAreNeverRead) {
  FixtureTree outside;
  outside.write("copy.py", python_copy("outside_"));
  outside.write("inner/copy2.py", python_copy("outside2_"));
  const fs::path escape = fs::relative(outside / "copy.py", tree_.root());
  // Makes sure the relative spelling really climbs out of the root; otherwise the case would test
  // nothing new.
  ASSERT_TRUE(escape.string().starts_with(".."));
  tree_.symlink((outside / "inner/copy2.py").string(), "linked.py");
  tree_.symlink((outside / "inner").string(), "linked_dir");
  // Five ways out: an absolute path, a relative one, a linked file, a file below a linked folder,
  // and the parent directory itself. None may add a file, even though copies that would cluster
  // lie behind four of them.
  expect_nothing_changed(
      {outside / "copy.py", escape, "linked.py", "linked_dir/copy2.py", tree_.root() / ".."});
}

// An analysed file replaced by a link, or a folder holding one, is no longer where the root's
// walk finds files: it leaves the analysed set as on a deletion, whether the link leads out of
// the root or to another analysed file, and whatever bytes lie behind it. The change is named as
// the watcher names it: the link, or a file below a linked folder.
TEST(SessionLinkTest, SourcesReplacedByALinkLeaveTheAnalysedSet) {
  struct Case {
    const char* name;
    const char* link;   // replaces this file or folder
    const char* target; // relative to the outside tree, or (starting with "..") to the link
    const char* changed;
  } cases[] = {
      {"a file linked out of the root", "pkg/b.py", "pkg/b.py", "pkg/b.py"},
      {"a file linked to another analysed file", "pkg/b.py", "../a.py", "pkg/b.py"},
      {"a folder linked out of the root, named by a file below it", "pkg", "pkg", "pkg/b.py"},
      {"a folder linked out of the root, named by itself", "pkg", "pkg", "pkg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    FixtureTree outside;
    // Both trees get the same pkg, so the bytes behind an outward link equal those analysed
    // before. A check that stops at unchanged bytes would keep the file.
    for (const FixtureTree* t : {&tree, &outside}) {
      t->write("pkg/b.py", testing::python_copy("beta_"));
      t->write("pkg/c.py", "x = 1\n");
    }
    // Identical to pkg/b.py for the same reason: it serves the row that links to a file inside the
    // root, and it is the partner in the one cluster.
    tree.write("a.py", testing::python_copy("beta_"));
    auto opened = open_session(tree.root());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    ASSERT_EQ(opened->report.clusters.size(), 1u);
    auto& session = opened->session;

    // The old file or folder has to go first, as a symbolic link cannot be created over an
    // existing name.
    fs::remove_all(tree / c.link);
    // A target starting with ".." is used as written and resolves from the folder of the link:
    // `../a.py` in pkg leads to a.py in the root. Other targets become absolute paths into the
    // outside tree.
    const std::string target = std::string_view(c.target).starts_with("..")
                                   ? std::string(c.target)
                                   : (outside / c.target).string();
    tree.symlink(target, c.link);
    auto result = update(session, {c.changed});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    ASSERT_TRUE(result->has_value()) << "the analysed set changed";
    // Works for both kinds of row: below the replaced file or folder no analysed path may remain,
    // so pkg/c.py has to go along with its folder.
    EXPECT_TRUE(session.paths_below(paths::PathKey(tree / c.link)).empty());
    EXPECT_TRUE((*result)->clusters.empty());
  }
}

TEST_F(SessionUpdateTest, FileThatBecomesOversizedLeavesTheAnalysedSet) {
  for (const auto& c : kSkippedSources) {
    if (c.reason == nullptr)
      continue; // the too-deep case has its own test above
    SCOPED_TRACE(c.name);
    // The file first joins the set in a harmless size, so that the second update has something to
    // drop.
    tree_.write(c.file, "x = 1\n");
    auto added = update(session(), {c.file});
    ASSERT_TRUE(added.has_value()) << added.error().message();
    ASSERT_TRUE(session().file_id(c.file).has_value());
    c.plant(tree_, c.file);
    // Starts after the first update, so the single warning belongs to the oversized version.
    log::ScopedCapture capture;
    auto result = update(session(), {c.file});
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // Here the id is gone, whereas a file that is already oversized when the session opens keeps
    // one.
    EXPECT_EQ(session().file_id(c.file), std::nullopt);
    const auto events = capture.events();
    const auto warned = events_named(events, c.message);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(field_text(*warned[0], "reason"), "\"" + std::string(c.reason) + "\"");
  }
}

TEST_F(SessionUpdateTest, FileThatGrowsTooDeepLeavesTheAnalysedSet) {
  const auto id = session().file_id("c.py");
  ASSERT_TRUE(id.has_value());
  tree_.write("c.py", "x = " + std::string(600, '(') + "1" + std::string(600, ')') + "\n");
  log::ScopedCapture capture;
  auto result = update(session(), {"c.py"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->has_value());
  EXPECT_EQ(session().file_id("c.py"), std::nullopt);
  // Of three files two remain, again unlike an opening, where a too-deep file still counts.
  EXPECT_EQ(session().files_analysed(), 2u);
  EXPECT_EQ(events_named(capture.events(), "skipping file: AST nests too deep").size(), 1u);

  tree_.write("c.py", "x = 1\n");
  auto back = update(session(), {"c.py"});
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Once the text can be parsed again the file returns, but as a new one with the next id.
  EXPECT_EQ(session().file_id("c.py"), 3u);
}

TEST(SessionTest, UnchangedBytesAreNeitherParsedNorLookedUpInTheCache) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  // Incremental mode makes the cache count its lookups, which is how the test sees which files
  // were fingerprinted.
  auto opened = open_session(tree.root(), /*incremental=*/true);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& session = opened->session;

  // a.py is saved as it was, next to a new file: only the new file reaches the fingerprinting.
  tree.write("a.py", python_copy("alpha_"));
  tree.write("d.py", "fresh = True\n");
  auto result = update(session, {"a.py", "d.py"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  // One miss for d.py and no hit. Had a.py been looked up, its known text would have counted as a
  // hit.
  EXPECT_EQ((*result)->cache_stats, (report::CacheStats{0, 1}));
}

TEST(SessionTest, CacheCountsOfEachPassReachTheReportAndAddUp) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  auto opened = open_session(tree.root(), /*incremental=*/true);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& session = opened->session;
  EXPECT_EQ(session.cache_misses(), 3u);

  // A content seen before (a's text) hits the cache.
  tree.write("c.py", python_copy("alpha_"));
  tree.write("d.py", "fresh = True\n");
  auto result = update(session, {"c.py", "d.py"});
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_TRUE(result->has_value());
  // c.py now holds the text of a.py and hits, though that path never had it: the cache goes by
  // content and not by file name. d.py is new and misses.
  EXPECT_EQ((*result)->cache_stats, (report::CacheStats{1, 1}));
  EXPECT_EQ(session.cache_hits(), 1u);
  // The session adds up over its passes, 3 from the opening and 1 from this update, while the
  // report above shows the update's counts alone.
  EXPECT_EQ(session.cache_misses(), 4u);

  // A pass that ends without a run adds nothing.
  auto unchanged = update(session, {"d.py"});
  ASSERT_TRUE(unchanged.has_value());
  // d.py was named again with the bytes it already had, so no run took place and the totals below
  // must stay as they were.
  EXPECT_FALSE(unchanged->has_value());
  EXPECT_EQ(session.cache_hits(), 1u);
  EXPECT_EQ(session.cache_misses(), 4u);
}

} // namespace
} // namespace kovrix::core::pipeline
