/*
 * Checks which of two nested clusters subsume_clusters keeps and which decision it logs for the
 * pair. Each case builds ranked clusters from plain byte ranges, runs them under a log capture,
 * and compares both the surviving ids in order and the decision words read back from the captured
 * events. The words matter because one survivor can be reached by two routes: with m enclosing s
 * at equal scores, m survives through drop_inner when ranked first and through drop_outer when s
 * is.
 */
#include "core/cluster/subsume.h"

#include "core/log.h"

#include <gtest/gtest.h>

#include <cmath>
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
    // ASSERT_NE cannot be used in a function that returns a value, so the failure is recorded here
    // and the null check below guards the dereference.
    EXPECT_NE(decision, nullptr);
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

// Only file and byte range are set on a member; the other Fingerprint fields keep their defaults,
// so the cases rest on ranges, scores and list order.
RankedCluster make(std::string id, double structural, std::vector<Range> ranges,
                   double embedding_cos = 0.0) {
  RankedCluster cluster;
  cluster.id = std::move(id);
  cluster.structural = structural;
  cluster.embedding_cos = embedding_cos;
  for (const Range& r : ranges) {
    Fingerprint fp;
    fp.file_id = r.file;
    fp.start_byte = r.start;
    fp.end_byte = r.end;
    cluster.members.push_back(fp);
  }
  return cluster;
}

std::vector<Range> methods() {
  return {{1, 0, 100}, {2, 0, 100}};
}
// Lies inside the methods() range in both files, 10-20 within 0-100, which makes the two clusters
// related.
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
  // With structural scores of 0.05 outside and 1.0 inside, an embedding of 0.95 keeps the outer
  // cluster, while NaN lets the inner one win. The chain has three nested pairs but two events:
  // once b is dropped, it takes part in no further decision.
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
    // Created per case and before the call, so it holds this case's events alone.
    const log::ScopedCapture capture;
    std::vector<std::string> ids;
    for (const RankedCluster& cluster : subsume_clusters(c.input))
      ids.push_back(cluster.id);
    EXPECT_EQ(ids, c.survivors);
    EXPECT_EQ(decisions(capture), c.decisions);
  }
}

TEST(SubsumeTest, EmptyAndSingleListsComeBackUnchanged) {
  EXPECT_TRUE(subsume_clusters({}).empty());
  const std::vector<RankedCluster> one{make("m", 1.0, methods())};
  EXPECT_EQ(subsume_clusters(one), one);
}

} // namespace
} // namespace kovrix::core::cluster
