/*
 * Tests which of two clusters survives when their members nest in one another, and which decision
 * is logged for it. A table of small cases pins down the rules, and generated lists are then
 * compared with a plain quadratic version of the same rule, including the order of decisions.
 * Clusters are built from byte ranges and two similarity signals, with everything else left at its
 * default. Decision words name places in the list: drop_inner discards the later cluster of a pair
 * and drop_outer the earlier, whichever of them encloses the other.
 */
#include "core/detection/cluster/subsume.h"

#include "core/base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kovrix::core::cluster {
namespace {

/// The decision word of every subsumption event, in order.
std::vector<std::string> decisions(const log::ScopedCapture& capture) {
  std::vector<std::string> words;
  for (const log::Event& event : capture.events()) {
    if (event.message != "cross-cluster subsumption")
      continue;
    EXPECT_EQ(event.target, "kovrix_core::cluster::subsume");
    EXPECT_EQ(event.level, log::Level::Debug);
    const log::Field* decision = event.field("decision");
    EXPECT_NE(decision, nullptr);
    // EXPECT_NE records a failure but lets the function go on, so the pointer still needs this
    // check before it is read.
    if (decision != nullptr)
      words.push_back(std::get<std::string>(decision->value.storage()));
  }
  return words;
}

struct Range {
  std::uint32_t file;
  std::uint64_t start;
  std::uint64_t end;
};

// Members get an empty hash and a node count of 0, because the plain rule below reads only ids,
// files, byte ranges, structural and embedding_cos.
RankedCluster make(std::string id, double structural, std::vector<Range> ranges,
                   double embedding_cos = 0.0) {
  RankedCluster cluster;
  cluster.id = std::move(id);
  cluster.structural = structural;
  cluster.embedding_cos = embedding_cos;
  for (const Range& r : ranges) {
    cluster.members.push_back(make_fingerprint({}, r.start, r.end, 0, r.file));
  }
  return cluster;
}

// The basic nested pair: in files 1 and 2 alike, the range 10 to 20 of statements() lies within 0
// to 100 of methods().
std::vector<Range> methods() {
  return {{1, 0, 100}, {2, 0, 100}};
}
std::vector<Range> statements() {
  return {{1, 10, 20}, {2, 10, 20}};
}

TEST(SubsumeTest, DecidesBetweenRelatedClusters) {
  const double nan = std::nan("");
  struct Case {
    std::string name;
    std::vector<RankedCluster> input;
    std::vector<std::string> survivors;
    std::vector<std::string> decisions;
  };
  // Without a reason to prefer the inner cluster, the enclosing one stays. A strictly higher
  // structural value lets the inner one win, unless the outer is alike only by embedding: 0.05 is
  // below 0.1 and 0.95 reaches 0.9, so "m" stays although "s" has 1.0. A NaN embedding fails that
  // comparison, so the same pair goes the other way. In the chain, "b" is dropped first, yet "a"
  // goes on to meet "c", which gives two decisions.
  const std::vector<Case> cases{
      {"enclosing cluster first drops the nested one",
       {make("m", 1.0, methods()), make("s", 1.0, statements())},
       {"m"},
       {"drop_inner"}},
      {"nested cluster ranked first is dropped as the outer of the pair",
       {make("s", 1.0, statements()), make("m", 1.0, methods())},
       {"m"},
       {"drop_outer"}},
      {"strictly more alike inner cluster wins",
       {make("m", 0.5, methods()), make("s", 1.0, statements())},
       {"s"},
       {"drop_outer"}},
      {"semantic-only outer cluster keeps the outer",
       {make("m", 0.05, methods(), 0.95), make("s", 1.0, statements())},
       {"m"},
       {"drop_inner"}},
      {"NaN embedding is never semantic-only",
       {make("m", 0.05, methods(), nan), make("s", 1.0, statements())},
       {"s"},
       {"drop_outer"}},
      {"nesting in one file only is not related",
       {make("m", 1.0, methods()), make("n", 1.0, {{1, 10, 20}, {3, 10, 20}})},
       {"m", "n"},
       {}},
      {"overlap without nesting keeps both",
       {make("m", 1.0, methods()), make("o", 1.0, {{1, 50, 150}, {2, 50, 150}})},
       {"m", "o"},
       {}},
      {"identical ranges: the later one is inner",
       {make("a", 1.0, methods()), make("b", 1.0, methods())},
       {"a"},
       {"drop_inner"}},
      {"identical ranges: a later, more alike cluster wins",
       {make("a", 0.5, methods()), make("b", 1.0, methods())},
       {"b"},
       {"drop_outer"}},
      {"chain: the innermost is still compared with the outermost",
       {make("a", 1.0, methods()), make("b", 1.0, {{1, 5, 50}, {2, 5, 50}}),
        make("c", 1.0, statements())},
       {"a"},
       {"drop_inner", "drop_inner"}},
      {"empty member list is skipped",
       {make("e", 1.0, {}), make("m", 1.0, methods())},
       {"e", "m"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const log::ScopedCapture capture;
    std::vector<std::string> ids;
    for (const RankedCluster& cluster : subsume_clusters(c.input))
      ids.push_back(cluster.id);
    EXPECT_EQ(ids, c.survivors);
    EXPECT_EQ(decisions(capture), c.decisions);
  }
}

// The plain rule: every cluster against every later one, each member against every member.
namespace plain {

// Bounds are inclusive on both sides, so a range contains itself and identical ranges nest both
// ways.
bool contains(const Fingerprint& outer, const Fingerprint& inner) {
  return outer.file_id == inner.file_id && outer.start_byte <= inner.start_byte &&
         inner.end_byte <= outer.end_byte;
}

// Every member of the first cluster needs a partner that encloses it or is enclosed by it, and the
// direction may differ from member to member. The check is one-sided: a member of the second
// cluster without a partner goes unnoticed, so the caller asks both ways.
bool all_nest(const RankedCluster& from, const RankedCluster& with) {
  return std::all_of(from.members.begin(), from.members.end(), [&](const Fingerprint& m) {
    return std::any_of(with.members.begin(), with.members.end(), [&](const Fingerprint& other) {
      return contains(m, other) || contains(other, m);
    });
  });
}

// Stricter than all_nest, as the enclosing range must always come from the outer cluster. For
// identical ranges it is true in both directions.
bool lies_inside(const RankedCluster& inner, const RankedCluster& outer) {
  return std::all_of(inner.members.begin(), inner.members.end(), [&](const Fingerprint& m) {
    return std::any_of(outer.members.begin(), outer.members.end(),
                       [&](const Fingerprint& other) { return contains(other, m); });
  });
}

std::set<std::uint32_t> file_set(const RankedCluster& cluster) {
  std::set<std::uint32_t> files;
  for (const Fingerprint& member : cluster.members)
    files.insert(member.file_id);
  return files;
}

bool strict_subset(const std::set<std::uint32_t>& x, const std::set<std::uint32_t>& y) {
  return x.size() < y.size() && std::includes(y.begin(), y.end(), x.begin(), x.end());
}

// Survivor ids, and each decision as "decision survivor discarded".
std::pair<std::vector<std::string>, std::vector<std::string>>
subsume(const std::vector<RankedCluster>& clusters) {
  std::vector<bool> dropped(clusters.size(), false);
  std::vector<std::string> decisions;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (dropped[i])
      continue;
    for (std::size_t j = i + 1; j < clusters.size(); ++j) {
      if (dropped[j])
        continue;
      const RankedCluster& a = clusters[i];
      const RankedCluster& b = clusters[j];
      // The emptiness checks matter when both clusters have no members: all_of over nothing is
      // true, so the two would otherwise count as nested in each other.
      if (a.members.empty() || b.members.empty() || !all_nest(b, a) || !all_nest(a, b))
        continue;
      const auto files_a = file_set(a);
      const auto files_b = file_set(b);
      bool drop_a = false;
      if (strict_subset(files_b, files_a)) {
        drop_a = false;
      } else if (strict_subset(files_a, files_b)) {
        drop_a = true;
      } else if (files_a != files_b) {
        continue;
      } else {
        // The earlier cluster is the inner one only when it lies inside the other and not the
        // reverse. Identical ranges, and members nested in mixed directions, make the later one
        // the inner.
        const bool a_is_inner = lies_inside(a, b) && !lies_inside(b, a);
        const RankedCluster& inner = a_is_inner ? a : b;
        const RankedCluster& outer = a_is_inner ? b : a;
        // Both comparisons are false for NaN, so a cluster with a NaN in either signal is never
        // treated as alike by embedding alone.
        const bool semantic_only = outer.structural < 0.1 && outer.embedding_cos >= 0.9;
        // Strictly greater, so equal values keep the outer cluster, and so does a NaN on either
        // side.
        const bool drop_outer = inner.structural > outer.structural && !semantic_only;
        // The earlier cluster goes when it is the inner one and the outer is kept, or when it is
        // the outer one and the outer is dropped. With "m" at 0.5 before "s" at 1.0, a_is_inner is
        // false and drop_outer is true, so "m" goes.
        drop_a = a_is_inner != drop_outer;
      }
      if (drop_a) {
        dropped[i] = true;
        decisions.push_back("drop_outer " + b.id + " " + a.id);
        // A dropped cluster must not discard others, so its comparisons end here. When the later
        // one is dropped instead, the loop carries on with the same earlier cluster.
        break;
      }
      dropped[j] = true;
      decisions.push_back("drop_inner " + a.id + " " + b.id);
    }
  }
  std::vector<std::string> survivors;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (!dropped[i])
      survivors.push_back(clusters[i].id);
  }
  return {survivors, decisions};
}

} // namespace plain

TEST(SubsumeTest, AgreesWithThePlainRuleOnGeneratedLists) {
  // Ranges drawn from a few nested and overlapping spans (one of them reversed) over three files,
  // so that many clusters relate, some in several ways at once.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> spans{
      {0, 100}, {10, 20}, {5, 50}, {10, 50}, {50, 150}, {20, 20}, {0, 10}, {60, 70}, {40, 30}};
  std::mt19937 random(23);
  for (int round = 0; round < 400; ++round) {
    std::vector<RankedCluster> input;
    const std::size_t count = random() % 25;
    const auto files = static_cast<std::uint32_t>(1 + random() % 3);
    for (std::size_t c = 0; c < count; ++c) {
      std::vector<Range> ranges;
      // About one cluster in eleven has no members, which exercises the skip for empty lists; the
      // others have one to four, possibly with repeated ranges.
      const std::size_t members = random() % 11 == 0 ? 0 : 1 + random() % 4;
      for (std::size_t m = 0; m < members; ++m) {
        const auto& span = spans[random() % spans.size()];
        ranges.push_back(
            {static_cast<std::uint32_t>(1 + random() % files), span.first, span.second});
      }
      // 0.05 together with a cosine of 0.95 makes a cluster alike by embedding only, and NaN
      // reaches the comparisons that are false either way round.
      const double structural[] = {0.05, 0.5, 1.0, std::nan("")};
      const double cosine[] = {0.0, 0.95};
      // The id is the position in the list, so ids are unique within a round and a decision string
      // names exactly two clusters.
      input.push_back(make(std::to_string(c), structural[random() % 4], std::move(ranges),
                           cosine[random() % 2]));
    }
    const auto [survivors, expected_decisions] = plain::subsume(input);
    const log::ScopedCapture capture;
    std::vector<std::string> ids;
    for (const RankedCluster& cluster : subsume_clusters(input))
      ids.push_back(cluster.id);
    std::vector<std::string> decided;
    for (const log::Event& event : capture.events()) {
      if (event.message != "cross-cluster subsumption")
        continue;
      decided.push_back(std::get<std::string>(event.field("decision")->value.storage()) + " " +
                        std::get<std::string>(event.field("survivor")->value.storage()) + " " +
                        std::get<std::string>(event.field("discarded")->value.storage()));
    }
    SCOPED_TRACE(round);
    EXPECT_EQ(ids, survivors);
    // The order of decisions is compared too, so reaching the same survivors through other pairs
    // would fail.
    EXPECT_EQ(decided, expected_decisions);
  }
}

// With fewer than two clusters there is no pair to compare; the single cluster must come back
// equal as a whole, not only in its id.
TEST(SubsumeTest, EmptyAndSingleListsComeBackUnchanged) {
  EXPECT_TRUE(subsume_clusters({}).empty());
  const std::vector<RankedCluster> one{make("m", 1.0, methods())};
  EXPECT_EQ(subsume_clusters(one), one);
}

} // namespace
} // namespace kovrix::core::cluster
