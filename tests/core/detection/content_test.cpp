/*
 * Checks the evidence drawn from the identifiers and literals inside a cluster's occurrences: how
 * far they agree, whether names are renamed consistently, and whether the substance differs. The
 * first half feeds hand-made token lists to the separate measures, with an absent list standing
 * for an occurrence that could not be read. The second half lays small syntax trees over matching
 * source text, turns members into tokens by hashing leaf texts, and attaches the measures to whole
 * clusters. Text, tree and member offsets must therefore agree to the byte.
 */
#include "core/detection/content.h"

#include "core/base/log.h"
#include "core/lang/shared.h"
#include "tests/support/file_table_builder.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace kovrix::core {
namespace {

// A token is a value plus a flag that is true for literals. The flag takes part in comparison, so
// id(1) and lit(1) are different tokens.
ContentToken id(std::uint64_t v) {
  return {v, false};
}
ContentToken lit(std::uint64_t v) {
  return {v, true};
}

using Tokens = std::vector<ContentToken>;

TEST(MeasureAgreementTest, TwinsPositionsAndOverlap) {
  const Tokens first{id(1), id(2)};
  struct Case {
    std::string name;
    std::vector<TokenList> lists;
    double expected;
  };
  // When at least half of the lists have an identical twin, the result is 1: two of four is
  // enough, two of five is not. Otherwise the first list is compared with each other one and the
  // mean taken, so one twin and three strangers give 1/4. Equal lengths compare position by
  // position: {1, 2} and {1, 7} give 1/2, where set overlap would give 1/3. Unequal lengths use
  // shared over combined distinct tokens: {1, 1, 2} and {3, 1, 3, 4} share one of four.
  const std::vector<Case> cases{
      {"single occurrence", {first}, 1.0},
      {"two identical", {first, first}, 1.0},
      {"two twins among four", {Tokens{id(9)}, first, first, Tokens{id(3), id(4)}}, 1.0},
      {"one twin pair among five is not enough",
       {first, first, Tokens{id(3), id(4)}, Tokens{id(5), id(6)}, Tokens{id(7), id(8)}},
       0.25},
      {"positional share", {first, Tokens{id(1), id(7)}}, 0.5},
      {"different lengths use the set overlap",
       {Tokens{id(1), id(2), id(3)}, Tokens{id(1), id(4)}},
       0.25},
      {"the set overlap counts each distinct token once",
       {Tokens{id(1), id(1), id(2)}, Tokens{id(3), id(1), id(3), id(4)}},
       0.25},
      {"twins apart from each other still count",
       {first, Tokens{id(3), id(4)}, Tokens{id(5)}, first, Tokens{id(3), id(4)}},
       1.0},
      {"a longer list is no twin",
       {first, Tokens{id(1), id(2), id(3)}, Tokens{id(5), id(6)}},
       (2.0 / 3 + 0.0) / 2},
      {"literal and identifier of one value differ", {Tokens{id(1)}, Tokens{lit(1)}}, 0.0},
      {"both empty agree", {Tokens{}, Tokens{}}, 1.0},
      {"an absent list still counts in n", {first, std::nullopt, first, Tokens{id(5), id(6)}}, 1.0},
      {"absent other without twins", {first, std::nullopt}, 0.0},
      {"absent first", {std::nullopt, first}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(measure_agreement(c.lists), c.expected);
  }
}

TEST(RenameConsistencyTest, CountsPairsThatAreEachOthersBestPartner) {
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  struct Case {
    std::string name;
    Pairs pairs;
    double expected;
  };
  // A pair counts when each side is the other's most frequent partner, with ties going to the
  // smaller value; the result is the counted pairs over all pairs. In {1,5}, {2,5}, {2,5} the best
  // partner of 5 is 2, so the pair with 1 is lost and 2/3 remains. In {1,6}, {1,5}, {1,6}, {2,5}
  // the name 5 ties between 1 and 2 and takes 1, while 1 prefers 6, so only the two {1,6} pairs
  // count.
  const std::vector<Case> cases{
      {"no pairs", {}, 1.0},
      {"uniform renaming", {{1, 5}, {2, 6}, {1, 5}}, 1.0},
      {"one name split in two, tie to the smaller", {{1, 6}, {1, 5}}, 0.5},
      {"two names merged into one", {{1, 5}, {2, 5}, {2, 5}}, 2.0 / 3},
      {"the smaller partner wins a tie wherever it comes", {{1, 6}, {2, 7}, {1, 5}}, 2.0 / 3},
      {"the most frequent partner wins over a smaller one",
       {{1, 6}, {1, 5}, {1, 6}, {2, 5}},
       2.0 / 4},
      {"best partners one way only are not enough", {{1, 5}, {2, 5}, {2, 5}, {2, 6}}, 2.0 / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(rename_consistency(c.pairs), c.expected);
  }
}

TEST(AlignedTokenPairsTest, OnlyPositionsWhereBothHaveTheWantedKind) {
  const Tokens first{id(1), lit(2), lit(3), id(4)};
  const Tokens other{id(5), lit(6), id(7)};
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // The flag picks literals when true and identifiers when false. Position 2 pairs a literal with
  // an identifier and appears in neither result; position 3 has no counterpart in the shorter
  // list.
  EXPECT_EQ(aligned_token_pairs(first, other, true), (Pairs{{2, 6}}));
  EXPECT_EQ(aligned_token_pairs(first, other, false), (Pairs{{1, 5}}));
}

TEST(MeasureRenameConsistencyTest, NeedsEqualLengthsAndFourLiterals) {
  const Tokens four{lit(1), lit(2), lit(3), lit(4), id(10)};
  struct Case {
    std::string name;
    std::vector<TokenList> lists;
    double expected;
  };
  // Each other occurrence is scored against the first and the mean taken, so a list of another
  // length (0) and an identical one (1) give 0.5. With 4 against 9, three of four aligned literals
  // are equal, and that gives 0.75 although the identifier is renamed consistently. Fewer than
  // four literals score 0 even for identical lists, and so does an occurrence with nothing to
  // compare it to.
  const std::vector<Case> cases{
      {"identical with four literals", {four, four}, 1.0},
      {"identical with three literals",
       {Tokens{lit(1), lit(2), lit(3)}, Tokens{lit(1), lit(2), lit(3)}},
       0.0},
      {"one literal of four differs", {four, Tokens{lit(1), lit(2), lit(3), lit(9), id(11)}}, 0.75},
      {"another length scores zero", {four, Tokens{lit(1)}, four}, 0.5},
      {"absent first", {std::nullopt, four}, 0.0},
      {"single occurrence", {four}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(measure_rename_consistency(c.lists.front(), c.lists), c.expected);
  }
}

TEST(MeasureSubstanceVariesTest, LengthLiteralOrBrokenRenaming) {
  const Tokens first{id(1), id(2), id(3)};
  struct Case {
    std::string name;
    std::vector<TokenList> lists;
    bool expected;
  };
  // One differing occurrence is enough for true. In the second case name 2 becomes both 5 and 6,
  // which breaks the renaming. An absent list gives no ground for a difference, so it leaves the
  // result false on either side.
  const std::vector<Case> cases{
      {"consistent renaming", {first, Tokens{id(4), id(5), id(6)}}, false},
      {"one name becomes two", {Tokens{id(1), id(2), id(2)}, Tokens{id(4), id(5), id(6)}}, true},
      {"different length", {first, Tokens{id(1), id(2)}}, true},
      {"aligned literal differs", {Tokens{lit(1), id(2)}, Tokens{lit(9), id(2)}}, true},
      {"absent other never counts", {first, std::nullopt}, false},
      {"absent first", {std::nullopt, Tokens{id(1)}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(measure_substance_varies(c.lists.front(), c.lists), c.expected);
  }
}

TEST(LiteralShareTest, NeedsEightLiterals) {
  Tokens seven_of_eight(7, lit(1));
  seven_of_eight.push_back(id(2));
  Tokens eight_of_ten(8, lit(1));
  eight_of_ten.insert(eight_of_ten.end(), 2, id(2));
  // Seven literals among eight tokens would be a share of 0.875, but fewer than eight literals
  // always score 0. Eight among ten pass the minimum and give the plain share.
  EXPECT_EQ(literal_share(seven_of_eight), 0.0);
  EXPECT_DOUBLE_EQ(literal_share(eight_of_ten), 0.8);
  EXPECT_EQ(literal_share(std::nullopt), 0.0);
  EXPECT_EQ(literal_share(Tokens{}), 0.0);
}

testing::AstSketch leaf(std::string_view kind, std::uint64_t start, std::uint64_t end) {
  return testing::ast_node(kind, start, end, {}, 1);
}

testing::AstSketch inner(std::string_view kind, std::vector<testing::AstSketch> children) {
  // The parent spans from its first child's start to its last child's end, so the children must be
  // in source order and there must be at least one. Both ends are read before the vector is moved
  // away.
  const std::uint64_t start = children.front().start_byte;
  const std::uint64_t end = children.back().end_byte;
  return testing::ast_node(kind, start, end, std::move(children), 1);
}

/// `<name> = <name> + <name>` at `at`: an assignment of three one-byte identifiers.
testing::AstSketch assignment_at(std::uint64_t at) {
  // The offsets follow the text "x = a + b": names at 0, 4 and 8, nine bytes in all. With its line
  // break a statement takes ten bytes, so statement k starts at 10 * k.
  return inner("assignment", {leaf(lang::kIdentKind, at, at + 1),
                              inner("binary_operator", {leaf(lang::kIdentKind, at + 4, at + 5),
                                                        leaf(lang::kIdentKind, at + 8, at + 9)})});
}

Fingerprint member_at(std::uint32_t at) {
  Fingerprint fp;
  fp.file_id = 1;
  fp.start_byte = at;
  // The range must equal that of an assignment node exactly, since a range that no node spans
  // gives no tokens.
  fp.end_byte = at + 9;
  return fp;
}

testing::AstSketch two_assignments() {
  return inner(lang::kFileKind, {assignment_at(0), assignment_at(10)});
}

/// File 1 read and parsed as `source`, two assignments long; file 0 a placeholder.
FileTable read_file(std::string source, const testing::AstSketch& root = two_assignments()) {
  FileTable files;
  testing::install_file(files, 1, lang::LanguageId::Python, std::move(source), root);
  return files;
}

/// File 1 discovered but never read: no text and no tree.
FileTable unread_file() {
  return testing::files_in_languages({{1, lang::LanguageId::Python}});
}

// Owns the file table and builds a fresh two-member cluster on each call, one member per
// assignment. The table is open to the tests, so one can replace it before asking for evidence.
struct Fixture {
  FileTable files;

  explicit Fixture(std::string source) : files(read_file(std::move(source))) {}

  RankedCluster evidence() {
    std::vector<RankedCluster> clusters{
        RankedCluster::create({member_at(0), member_at(10)}, 1.0, 1.0, 0.0)};
    attach_content_evidence(clusters, files);
    return clusters.front();
  }
};

TEST(ContentEvidenceTest, ConsistentRenameWithoutLiterals) {
  Fixture f("x = a + b\np = q + r\n");
  const RankedCluster cluster = f.evidence();
  // No name is shared at the same position, so agreement falls to 0 from the 1 a new cluster
  // starts with. The renaming is consistent, yet scores 0 because there are no literals.
  EXPECT_EQ(cluster.content_agreement, 0.0);
  EXPECT_EQ(cluster.content_rename_consistency, 0.0);
  EXPECT_EQ(cluster.content_literal_share, 0.0);
  EXPECT_FALSE(cluster.content_substance_varies);
}

TEST(ContentEvidenceTest, InconsistentRenameVaries) {
  Fixture f("x = a + a\np = q + r\n");
  const RankedCluster cluster = f.evidence();
  // The name a stands where the second line has q and then r, so no one-to-one renaming exists.
  EXPECT_TRUE(cluster.content_substance_varies);
  EXPECT_EQ(cluster.content_agreement, 0.0);
}

TEST(ContentEvidenceTest, IdenticalCopiesAgree) {
  Fixture f("x = a + b\nx = a + b\n");
  const RankedCluster cluster = f.evidence();
  EXPECT_EQ(cluster.content_agreement, 1.0);
  EXPECT_EQ(cluster.content_rename_consistency, 0.0); // no literals to vouch for it
  EXPECT_FALSE(cluster.content_substance_varies);
}

TEST(ContentEvidenceTest, UnreadableFirstOccurrence) {
  Fixture f("x = a + b\np = q + r\n");
  // Without text or tree both token lists are absent. The scores must then drop to 0, including
  // the agreement, while the variation flag stays false because nothing could be compared.
  f.files = unread_file();
  const RankedCluster cluster = f.evidence();
  EXPECT_EQ(cluster.content_agreement, 0.0);
  EXPECT_EQ(cluster.content_rename_consistency, 0.0);
  EXPECT_EQ(cluster.content_literal_share, 0.0);
  EXPECT_FALSE(cluster.content_substance_varies);
}

// A list long enough to be shared out over threads in runs of clusters, each pair of six
// assignments (renamed, repeated, self-assigned) a cluster several times over: every cluster
// gets what it gets alone.
TEST(ContentEvidenceTest, AListGivesEachClusterWhatItGetsAlone) {
  const std::string source = "x = a + b\np = q + r\nx = a + a\np = q + r\nb = a + x\nz = z + z\n";
  std::vector<testing::AstSketch> statements;
  for (std::uint32_t k = 0; k < 6; ++k)
    statements.push_back(assignment_at(10 * k));
  const FileTable files = read_file(source, inner(lang::kFileKind, std::move(statements)));
  // Six statements give 15 pairs, and eight rounds of them make 120 clusters.
  std::vector<RankedCluster> clusters;
  for (int copy = 0; copy < 8; ++copy)
    for (std::uint32_t x = 0; x < 6; ++x)
      for (std::uint32_t y = x + 1; y < 6; ++y)
        clusters.push_back(
            RankedCluster::create({member_at(10 * x), member_at(10 * y)}, 1.0, 1.0, 0.0));
  // The copy is taken before evidence is attached, so both lists start equal. One goes through the
  // call for a single cluster, the other through the call for a whole list.
  auto alone = clusters;
  for (RankedCluster& cluster : alone)
    attach_content_evidence(cluster, files);
  attach_content_evidence(clusters, files);
  ASSERT_EQ(clusters.size(), alone.size());
  bool some_agree = false;
  bool some_vary = false;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clusters[i], alone[i]);
    some_agree = some_agree || clusters[i].content_agreement == 1.0;
    some_vary = some_vary || clusters[i].content_substance_varies;
  }
  // These two flags show that the results are not all alike, in which case a cluster given its
  // neighbour's evidence would go unnoticed. The second and fourth statements are identical and
  // agree fully, while "x = a + b" against "x = a + a" maps two names to one and varies.
  EXPECT_TRUE(some_agree);
  EXPECT_TRUE(some_vary);
}

TEST(ContentEvidenceTest, EventCountsTheClustersEvenWhenThereAreNone) {
  for (std::size_t count : {0u, 2u}) {
    SCOPED_TRACE(count);
    Fixture f("x = a + b\np = q + r\n");
    std::vector<RankedCluster> clusters(count,
                                        RankedCluster::create({member_at(0)}, 1.0, 1.0, 0.0));
    // The capture has to be in place before the call, as it collects what is logged while it
    // exists. One event is expected for the whole list, not one per cluster, and an empty list
    // still logs its zero.
    const log::ScopedCapture capture;
    attach_content_evidence(clusters, f.files);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "kovrix_core::content");
    EXPECT_EQ(events[0].message, "content evidence attached");
    // The field is looked up by name and comes back as a pointer, so it is checked before being
    // read. The count must be stored as a 64-bit unsigned value, or std::get throws.
    ASSERT_NE(events[0].field("cluster_count"), nullptr);
    EXPECT_EQ(std::get<std::uint64_t>(events[0].field("cluster_count")->value.storage()), count);
  }
}

TEST(OccurrenceTokensTest, HashesLeafTextsOrGivesNone) {
  Fixture f("x = a + b\np = q + r\n");
  const TokenList tokens = occurrence_tokens(f.files, member_at(0));
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->size(), 3u);
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, "x", 1);
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  // Builds the value from the first eight digest bytes in little-endian order: the loop runs from
  // byte 7 down, so byte 0 ends up lowest. This fixes the byte order whatever the machine.
  std::uint64_t expected = 0;
  for (int i = 7; i >= 0; --i)
    expected = (expected << 8) | digest[i];
  EXPECT_EQ((*tokens)[0], id(expected));

  const FileTable no_files;
  const FileTable unread = unread_file();
  // The text has five bytes, so the leaf at [8, 9) lies outside it. The whole occurrence then has
  // no tokens, rather than a shortened list that could pass for a real one.
  const FileTable cut_short = read_file("x = a", two_assignments());
  struct Case {
    std::string name;
    const FileTable* files;
    Fingerprint member;
  };
  Fingerprint unmatched = member_at(0);
  // The range [0, 7) starts with the assignment but ends inside it, so it matches neither the
  // assignment at [0, 9) nor the operator at [4, 9).
  unmatched.end_byte = 7;
  const std::vector<Case> cases{
      {"no file at all", &no_files, member_at(0)},
      {"no text or tree for the file", &unread, member_at(0)},
      {"no node spans the range", &f.files, unmatched},
      {"leaf beyond the text", &cut_short, member_at(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(occurrence_tokens(*c.files, c.member).has_value());
  }
}

} // namespace
} // namespace kovrix::core
