/*
 * Checks that a live report survives the trip through .kovrix/cache/live-report.json, and what
 * happens when that file or the directories above it are damaged, planted or links.
 * persist_live_report writes a .tmp file and renames it into place; read_cached_report and
 * read_cached_state load the result. A failed read shows up as an empty optional and a failed
 * write leaves no new report, so the tests tell the causes apart by the captured log lines and by
 * what remains on disk. LogLines is therefore created before the call whose messages it counts.
 */
#include "core/live/session_helpers.h"

#include "core/report/json.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/log_capture.h"
#include "tests/support/sample_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using testing::compact_json;
using testing::FixtureTree;
using testing::LogLines;
using testing::read_bytes;
using testing::sample_report;

// Changes the second occurrence of the first cluster, so a reader that checked just the first path
// would miss a bad one. The at() calls throw if the sample ever becomes too small for this.
report::Report with_occurrence_path(std::string path) {
  auto r = sample_report();
  r.clusters.at(0).occurrences.at(1).path = std::move(path);
  return r;
}

TEST(CachedReportTest, WrittenReportReadsBackWithMissesCountedAsHits) {
  FixtureTree tree;
  const auto report = sample_report(); // hits 12, misses 3
  LogLines logs;
  persist_live_report(tree.root(), report, /*generation=*/3);

  const auto file = tree.root() / ".kovrix/cache/live-report.json";
  EXPECT_EQ(read_bytes(file), compact_json(report));
  // The temporary file is gone once the rename has succeeded.
  EXPECT_FALSE(fs::exists(tree.root() / ".kovrix/cache/live-report.json.tmp"));
  EXPECT_EQ(logs.count("INFO kovrix_core::live::session_helpers: state_file_written generation=3"),
            1U);

  auto read = read_cached_report(tree.root());
  ASSERT_TRUE(read.has_value());
  auto expected = report;
  // Reading adds the misses to the hits, 12 + 3 = 15, and clears the misses. The comparison of the
  // whole JSON shows that nothing else changed.
  expected.cache_stats = {.hits = 15, .misses = 0};
  EXPECT_EQ(compact_json(*read), compact_json(expected));
}

// The digests stored beside a report come back only with the report file they were written
// with: another report in its place (an older server's, a write that stopped halfway) has none.
TEST(CachedReportTest, DigestsComeBackOnlyWithTheReportTheyWereWrittenWith) {
  FixtureTree tree;
  // Keys are built from absolute paths under this tree's root, so the round trip has to restore
  // the same keys as well as the digests.
  const SourceDigests digests = {{paths::PathKey(tree.root() / "src/a.rs"), source_digest("a")},
                                 {paths::PathKey(tree.root() / "src/b.rs"), source_digest("b")}};
  persist_live_report(tree.root(), sample_report(), /*generation=*/2, &digests);
  auto read = read_cached_state(tree.root());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->digests, std::optional(digests));

  auto other = sample_report();
  // One more character in an id is enough to make this a different report from the one the digests
  // belong to.
  other.clusters.at(0).id += "0";
  // No digests are passed this time. Those saved with generation 2 must not be paired with this
  // report, or sources could be taken as unchanged on the word of an older analysis.
  persist_live_report(tree.root(), other, /*generation=*/3);
  read = read_cached_state(tree.root());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->report.clusters.at(0).id, other.clusters.at(0).id);
  EXPECT_EQ(read->digests, std::nullopt);
}

TEST(CachedReportTest, MissingFileGivesNothingSilently) {
  FixtureTree tree;
  LogLines logs;
  EXPECT_FALSE(read_cached_report(tree.root()).has_value());
  // Absence is not treated as a failure, unlike a file that exists but cannot be read, which is
  // logged.
  EXPECT_TRUE(logs.lines().empty());
}

TEST(CachedReportTest, CacheCountersSaturate) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Misses move into hits, 5 + 7 = 12, but the sum stops at the largest 64-bit value: kMax + 1
  // would otherwise wrap to 0 and lose the whole count.
  struct Case {
    report::CacheStats stored, read;
  } cases[] = {{{5, 7}, {12, 0}}, {{kMax, 1}, {kMax, 0}}, {{0, 0}, {0, 0}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.hits);
    FixtureTree tree;
    auto r = sample_report();
    r.cache_stats = c.stored;
    tree.write(".kovrix/cache/live-report.json", compact_json(r));
    const auto read = read_cached_report(tree.root());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->cache_stats, c.read);
  }
}

