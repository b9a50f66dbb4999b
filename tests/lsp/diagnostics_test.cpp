/*
 * Checks how the clusters of one document become LSP diagnostics. Each test writes small files
 * into a temporary tree, builds clusters over byte ranges of them and passes both to
 * `document_diagnostics` with the workspace root. The bucket decides severity and wording, while
 * the text on disk decides the ranges, both in the document and in the other file a diagnostic
 * points to. The tests also fix what happens when such a file is missing, is not UTF-8 or has
 * changed since the analysis.
 */
#include "lsp/diagnostics.h"

#include "tests/support/fixture_tree.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::lsp {
namespace {

using core::report::ReportCluster;
using core::report::ReportOccurrence;
using testing::FixtureTree;

// Offsets are in bytes and the end is exclusive: 0 to 9 covers `fn a() {}`.
ReportOccurrence at(std::string path, std::uint64_t start, std::uint64_t end) {
  ReportOccurrence o;
  o.path = std::move(path);
  o.start_byte = start;
  o.end_byte = end;
  return o;
}

ReportCluster cluster(std::string id, std::string bucket, std::vector<ReportOccurrence> where) {
  ReportCluster c;
  c.id = std::move(id);
  c.bucket = std::move(bucket);
  // Must come before the move, which takes the elements out of `where`. `occurrences_total` stays
  // unset, so the size counts unless a test states a total.
  c.size = where.size();
  c.occurrences = std::move(where);
  return c;
}

// What the server asks for: the document's absolute path.
core::live::FileClusters file_of(const FixtureTree& ws, std::string_view relative,
                                 std::vector<ReportCluster> clusters) {
  // This path is absolute while copies such as `a.rs` are relative, so the root has to be passed
  // along to match the two.
  return {(ws / relative).string(), std::move(clusters), 0};
}

// An LSP position: lines and characters count from 0, and characters are UTF-16 units.
nlohmann::json position(std::uint32_t line, std::uint32_t character) {
  return {{"character", character}, {"line", line}};
}

nlohmann::json range(nlohmann::json start, nlohmann::json end) {
  return {{"end", std::move(end)}, {"start", std::move(start)}};
}

// The empty range expected wherever a file's text cannot be used.
const nlohmann::json kTop = range(position(0, 0), position(0, 0));

TEST(DiagnosticsTest, BucketGivesSeverityLabelAdviceAndTaxonomy) {
  const FixtureTree ws;
  ws.write("a.rs", "fn a() {}\n");
  struct Case {
    const char* bucket;
    int severity;
    const char* message;
    const char* taxonomy;
  };
  // Severities are the LSP numbers: 1 error, 2 warning, 4 hint. A null `message` skips the exact
  // checks of the message and of `data`.
  const Case cases[] = {
      {"identical", 1, "Identical code × 2 — Safe to extract — every copy is the same.",
       "Type-1 or Type-2 exact clone"},
      {"nearly_identical", 2,
       "Nearly identical code × 2 — Review the locations — small differences may matter.",
       "Type-3 near-miss"},
      {"structural_only", 4,
       "Same shape, different content × 2 — Only the code shape matches — usually sibling "
       "boilerplate. Verify before extracting.",
       "structural-only match (unverified Type-2/3 candidate)"},
      {"loosely_similar", 2, nullptr, nullptr},
      {"same_behavior", 2, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    auto cl = cluster("00000000000000c1", c.bucket, {at("a.rs", 0, 9)});
    cl.size = 2;
    const auto items = document_diagnostics(file_of(ws, "a.rs", {cl}), ws.root());
    ASSERT_EQ(items.size(), 1U);
    const auto& d = items[0];
    EXPECT_EQ(d["severity"], c.severity);
    EXPECT_EQ(d["source"], "kovrix");
    EXPECT_EQ(d["range"], range(position(0, 0), position(0, 9)));
    EXPECT_EQ(d["data"]["cluster_id"], "00000000000000c1");
    if (c.message != nullptr) {
      // The count is the size (2) here, above the one listed copy.
      EXPECT_EQ(d["message"], c.message);
      EXPECT_EQ(d["data"],
                (nlohmann::json{{"cluster_id", "00000000000000c1"}, {"taxonomy", c.taxonomy}}));
    }
    // `relatedInformation` is absent because the one listed copy lies in the document itself.
    for (const char* absent : {"code", "codeDescription", "tags", "relatedInformation"})
      EXPECT_FALSE(d.contains(absent)) << absent;
  }
}

TEST(DiagnosticsTest, CopyCountIsTheLargerOfListedAndStated) {
  const FixtureTree ws;
  ws.write("a.rs", "fn a() {}\n");
  struct Case {
    std::uint64_t size;
    std::uint64_t occurrences_total;
    std::size_t listed;
    // Includes the spaces and the dash around the number, so that 5 cannot match inside a longer
    // one.
    const char* count;
  };
  const Case cases[] = {
      {5, 0, 3, " × 5 — "}, // no stated total: the size
      {5, 7, 3, " × 7 — "}, // a stated total wins over the size
      {2, 0, 3, " × 3 — "}, // never fewer than the listed copies
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // The helper sets the size to 0 from the empty list, so both counts are assigned by hand once
    // the copies are in.
    auto cl = cluster("00000000000000c2", "identical", {});
    for (std::size_t i = 0; i < c.listed; ++i)
      cl.occurrences.push_back(at("a.rs", 0, 2));
    cl.size = c.size;
    cl.occurrences_total = c.occurrences_total;
    const auto items = document_diagnostics(file_of(ws, "a.rs", {cl}), ws.root());
    // Each listed copy gets a diagnostic of its own, even though all of them share one range.
    ASSERT_EQ(items.size(), c.listed);
    EXPECT_NE(items[0]["message"].get<std::string>().find(c.count), std::string::npos)
        << items[0]["message"];
  }
}

TEST(DiagnosticsTest, EachCopyInTheDocumentPointsToTheFirstCopyElsewhere) {
  const FixtureTree ws;
  ws.write("src/a.rs", "fn a() {}\nfn b() {}\n");
  ws.write("src/b.rs", "// copy\nfn a() {}\n");
  ws.write("c.rs", "fn a() {}\n");
  // The document's copies come first and last; b.rs is the first other copy and is chosen
  // over c.rs (given by absolute path) whatever its place in the list.
  auto cl = cluster("00000000000000c3", "identical",
                    {at("src/a.rs", 0, 9), at("src/b.rs", 8, 17), at((ws / "c.rs").string(), 0, 9),
                     at("src/a.rs", 10, 19)});
  cl.size = 2; // below the four listed copies
  const auto items = document_diagnostics(file_of(ws, "src/a.rs", {cl}), ws.root());
  // Only one other copy is named, though `c.rs` holds one too. The absolute path begins with a
  // slash, so the URI has three after `file:`.
  const nlohmann::json related =
      nlohmann::json::array({{{"location",
                               {{"range", range(position(1, 0), position(1, 9))},
                                {"uri", "file://" + (ws / "src/b.rs").string()}}},
                              {"message", "Canonical"}}});
  const nlohmann::json data = {{"cluster_id", "00000000000000c3"},
                               {"taxonomy", "Type-1 or Type-2 exact clone"}};
  const std::string message = "Identical code × 4 — Safe to extract — every copy is the same.";
  const nlohmann::json want = nlohmann::json::array({
      {{"data", data},
       {"message", message},
       {"range", range(position(0, 0), position(0, 9))},
       {"relatedInformation", related},
       {"severity", 1},
       {"source", "kovrix"}},
      {{"data", data},
       {"message", message},
       {"range", range(position(1, 0), position(1, 9))},
       {"relatedInformation", related},
       {"severity", 1},
       {"source", "kovrix"}},
  });
  // Comparing the whole array also fixes the order: diagnostics follow the order of the copies in
  // the cluster.
  EXPECT_EQ(items, want);
}

TEST(DiagnosticsTest, NoRelatedInformationWithoutAnotherFileOrAnAbsolutePath) {
  const FixtureTree ws;
  ws.write("a.rs", "fn a() {}\nfn a() {}\n");
  struct Case {
    const char* name;
    std::vector<ReportOccurrence> where;
    std::filesystem::path root;
  };
  // `b.rs` is never written, but that is not why its entry is missing: a file that cannot be read
  // still gets one pointing at its top, as the next test shows.
  const Case cases[] = {
      {"every copy in the document", {at("a.rs", 0, 9), at("a.rs", 10, 19)}, ws.root()},
      // With a relative root the other copy has no absolute path and so no file URI.
      {"relative workspace root", {at("a.rs", 0, 9), at("b.rs", 0, 9)}, "ws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = document_diagnostics(
        file_of(ws, "a.rs", {cluster("00000000000000c4", "identical", c.where)}), c.root);
    // Without this, an empty list would pass the loop below with nothing checked.
    ASSERT_FALSE(items.empty());
    for (const auto& d : items)
      EXPECT_FALSE(d.contains("relatedInformation")) << d;
  }
}

TEST(DiagnosticsTest, UnreadableRelatedFileIsLoggedOncePerRequestAndPointsAtItsTop) {
  const FixtureTree ws;
  ws.write("a.rs", "fn a() {}\nfn a() {}\n");
  // Bytes 0 to 9 are plain ASCII, yet the bad byte after them makes the whole file unusable.
  ws.write("bad.rs", std::string("fn a() {}\n\xff\n"));
  const testing::LogLines log;
  // Two clusters and three document copies all point at the missing file or the one that is
  // not UTF-8; each of those is tried once.
  const auto items = document_diagnostics(
      file_of(ws, "a.rs",
              {cluster("00000000000000c5", "identical",
                       {at("a.rs", 0, 9), at("gone.rs", 0, 9), at("a.rs", 10, 19)}),
               cluster("00000000000000c6", "identical", {at("a.rs", 0, 9), at("gone.rs", 0, 9)}),
               cluster("00000000000000c7", "identical", {at("a.rs", 0, 9), at("bad.rs", 0, 9)})}),
      ws.root());
  // Two copies from the first cluster and one from each of the others: 2 + 1 + 1.
  ASSERT_EQ(items.size(), 4U);
  for (const auto& d : items) {
    EXPECT_EQ(d["relatedInformation"][0]["location"]["range"], kTop) << d;
    EXPECT_EQ(d["relatedInformation"][0]["message"], "Canonical");
  }
  EXPECT_EQ(items[0]["relatedInformation"][0]["location"]["uri"],
            "file://" + (ws / "gone.rs").string());
  // Three diagnostics point at `gone.rs` and one at `bad.rs`, but each file is logged once, which
  // gives two lines.
  EXPECT_EQ(log.count("failed to read occurrence source"), 2U);
  EXPECT_EQ(log.count("WARN kovrix_lsp::diagnostics: failed to read occurrence source path=" +
                      (ws / "gone.rs").string() + " error=No such file or directory (os error 2)"),
            1U);
  EXPECT_EQ(
      log.count("path=" + (ws / "bad.rs").string() + " error=stream did not contain valid UTF-8"),
      1U);
}

// In the first case 2 + 2 + 4 + 2 = 10 bytes come before the copy but only 2 + 1 + 2 + 2 = 7
// UTF-16 units, so its 9 characters run from 7 to 16. The shorter document has 10 bytes: the start
// stays at 10 and the end is clamped from 19 to 10, which leaves an empty range after the newline.
TEST(DiagnosticsTest, DocumentTextDecidesTheRanges) {
  struct Case {
    const char* name;
    std::optional<std::string> text; // none: no such file
    nlohmann::json want;
  };
  // The copy is bytes 10..19 of the analysed text, `fn f() {}` after a comment.
  const Case cases[] = {
      // "é" is two bytes and one UTF-16 unit, "😀" four bytes and two units.
      {"characters in UTF-16 units", "/*é😀*/fn f() {}\n", range(position(0, 7), position(0, 16))},
      {"missing document", std::nullopt, kTop},
      {"document that is not UTF-8", std::string("/*\xc3\x28*/fn f() {}\n"), kTop},
      // Changed on disk since the analysis: the offsets are kept and clamped to the new end.
      {"shorter document", "fn f() {}\n", range(position(1, 0), position(1, 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, so the missing document cannot be found as a leftover of the case
    // before.
    const FixtureTree ws;
    if (c.text)
      ws.write("a.rs", *c.text);
    const testing::LogLines log;
    const auto items = document_diagnostics(
        file_of(ws, "a.rs", {cluster("00000000000000c8", "identical", {at("a.rs", 10, 19)})}),
        ws.root());
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0]["range"], c.want);
    // Unlike an unreadable related file, an unreadable document is not logged. The streamed part
    // is evaluated only on failure, so `front` is not called on an empty list.
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  }
}

} // namespace
} // namespace kovrix::lsp
