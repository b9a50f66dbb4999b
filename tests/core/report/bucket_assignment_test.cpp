/*
 * Checks which bucket a ranked cluster is routed to and which signals are then shown for it. A
 * test reads texts into a Fixture, builds members over byte ranges of those files, and gives the
 * cluster its signals and content evidence by hand. The outcome can depend on the texts, the
 * number of distinct files, their languages and that evidence, so the cases vary these against
 * each other.
 */
#include "core/report/bucket_assignment.h"

#include "tests/support/file_table_builder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::report {
namespace {

// The end is exclusive: the text "abc" is covered by 0 to 3.
Fingerprint route_member(std::uint32_t file_id, std::uint32_t start, std::uint32_t end,
                         std::uint32_t nodes = 50) {
  Fingerprint f;
  f.file_id = file_id;
  f.start_byte = start;
  f.end_byte = end;
  f.node_count = nodes;
  return f;
}

// `trees` is built from `files`, so `files` must stay declared first: members are initialised in
// declaration order.
struct Fixture {
  FileTable files;
  cluster_filters::SnippetTrees trees{files};

  /// Files 0, 1, ... read as `texts`, all in `language`.
  void read(std::vector<std::string> texts, lang::LanguageId language = lang::LanguageId::Rust) {
    for (std::uint32_t id = 0; id < texts.size(); ++id)
      testing::install_file(files, id, language, std::move(texts[id]));
  }