// Files that are used as they stand: the reader is lenient where the format allows.
TEST(CachedReportTest, AcceptsLenientButValidFiles) {
  // Starts from a valid report and applies one edit, so a rejected case can be blamed on that
  // edit.
  const auto json_of = [](const std::function<void(nlohmann::json&)>& edit) {
    auto j = nlohmann::json::parse(compact_json(sample_report()));
    edit(j);
    return j.dump();
  };
  FixtureTree probe; // an absolute path inside a root must be known before the root exists
  struct Case {
    const char* name;
    // The text is built from the root because an absolute path inside the workspace can be spelled
    // out only once the case's own tree exists.
    std::function<std::string(const fs::path& root)> text;
  } cases[] = {
      {"no provenance key",
       [&](const fs::path&) { return json_of([](auto& j) { j.erase("embedding_provenance"); }); }},
      {"unknown keys",
       [&](const fs::path&) {
         return json_of([](auto& j) { j["from_the_future"] = {{"x", 1}}; });
       }},
      {"trailing white space",
       [&](const fs::path&) { return compact_json(sample_report()) + " \n\t"; }},
      {"relative path that dips into a parent and back",
       [&](const fs::path&) { return compact_json(with_occurrence_path("src/../lib/b.py")); }},
      {"absolute path inside the root",
       [&](const fs::path& root) {
         return compact_json(with_occurrence_path((root / "b.py").native()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    tree.write(".kovrix/cache/live-report.json", c.text(tree.root()));
    EXPECT_TRUE(read_cached_report(tree.root()).has_value());
    // Being accepted also means that the file stays; deletion is for unusable reports.
    EXPECT_TRUE(fs::exists(tree.root() / ".kovrix/cache/live-report.json"));
  }
}

// Unusable files, including planted occurrence paths that would make the freshness step stat
// and re-analyse files outside the workspace: each is logged, deleted, and ignored.
TEST(CachedReportTest, DeletesUnusableAndPlantedFiles) {
  auto without_clusters = nlohmann::json::parse(compact_json(sample_report()));
  // Removes a field the reader requires, in contrast to embedding_provenance, which may be absent.
  without_clusters.erase("clusters");
  const std::string valid = compact_json(sample_report());
  struct Case {
    const char* name;
    std::string text;
    const char* error; // part of the logged error
  } cases[] = {
      {"empty", "", "EOF"},
      {"white space only", "  \n", "EOF"},
      {"truncated", valid.substr(0, valid.size() / 2), "EOF"},
      {"characters after the value", valid + "x", "trailing"},
      {"required field missing", without_clusters.dump(), "clusters"},
      {"absolute path outside the root", compact_json(with_occurrence_path("/etc/passwd")),
       R"(occurrence path "/etc/passwd" lies outside the workspace root)"},
      {"parent components escaping the root",
       compact_json(with_occurrence_path("../../etc/passwd")), "lies outside the workspace root"},
      {"escape hidden behind a name", compact_json(with_occurrence_path("src/../../x.py")),
       "lies outside the workspace root"},
      {"absolute path climbing out of the root", "", "lies outside the workspace root"},
  };
  // The loop variable is not const because one case gets its text here, when its root is known.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    // This path begins with the root's own text, so a plain prefix comparison would let it
    // through. The parent component has to be resolved first, which leads to a sibling of the
    // root.
    if (std::string_view(c.name) == "absolute path climbing out of the root")
      c.text = compact_json(with_occurrence_path((tree.root() / "../elsewhere/x.py").native()));
    const auto file = tree.write(".kovrix/cache/live-report.json", c.text);
    LogLines logs;
    EXPECT_FALSE(read_cached_report(tree.root()).has_value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(logs.count("WARN kovrix_core::live::session_helpers: cached_report_parse_failed"),
              1U);
    EXPECT_EQ(logs.count(c.error), 1U) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(logs.count("cached_report_incompatible_deleted path=" + file.native()), 1U);
  }
}

TEST(CachedReportTest, UnreadableFileIsLoggedAndKept) {
  FixtureTree tree;
  // A failed read says nothing about the contents, so the entry is kept, whereas a file that was
  // read and found unusable is deleted.
  tree.mkdir(".kovrix/cache/live-report.json/inner"); // a directory cannot be read as a file
  LogLines logs;
  EXPECT_FALSE(read_cached_report(tree.root()).has_value());
  EXPECT_EQ(logs.count("cached_report_read_failed"), 1U);
  EXPECT_EQ(logs.count("deleted"), 0U);
  EXPECT_TRUE(fs::exists(tree.root() / ".kovrix/cache/live-report.json/inner"));
}

TEST(CachedReportTest, ReportBehindALinkLeadingOutsideIsNeitherUsedNorDeleted) {
  FixtureTree tree;
  FixtureTree outside;
  // The text is no valid report, so a reader that followed the link would delete it as unusable.
  // Its survival shows that the reader stopped before that.
  const auto planted = outside.write("cache/live-report.json", "not a report");
  tree.symlink(outside.root().native(), ".kovrix");
  LogLines logs;
  EXPECT_FALSE(read_cached_report(tree.root()).has_value());
  EXPECT_TRUE(fs::exists(planted));
  EXPECT_EQ(logs.count("cached_report_read_failed"), 1U);
}

// A link anywhere on the way to the cache directory is refused, wherever it points: the
// command line refuses the same links.
TEST(CachedReportTest, WriteRefusesLinkedStateDirectories) {
  struct Case {
    const char* name;
    std::function<void(const FixtureTree& tree, const FixtureTree& outside)> plant;
    bool written;
  } cases[] = {
      {"linked .kovrix",
       [](const auto& tree, const auto& outside) {
         // With the cache directory already there, a write that followed the link would succeed
         // and leave a report outside, where the checks below would find it.
         outside.mkdir("cache");
         tree.symlink(outside.root().native(), ".kovrix");
       },
       false},
      {"linked cache",
       [](const auto& tree, const auto& outside) {
         tree.mkdir(".kovrix");
         tree.symlink(outside.root().native(), ".kovrix/cache");
       },
       false},
      {"dangling .kovrix link",
       [](const auto& tree, const auto& outside) {
         // Creating directories through this link could bring its missing target into being, so
         // the target's absence is checked as well.
         tree.symlink((outside.root() / "missing").native(), ".kovrix");
       },
       false},
      {"link that stays inside the root",
       [](const auto& tree, const auto&) {
         // Even a target inside the workspace is refused; the write does not weigh where a link
         // leads.
         tree.mkdir("state/cache");
         tree.symlink("state", ".kovrix");
       },
       false},
      {"plain directories", [](const auto& tree, const auto&) { tree.mkdir(".kovrix/cache"); },
       true},
      {"no directory yet", [](const auto&, const auto&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    FixtureTree outside;
    c.plant(tree, outside);
    LogLines logs;
    persist_live_report(tree.root(), sample_report(), 1);
    EXPECT_EQ(fs::exists(tree.root() / ".kovrix/cache/live-report.json"), c.written);
    EXPECT_EQ(logs.count("state_file_written"), c.written ? 1U : 0U);
    EXPECT_EQ(logs.count("is a symbolic link"), c.written ? 0U : 1U);
    // These are the places a followed link would have written to: the first through a linked
    // .kovrix, the second through a linked cache, the third through the dangling link.
    EXPECT_FALSE(fs::exists(outside.root() / "cache/live-report.json"));
    EXPECT_FALSE(fs::exists(outside.root() / "live-report.json"));
    EXPECT_FALSE(fs::exists(outside.root() / "missing"));
  }
}

TEST(CachedReportTest, PlantedTemporaryLinkIsReplacedNotWrittenThrough) {
  FixtureTree tree;
  FixtureTree outside;
  const auto victim = outside.write("victim.txt", "keep me");
  tree.mkdir(".kovrix/cache");
  // The temporary name is fixed, so a link can be waiting under it. Opening that name for writing
  // in the ordinary way would follow the link and overwrite victim.txt; the link itself has to be
  // replaced.
  tree.symlink(victim.native(), ".kovrix/cache/live-report.json.tmp");
  persist_live_report(tree.root(), sample_report(), 1);
  EXPECT_EQ(read_bytes(victim), "keep me");
  EXPECT_EQ(read_bytes(tree.root() / ".kovrix/cache/live-report.json"),
            compact_json(sample_report()));
  EXPECT_FALSE(fs::exists(tree.root() / ".kovrix/cache/live-report.json.tmp"));
}

TEST(CachedReportTest, FailedRenameKeepsTemporaryFileUntilNextWrite) {
  FixtureTree tree;
  // A directory with something in it stands under the report's name, so the temporary file can be
  // written but the rename onto that name fails.
  const auto blocker = tree.write(".kovrix/cache/live-report.json/keep", "x");
  {
    LogLines logs;
    persist_live_report(tree.root(), sample_report(), 1);
    EXPECT_EQ(logs.count("state_file_atomic_write_failed"), 1U);
    EXPECT_EQ(logs.count("state_file_written"), 0U);
  }
  // The finished temporary file stays behind after the failure, and the directory that blocked the
  // rename is untouched.
  EXPECT_TRUE(fs::exists(tree.root() / ".kovrix/cache/live-report.json.tmp"));
  EXPECT_EQ(read_bytes(blocker), "x");

  fs::remove_all(tree.root() / ".kovrix/cache/live-report.json");
  // The leftover temporary file must not block this write, which replaces it and then renames it
  // away.
  persist_live_report(tree.root(), sample_report(), 2);
  EXPECT_EQ(read_bytes(tree.root() / ".kovrix/cache/live-report.json"),
            compact_json(sample_report()));
  EXPECT_FALSE(fs::exists(tree.root() / ".kovrix/cache/live-report.json.tmp"));
}

TEST(CachedReportTest, UncreatableDirectoryIsLogged) {
  FixtureTree tree;
  // With a regular file named .kovrix, no cache directory can be made below it. The write gives up
  // with one log line and does not claim success.
  tree.write(".kovrix", "a file where the directory should be");
  LogLines logs;
  persist_live_report(tree.root(), sample_report(), 1);
  EXPECT_EQ(logs.count("state_file_dir_create_failed"), 1U);
  EXPECT_EQ(logs.count("state_file_written"), 0U);
}

} // namespace
} // namespace kovrix::core::live
