/*
 * Runs searches for clusters similar to a snippet or to a byte range of a file. A snippet is
 * parsed and fingerprinted, and its fragment ids are matched against the ids in the report; a
 * range is looked up in the report by path and offsets. find_similar_in_text does a search in one
 * call, while prepare_search and complete_search split it so that the snippet's work can run after
 * the session is gone. Each test first writes a pair of duplicated Python files into a fixture
 * tree, which gives the analysis one cluster to find.
 */
#include "core/live/query/find_similar.h"

#include "core/detection/cluster.h"
#include "core/detection/fingerprint.h"
#include "core/lang/language.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/live_session.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::open_live_session;
using testing::python_copy;
using testing::write_python_pair_and_unrelated;

// Used both to open the pipeline and to fingerprint the snippet by hand. The two must agree, or
// the ids computed in the test need not be the ones the search computes.
constexpr std::uint32_t kMinNodes = 30;

// Offsets are passed through unchecked, and leaving out max_results means the request carries no
// limit, which differs from a limit of 0.
FindSimilarRequest range(std::string path, std::uint64_t start, std::uint64_t end,
                         std::optional<std::uint64_t> max_results = std::nullopt) {
  return {OpenRangeInput{std::move(path), start, end}, max_results};
}

FindSimilarRequest snippet(std::string text, std::string language,
                           std::optional<std::uint64_t> max_results = std::nullopt) {
  return {SnippetInput{std::move(text), std::move(language)}, max_results};
}

TEST(FindSimilarTest, SnippetOfAThirdCopyFindsTheCluster) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  const auto session = open_live_session(tree.root());
  // Stops here if the fixture did not yield its one cluster, since the later index into the report
  // would otherwise be out of range.
  ASSERT_EQ(session.report()->clusters.size(), 1U);

  const auto found = find_similar_in_text(session, snippet(python_copy("gamma_"), "python"));
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_EQ(found->clusters.size(), 1U);
  EXPECT_EQ(found->clusters[0], session.report()->clusters[0]);
  // The snippet is a third copy but is not part of the workspace, so the total stays at the 2
  // occurrences the cluster already has.
  EXPECT_EQ(found->total_occurrences, 2U);
  EXPECT_FALSE(found->below_min_nodes);

  // Large enough to fingerprint, but shaped like no cluster: nothing, and not "below".
  const auto other = find_similar_in_text(
      session, snippet("class Keeper:\n"
                       "    def describe(self, first, second):\n"
                       "        return {first: second, second: first, 'pair': [first, second, "
                       "first + second, first * second, first - second]}\n",
                       "python"));
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->clusters.empty());
  EXPECT_FALSE(other->below_min_nodes);
}

TEST(FindSimilarTest, SnippetTooSmallIsBelowMinNodes) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  const auto session = open_live_session(tree.root());
  for (const char* text : {"", "x = 1\n"}) {
    SCOPED_TRACE(text);
    const auto found = find_similar_in_text(session, snippet(text, "python", /*max=*/3));
    ASSERT_TRUE(found.has_value());
    // A small snippet is a successful answer with the flag set, not an error. The flag is what
    // separates it from a large snippet that matched nothing.
    EXPECT_EQ(*found, (FindSimilarResult{{}, 0, true}));
  }
}

