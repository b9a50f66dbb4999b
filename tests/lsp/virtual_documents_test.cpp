#include "lsp/virtual_documents.h"

#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

namespace kovrix::lsp {
namespace {

using testing::FixtureTree;

TEST(VirtualDocumentsTest, UrisAreMatchedByExactBytes) {
  using Kind = VirtualUri::Kind;
  const struct {
    const char* uri;
    std::optional<VirtualUri> expected;
  } cases[] = {
      {"kovrix://report", VirtualUri{Kind::Report, ""}},
      {"kovrix://schema", VirtualUri{Kind::Schema, ""}},
      {"kovrix://cluster/0123456", VirtualUri{Kind::Cluster, "0123456"}},
      {"kovrix://cluster/%2F", VirtualUri{Kind::Cluster, "%2F"}},
      {"kovrix://report/", std::nullopt},
      {"kovrix://REPORT", std::nullopt},
      {"kovrix://schema?x=1", std::nullopt},
      {"kovrix://report#top", std::nullopt},
      {"kovrix://cluster/", std::nullopt},
      {"kovrix://cluster/abc/def", std::nullopt},
      {"file://report", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(parse_virtual_uri(c.uri), c.expected);
  }
  EXPECT_EQ(unsupported_uri_message("kovrix://report/"),
            "unsupported kovrix:// uri: kovrix://report/");
}

// The page reads every occurrence under the workspace root, whatever the working directory is,
// and never reads a file that resolves outside the root.
TEST(VirtualDocumentsTest, ClusterPageShowsEachOccurrenceReadUnderTheRoot) {
  const FixtureTree tree;
  tree.write("outside.py", "SECRET = 1\n");
  // 0..8 "def f():\n", 9..21 "    return 1\n", 22 and 23 blank lines, 24..32 `x = "é"\n`.
  tree.write("ws/src/a.py", "def f():\n    return 1\n\n\nx = \"\xC3\xA9\"\n");
  const auto b = tree.write("ws/src/b.py", "abcdef");
  tree.write("ws/src/bin.py", "\xff\xfe");
  tree.symlink((tree / "outside.py").string(), "ws/src/link.py");
  const auto root = tree / "ws";

  core::report::ReportCluster cluster;
  cluster.id = "0123456789abcdef";
  cluster.weight = 1.5;
  cluster.size = 4;
  cluster.canonical_node_count = 3;
  cluster.signals = {1.0, 0.5, 0.0, 0.75};
  cluster.summary = "Same logic.";
  cluster.interpretation = "Looks copied.";
  cluster.occurrences = {
      {"src/a.py", 0, 24, 1, 4, false},     // from the first byte; blank lines dropped
      {"src/a.py", 30, 40, 5, 5, true},     // cuts "é"; the end is past the file's end
      {"src/a.py", 100, 200, 0, 0, false},  // the file has since become shorter
      {"src/gone.py", 0, 5, 1, 1, false},   // deleted
      {"src/bin.py", 0, 2, 1, 1, false},    // not UTF-8
      {"../outside.py", 0, 5, 1, 1, false}, // climbs out of the root
      {"src/link.py", 0, 5, 1, 1, false},   // a link inside that points outside
      {b, 0, 3, 1, 1, false},               // absolute, inside the root
  };

  const std::string expected =
      "# Kovrix cluster `0123456789abcdef`\n\nSame logic.\n\n_Looks copied._\n\n"
      "- weight: `1.50`\n- size: `4` nodes (canonical `3`)\n"
      "- signals: structural=`1.00` jaccard=`0.50` embedding=`0.00` fused=`0.75`\n\n"
      "## Occurrences\n\n"
      "### 1. `src/a.py:1:1` \xE2\x86\x92 `5:1`\n\n```\ndef f():\n    return 1\n```\n\n"
      "### 2. `src/a.py:5:7` \xE2\x86\x92 `6:1`\n\n```\n\xEF\xBF\xBD\"\n```\n\n"
      "### 3. `src/a.py:6:1` \xE2\x86\x92 `6:1`\n\n```\n\n```\n\n"
      "### 4. `src/gone.py` _line unavailable_\n\n"
      "### 5. `src/bin.py` _line unavailable_\n\n"
      "### 6. `../outside.py` _outside the workspace root, not read_\n\n"
      "### 7. `src/link.py` _outside the workspace root, not read_\n\n"
      "### 8. `" +
      b.string() + ":1:1` \xE2\x86\x92 `1:4`\n\n```\nabc\n```\n\n";
  EXPECT_EQ(render_cluster_page(cluster, root), expected);
}

} // namespace
} // namespace kovrix::lsp
