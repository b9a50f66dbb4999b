#include "core/detection/kept/refinement.h"

#include "core/detection/cluster/merge.h"
#include "core/detection/cluster/subsume.h"
#include "tests/support/ast_builder.h"
#include "tests/support/file_table_builder.h"
#include "tests/support/fingerprint_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace kovrix::core {
namespace {

// A file of ten statements of 100 bytes (10 nodes each) in one block after a 50-byte header.
testing::AstSketch kept_refinement_tree(std::uint32_t file) {
  std::vector<testing::AstSketch> statements;
  for (std::uint64_t i = 0; i < 10; ++i) {
    const std::uint64_t start = 50 + 100 * i;
    std::vector<testing::AstSketch> leaves;
    for (std::uint64_t k = 0; k < 9; ++k)
      leaves.push_back(
          testing::ast_node("__ident__", start + 10 * k, start + 10 * k + 5, {}, file));
    statements.push_back(
        testing::ast_node("statement", start, start + 100, std::move(leaves), file));
  }
  return testing::ast_node("__file__", 0, 1050,
                           {testing::ast_node("header", 0, 50, {}, file),
                            testing::ast_node("block", 50, 1050, std::move(statements), file)},
                           file);
}

// A cluster of one or two windows of statements, in files 1 and 2 (3 now and then), with one of
// a few structural values (NaN among them), so that lists of them nest and merge often.
RankedCluster kept_refinement_cluster(std::mt19937& random, std::uint8_t hash_byte = 0) {
  const double structural[] = {1.0, 0.5, 0.0, std::nan("")};
  std::vector<Fingerprint> members;
  const std::size_t count = 1 + random() % 2;
  for (std::size_t m = 0; m < count; ++m) {
    const auto file = static_cast<std::uint32_t>(random() % 9 == 0 ? 3 : 1 + m);
    const std::uint64_t first = random() % 9;
    const std::uint64_t last = std::min<std::uint64_t>(9, first + random() % 3);
    const auto hash = hash_byte != 0 ? hash_byte : static_cast<std::uint8_t>(1 + random() % 200);
    members.push_back(testing::fragment(hash, file, 50 + 100 * first, 50 + 100 * (last + 1),
                                        10 * (last - first + 1)));
  }
  return RankedCluster::create(std::move(members), structural[random() % 4],
                               0.5 + 0.1 * static_cast<double>(random() % 5), 0.0);
}

// NaN signals make clusters unequal to themselves: clusters are compared by their id, members
// and the bits of their signals.
auto kept_refinement_comparable(const std::vector<RankedCluster>& clusters) {
  std::vector<std::tuple<std::string, std::vector<Fingerprint>, std::vector<std::uint64_t>>> out;
  for (const RankedCluster& c : clusters) {
    std::vector<std::uint64_t> bits;
    for (const double value : {c.weight, c.structural, c.token_jaccard, c.embedding_cos})
      bits.push_back(std::bit_cast<std::uint64_t>(value));
    out.emplace_back(c.id, c.members, std::move(bits));
  }
  return out;
}

// A list changed step by step (a cluster replaced, dropped, added or moved, a file's tree
// installed again) is subsumed and merged through the kept groups as a fresh pass does it.
TEST(KeptRefinementTest, ChangedListsAreSubsumedAndMergedAsAFreshPassDoesIt) {
  std::mt19937 random(7);
  FileTable files;
  for (std::uint32_t file = 1; file <= 3; ++file)
    testing::install_tree(files, file, lang::LanguageId::Rust, kept_refinement_tree(file));
  std::vector<RankedCluster> clusters;
  for (int c = 0; c < 24; ++c)
    clusters.push_back(kept_refinement_cluster(random));
  KeptSubsumption subsumption;
  // Fed where the clusters are held rather than the clusters themselves.
  KeptSubsumption subsumption_in_place;
  // Fed with each cluster's file-set hash, and with one hash for all: a hash only gathers
  // candidates, the files themselves decide a group.
  KeptSubsumption subsumption_hashed;
  KeptSubsumption subsumption_colliding;
  KeptMerges merging;
  std::size_t reused = 0;
  std::size_t merged = 0;
  for (int step = 0; step < 200; ++step) {
    SCOPED_TRACE(step);
    switch (random() % 6) {
    case 0:
      clusters[random() % clusters.size()] = kept_refinement_cluster(random);
      break;
    case 1:
      if (clusters.size() > 8)
        clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(random() % clusters.size()));
      break;
    case 2:
      clusters.insert(clusters.begin() + static_cast<std::ptrdiff_t>(random() % clusters.size()),
                      kept_refinement_cluster(random));
      break;
    case 3:
      std::swap(clusters[random() % clusters.size()], clusters[random() % clusters.size()]);
      break;
    case 4: {
      // Other windows under the same id.
      RankedCluster& changed = clusters[random() % clusters.size()];
      changed = kept_refinement_cluster(random, changed.members.front().hash[0]);
      break;
    }
    default: {
      // The same tree again: merges over the file are worked out again, to the same outcome.
      const auto file = static_cast<std::uint32_t>(1 + random() % 3);
      testing::install_tree(files, file, lang::LanguageId::Rust, kept_refinement_tree(file));
      break;
    }
    }
    const auto fresh_survivors = kept_refinement_comparable(cluster::subsume_clusters(clusters));
    EXPECT_EQ(kept_refinement_comparable(subsumption.subsume(clusters)), fresh_survivors);
    std::vector<const RankedCluster*> held;
    for (const RankedCluster& cluster : clusters)
      held.push_back(&cluster);
    EXPECT_EQ(kept_refinement_comparable(subsumption_in_place.subsume(held)), fresh_survivors);
    std::vector<std::uint64_t> hashes;
    for (const RankedCluster& cluster : clusters)
      hashes.push_back(kept_file_set_hash(cluster));
    EXPECT_EQ(kept_refinement_comparable(subsumption_hashed.subsume(held, hashes)),
              fresh_survivors);
    const std::vector<std::uint64_t> colliding(clusters.size(), 42);
    EXPECT_EQ(kept_refinement_comparable(subsumption_colliding.subsume(held, colliding)),
              fresh_survivors);
    std::size_t fresh_merges = 0;
    std::size_t kept_merges = 0;
    const auto fresh = cluster::merge_shifted_clusters(clusters, files, &fresh_merges);
    const auto kept = merging.merge(clusters, files, &kept_merges);
    EXPECT_EQ(kept_refinement_comparable(kept), kept_refinement_comparable(fresh));
    EXPECT_EQ(kept_merges, fresh_merges);
    reused += subsumption.last_reused() + merging.last_reused();
    EXPECT_EQ(subsumption_in_place.last_reused(), subsumption.last_reused());
    EXPECT_EQ(subsumption_hashed.last_reused(), subsumption.last_reused());
    EXPECT_EQ(subsumption_colliding.last_reused(), subsumption.last_reused());
    merged += fresh_merges;
  }
  EXPECT_GT(reused, 100u); // groups are taken again, not always worked out afresh
  EXPECT_GT(merged, 20u);  // and the lists do merge
}

} // namespace
} // namespace kovrix::core