// Builds a report by hand from the snippet's own fragment ids, so that the order of the report and
// the order of the fragments disagree. The answer must follow the report.
TEST(FindSimilarTest, SnippetMatchesComeBackInReportOrder) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  auto opened = pipeline::PipelineSession::open(tree.root(), kMinNodes, false, std::nullopt, {});
  ASSERT_TRUE(opened.has_value());
  // Ids of the snippet's first and last fragment, listed in the report the other way round.
  const std::string text = python_copy("gamma_");
  const auto parsed = lang::profile_named("python").parse(text, 0);
  ASSERT_TRUE(parsed.has_value());
  const auto fingerprints = fingerprint_tree(parsed->root(), kMinNodes, std::nullopt);
  // With a single fragment, front and back would be the same element and there would be no order
  // to observe.
  ASSERT_GE(fingerprints.size(), 2U);
  report::Report r;
  for (const auto& id : {short_hex_id(fingerprints.back().hash), std::string("0000000000000000"),
                         short_hex_id(fingerprints.front().hash)}) {
    report::ReportCluster c;
    c.id = id;
    // The clusters get a size but no occurrences, so the totals checked below can come only from
    // the size field.
    c.size = 3;
    r.clusters.push_back(c);
  }
  // Equal ids at both ends would let the order checks pass whichever way the matches came back.
  ASSERT_NE(r.clusters[0].id, r.clusters[2].id);
  const LiveSession session(LiveSessionParts{.workspace_root = tree.root(),
                                             .report = r,
                                             .pipeline = std::move(opened->session),
                                             .exclusion_config_path = std::nullopt,
                                             .provider = nullptr,
                                             .min_nodes = kMinNodes});

  const auto all = find_similar_in_text(session, snippet(text, "python"));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->clusters.size(), 2U);
  EXPECT_EQ(all->clusters[0].id, r.clusters[0].id);
  EXPECT_EQ(all->clusters[1].id, r.clusters[2].id);
  // Two matching clusters of size 3 give 6; the cluster in the middle of the report matches no
  // fragment and adds nothing.
  EXPECT_EQ(all->total_occurrences, 6U);

  struct Cut {
    std::uint64_t max;
    std::size_t count;
  };
  // A limit of 0 is honoured as "return none", and a limit of 9 above the 2 matches changes
  // nothing.
  for (const auto cut : {Cut{0, 0}, Cut{1, 1}, Cut{2, 2}, Cut{9, 2}}) {
    SCOPED_TRACE(cut.max);
    const auto found = find_similar_in_text(session, snippet(text, "python", cut.max));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->clusters.size(), cut.count);
    // The total is taken after the cut: limits 0, 1, 2 and 9 give 0, 3, 6 and 6. It counts
    // occurrences of the returned clusters, not of those that were dropped.
    EXPECT_EQ(found->total_occurrences, 3U * cut.count);
  }
}

TEST(FindSimilarTest, SnippetErrors) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  const auto session = open_live_session(tree.root());

  // Language names are matched with their case, so "Python" is unknown although "python" is
  // registered. The message lists the names unsorted.
  const auto wrong_case = find_similar_in_text(session, snippet("x = 1\n", "Python"));
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_EQ(wrong_case.error().message(),
            "language Python is not supported (registered: [\"csharp\", \"rust\", \"python\", "
            "\"dart\", \"javascript\", \"typescript\", \"tsx\", \"php\", \"fsharp\", \"go\"])");

  // Nested deeper than a normalised tree may go.
  const std::string deep = "x = " + std::string(600, '[') + std::string(600, ']') + "\n";
  const auto unparseable = find_similar_in_text(session, snippet(deep, "python"));
  ASSERT_FALSE(unparseable.has_value());
  ASSERT_EQ(unparseable.error().kind(), LiveError::Kind::UnparseableInput);
  // std::get throws if the payload holds another alternative, so the kind is asserted just before
  // it.
  const auto& detail = std::get<LiveError::UnparseableInput>(unparseable.error().payload);
  EXPECT_EQ(detail.start_byte, 0U);
  // The reported range spans the whole snippet, here 4 + 600 + 600 + 1 = 1205 bytes, and does not
  // point at the place where nesting went too deep.
  EXPECT_EQ(detail.end_byte, deep.size());
  EXPECT_FALSE(detail.detail.empty());
}

// A snippet too large to be a selection, or holding a line longer than an analysed file may,
// is refused before it is parsed, with an error that says why; one at the bound goes on to be
// parsed (after the lock).
TEST(FindSimilarTest, OversizedSnippetsAreRefusedUnparsed) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  const auto session = open_live_session(tree.root());
  std::string at_bound;
  // Each round adds a line of 1 + 998 + 1 = 1000 bytes, far below the line limit, so that just the
  // total size is tested. With a bound of 1048576 this stops at 1048000, and the next statement
  // fills in the last 576 bytes.
  while (at_bound.size() + 1000 <= kMaxSnippetBytes)
    at_bound += "#" + std::string(998, 'c') + "\n";
  at_bound += std::string(kMaxSnippetBytes - at_bound.size(), 'c');
  ASSERT_EQ(at_bound.size(), kMaxSnippetBytes);
  const auto prepared = prepare_search(session, snippet(at_bound, "python"));
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_TRUE(std::holds_alternative<SnippetSearch>(*prepared));

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The first text is the bound plus one newline, 1048577 bytes. The second is small in total but
  // has one long line: 5 + 70000 + 2 = 70007 bytes, newline included. Each refusal names the limit
  // that was broken.
  const Case cases[] = {
      {"one byte over", at_bound + "\n",
       "unparseable input at bytes 0..1048577: snippet not searched: larger than 1048576 bytes"},
      {"a long line", "x = '" + std::string(70000, 'a') + "'\n",
       "unparseable input at bytes 0..70007: snippet not searched: a line longer than 65536 "
       "bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto refused = find_similar_in_text(session, snippet(c.text, "python"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), LiveError::Kind::UnparseableInput);
    EXPECT_EQ(refused.error().message(), c.message);
  }
}

