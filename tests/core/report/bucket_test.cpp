/*
 * Checks the mapping from signals to a clone bucket, the fallback from a cluster's stored key to
 * its signals, and the fixed texts and keys that belong to the buckets. The signal cases sit close
 * to the limits, so a moved threshold or a reordered test shows up as a wrong bucket.
 */
#include "core/report/bucket.h"

#include <gtest/gtest.h>

#include <limits>

namespace kovrix::core::report {
namespace {

TEST(BucketTest, RouteBySignalsFollowsTheThresholdsInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double s, t, e;
    CloneBucket bucket;
  };
  // Order matters as much as the limits: structural 0.19 is loosely similar even with token
  // Jaccard 1.0. An embedding of 0.04 against 0.05 separates structural only from nearly
  // identical. Comparisons with NaN are false, so a NaN structural signal ends up loosely similar
  // despite two full signals.
  const Case cases[] = {
      {"identical", 1.0, 0.99, 0.0, CloneBucket::Identical},
      {"shape only", 0.99, 0.04, 0.04, CloneBucket::StructuralOnly},
      {"shape with embedding", 0.99, 0.04, 0.05, CloneBucket::NearlyIdentical},
      {"same behaviour", 0.3, 0.0, 0.85, CloneBucket::SameBehavior},
      {"half structural is not same behaviour", 0.5, 0.0, 0.9, CloneBucket::LooselySimilar},
      {"low structure", 0.19, 1.0, 0.0, CloneBucket::LooselySimilar},
      {"tokens", 0.5, 0.95, 0.0, CloneBucket::NearlyIdentical},
      {"nothing", 0.5, 0.9, 0.0, CloneBucket::LooselySimilar},
      {"nan structural", nan, 1.0, 1.0, CloneBucket::LooselySimilar},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_by_signals(c.s, c.t, c.e), c.bucket);
  }
}

TEST(BucketTest, CloneBucketUsesAnExactKeyElseTheSignals) {
  ReportCluster cluster;
  // These signals route to Identical, so a result of SameBehavior can only have come from the
  // stored key.
  cluster.signals = {1.0, 1.0, 0.0, 1.0};
  cluster.bucket = "same_behavior";
  EXPECT_EQ(cluster.clone_bucket(), CloneBucket::SameBehavior);
  cluster.bucket = "Same_behavior"; // case differs: routed from the signals
  EXPECT_EQ(cluster.clone_bucket(), CloneBucket::Identical);
  cluster.bucket = "";
  EXPECT_EQ(cluster.clone_bucket(), CloneBucket::Identical);
}

TEST(BucketTest, InterpretationAndActionHintsUseTheFixedTexts) {
  EXPECT_EQ(bucket_interpretation(CloneBucket::Identical),
            "Identical code. Safe to extract \u2014 every copy is the same. (Type-1 or Type-2 "
            "exact clone)");
  const auto hints = default_action_hints();
  // Must stop the test on a wrong size, as entries up to index 5 are read below.
  ASSERT_EQ(hints.size(), 6u);
  // Hint patterns spell buckets with hyphens, whereas bucket_key and bucket_from_key use
  // underscores, as in "loosely_similar".
  EXPECT_EQ(hints[1].pattern, "bucket=nearly-identical");
  EXPECT_EQ(hints[2].recommendation,
            "Same shape, different content. Only the code shape matches \u2014 usually sibling "
            "boilerplate. Verify before extracting. (structural-only match (unverified Type-2/3 "
            "candidate))");
  EXPECT_EQ(hints[4].pattern, "bucket=same-behavior");
  EXPECT_EQ(hints[5].pattern, "category=data");
  EXPECT_EQ(hints[5].recommendation, kDataClusterAdvice);
  EXPECT_TRUE(bucket_is_ai_match(CloneBucket::SameBehavior));
  EXPECT_FALSE(bucket_is_ai_match(CloneBucket::Identical));
  EXPECT_EQ(bucket_key(CloneBucket::LooselySimilar), "loosely_similar");
  EXPECT_EQ(bucket_from_key("structural_only"), CloneBucket::StructuralOnly);
}

} // namespace
} // namespace kovrix::core::report