  RoutedCluster route(const RankedCluster& c) { return route_cluster(c, files, trees); }
};

// s, t and e are the structural, token Jaccard and embedding signals; c1, c2 and c3 are content
// agreement, rename consistency and literal share. By default the content agrees fully and holds
// no literals, so a test of weak content must say so.
RankedCluster cluster(std::vector<Fingerprint> members, double s, double t, double e,
                      double c1 = 1.0, double c2 = 0.0, double c3 = 0.0) {
  RankedCluster c;
  c.members = std::move(members);
  c.structural = s;
  c.token_jaccard = t;
  c.embedding_cos = e;
  c.content_agreement = c1;
  c.content_rename_consistency = c2;
  c.content_literal_share = c3;
  return c;
}

TEST(RouteTest, WhitespaceOnlyDifferencesAreIdenticalAndShowTheirSignals) {
  Fixture f;
  f.read({"fn a() { x(); }", "fn a() {\n    x();\n}"}, lang::LanguageId::Rust);
  // The ranges cover each text whole, 15 and 19 bytes, so only the layout differs.
  const auto routed =
      f.route(cluster({route_member(0, 0, 15), route_member(1, 0, 19)}, 1.0, 1.0, 0.0));
  EXPECT_EQ(routed.bucket, CloneBucket::Identical);
  EXPECT_EQ(routed.token_jaccard, 1.0);
  EXPECT_EQ(routed.fused, 1.0);
}

// The token Jaccard goes in as 0.0 and comes out as 1.0, because the copies' bytes are equal. The
// next test gives the same three signals to texts that differ, and there the content evidence
// decides.
TEST(RouteTest, ByteEquivalentShapeOnlyClusterIsIdenticalWithFullSignals) {
  Fixture f;
  f.read({"abc", "abc"});
  const auto routed =
      f.route(cluster({route_member(0, 0, 3), route_member(1, 0, 3)}, 1.0, 0.0, 0.0));
  EXPECT_EQ(routed.bucket, CloneBucket::Identical);
  EXPECT_EQ(routed.token_jaccard, 1.0);
  EXPECT_EQ(routed.fused, 1.0);
}

TEST(RouteTest, ShapeOnlyClusterIsRetestedByContentEvidence) {
  Fixture f;
  f.read({"abc", "xyz", "uvw"});
  // Strong content agreement in two files: nearly identical, shown at full token Jaccard.
  auto routed =
      f.route(cluster({route_member(0, 0, 3), route_member(1, 0, 3)}, 1.0, 0.0, 0.0, 0.9, 0.9));
  EXPECT_EQ(routed.bucket, CloneBucket::NearlyIdentical);
  EXPECT_EQ(routed.token_jaccard, 1.0);
  // Fused is 0.9, the value given for both agreement and rename consistency, although token
  // Jaccard is shown as 1.0.
  EXPECT_DOUBLE_EQ(routed.fused, 0.9);
  // Weak content over three files and few literals: loosely similar.
  routed = f.route(cluster({route_member(0, 0, 3), route_member(1, 0, 3), route_member(2, 0, 3)},
                           1.0, 0.0, 0.0, 0.3, 0.3, 0.5));
  EXPECT_EQ(routed.bucket, CloneBucket::LooselySimilar);
  // Same weak content in two files: structural only.
  routed =
      f.route(cluster({route_member(0, 0, 3), route_member(1, 0, 3)}, 1.0, 0.0, 0.0, 0.3, 0.3));
  EXPECT_EQ(routed.bucket, CloneBucket::StructuralOnly);
}

// A shape-only cluster over three files whose copies were signed from their ranges (token
// Jaccard 0): hidden as loosely similar only when its content evidence says the copies differ.
TEST(RouteTest, ShapeOnlyClusterOverThreeFilesIsHiddenOnlyWhenItsTokensDiffer) {
  struct Case {
    const char* name;
    double agreement;
    bool substance_varies;
    double literal_share;
    CloneBucket expected;
  };
  // Each later row changes one input of the first: the varying flag, the agreement (1.0 to 0.6) or
  // the literal share (0.2 to 0.9). A different bucket can thus be put down to that input alone.
  const Case cases[] = {
      {"every token agrees", 1.0, false, 0.2, CloneBucket::NearlyIdentical},
      {"two twins and a copy that differs", 1.0, true, 0.2, CloneBucket::LooselySimilar},
      {"weak agreement", 0.6, false, 0.2, CloneBucket::LooselySimilar},
      {"agreeing literal rows", 1.0, false, 0.9, CloneBucket::StructuralOnly},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    f.read({"abc", "xyz", "uvw"});
    RankedCluster c = cluster({route_member(0, 0, 3), route_member(1, 0, 3), route_member(2, 0, 3)},
                              1.0, 0.0, 0.0, k.agreement, 1.0, k.literal_share);
    c.content_substance_varies = k.substance_varies;
    const auto routed = f.route(c);
    EXPECT_EQ(routed.bucket, k.expected);
    // Only this outcome has its shown signals checked; the token Jaccard passed in was 0.0.
    if (k.expected == CloneBucket::NearlyIdentical) {
      EXPECT_EQ(routed.token_jaccard, 1.0);
      EXPECT_EQ(routed.fused, 1.0);
    }
  }
}

TEST(RouteTest, TokenMatchWithWeakContentIsRetested) {
  // No file is read, so the numbers alone must decide. By signals only, structural 0.5 with token
  // Jaccard 0.95 is already nearly identical (see bucket_test.cpp); here agreement of 0.5 takes
  // 0.96 down to structural only.
  Fixture f;
  const auto routed =
      f.route(cluster({route_member(0, 0, 3), route_member(1, 0, 3)}, 0.5, 0.96, 0.0, 0.5, 0.5));
  EXPECT_EQ(routed.bucket, CloneBucket::StructuralOnly);
}

TEST(RouteTest, CSharpTokenOnlyRuleNeedsTwoFiles) {
  Fixture f;
  // Discovered but unread: the rule reads only the languages.
  testing::analyse_file(f.files, 0, lang::LanguageId::CSharp);
  testing::analyse_file(f.files, 1, lang::LanguageId::CSharp);
  auto routed =
      f.route(cluster({route_member(0, 0, 3, 40), route_member(1, 0, 3, 40)}, 0.0, 0.92, 0.0));
  EXPECT_EQ(routed.bucket, CloneBucket::NearlyIdentical);
  EXPECT_DOUBLE_EQ(routed.token_jaccard, 0.92);
  EXPECT_DOUBLE_EQ(routed.fused, 0.92);
  // Same signals and node counts, but both copies now lie in file 0, so the rule no longer
  // applies.
  routed = f.route(cluster({route_member(0, 0, 3, 40), route_member(0, 5, 9, 40)}, 0.0, 0.92, 0.0));
  EXPECT_EQ(routed.bucket, CloneBucket::LooselySimilar);
}

TEST(RouteTest, SpansThreeFilesCountsDistinctFiles) {
  EXPECT_FALSE(spans_three_files(std::vector{route_member(0, 0, 1), route_member(1, 0, 1)}));
  // Three members but only two distinct files, since file 1 appears twice.
  EXPECT_FALSE(spans_three_files(
      std::vector{route_member(0, 0, 1), route_member(1, 0, 1), route_member(1, 2, 3)}));
  EXPECT_TRUE(spans_three_files(
      std::vector{route_member(0, 0, 1), route_member(1, 0, 1), route_member(2, 0, 1)}));
}

} // namespace
} // namespace kovrix::core::report