// The snippet's half of a search needs no session: it runs on the snapshot taken while the
// lock was held, whatever the session does meanwhile.
TEST(FindSimilarTest, APreparedSnippetSearchRunsWithoutTheSession) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  const auto request = snippet(python_copy("gamma_"), "python");
  // Declared outside the block so that the prepared search outlives the session. The clusters next
  // to it are copied for the same reason, and because apply_changes replaces what the session
  // reports.
  std::optional<PreparedSearch> prepared;
  std::vector<report::ReportCluster> clusters;
  {
    auto session = open_live_session(tree.root());
    clusters = session.report()->clusters;
    auto taken = prepare_search(session, request);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    prepared = std::move(*taken);
    // The workspace loses its duplication; the session moves on and then goes away.
    tree.write("b.py", "y = 2\n");
    const std::vector<fs::path> changed = {tree / "b.py"};
    ASSERT_TRUE(session.apply_changes(changed).has_value());
    // Proves that the session's current report can no longer supply the answer, so a match found
    // below must come from the snapshot.
    ASSERT_TRUE(session.report()->clusters.empty());
  }
  const auto found = complete_search(std::move(*prepared), request);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->clusters, clusters);
}

TEST(FindSimilarTest, OpenRangeLooksUpTheSnapshotWithThePathAsGiven) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  const auto session = open_live_session(tree.root());
  const auto& cluster = session.report()->clusters.at(0);

  // The relative, dotted and absolute spellings name the same file and must all reach the same
  // report entry.
  for (const auto& path :
       std::vector<std::string>{"a.py", "./a.py", (tree.root() / "a.py").string()}) {
    SCOPED_TRACE(path);
    const auto found = find_similar_in_text(session, range(path, 0, 10));
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(found->clusters, std::vector<report::ReportCluster>{cluster});
    // The range touches a.py alone, yet the total counts both occurrences of the cluster it hits.
    EXPECT_EQ(found->total_occurrences, 2U);
    EXPECT_FALSE(found->below_min_nodes);
  }
  const auto capped = find_similar_in_text(session, range("a.py", 0, 10, /*max=*/0));
  ASSERT_TRUE(capped.has_value());
  // A limit of 0 yields an empty list and a zero total, but the flag stays false: a capped answer
  // must not look like an input that was too small.
  EXPECT_EQ(*capped, (FindSimilarResult{{}, 0, false}));

  // A path that does not exist is tested as joined: ".." is not resolved and stays inside.
  const auto missing = find_similar_in_text(session, range("../nowhere/a.py", 0, 10));
  ASSERT_TRUE(missing.has_value());
}

TEST(FindSimilarTest, OpenRangeOutsideTheRootIsRefused) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  FixtureTree elsewhere;
  const auto outside = elsewhere.write("a.py", python_copy("delta_"));
  // The link's own path lies inside the root and its target does not, so a check on the path's
  // spelling alone would let it through.
  tree.symlink(outside.string(), "link.py");
  const auto session = open_live_session(tree.root());
  // Both paths are resolved because the error shows resolved paths. This also makes the direct
  // path and the link produce the same message.
  const auto root = paths::canonicalize(tree.root()).value();
  const auto target = paths::canonicalize(outside).value();

  for (const auto& path : std::vector<std::string>{outside.string(), "link.py"}) {
    SCOPED_TRACE(path);
    const auto found = find_similar_in_text(session, range(path, 0, 10));
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message(), "path \"" + target.string() +
                                           "\" is outside workspace root \"" + root.string() +
                                           "\"");
  }
}

TEST(FindSimilarTest, SeedWindowAnswersRangesButNotSnippets) {
  FixtureTree tree;
  write_python_pair_and_unrelated(tree);
  // The cluster is copied out, since the session that owns the report is a temporary and ends with
  // this statement. It has to run before the seeding, which is expected to serve the same cluster.
  const auto cluster = open_live_session(tree.root()).report()->clusters.at(0);
  const auto seeded =
      LiveSession::seed_from_cache(tree.root(), kMinNodes, false, std::nullopt, nullptr, false);
  ASSERT_TRUE(seeded.has_value());
  // A seeded session has a report but no pipeline. A range needs just the report, so it is
  // answered; a snippet search is refused with its own error kind, which a caller can tell apart
  // from "no match".
  ASSERT_EQ(seeded->pipeline(), nullptr);

  const auto found = find_similar_in_text(*seeded, range("b.py", 0, 10));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->clusters, std::vector<report::ReportCluster>{cluster});

  const auto refused = find_similar_in_text(*seeded, snippet(python_copy("x_"), "python"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), LiveError::Kind::AnalysisNotReady);
}

} // namespace
} // namespace kovrix::core::live
