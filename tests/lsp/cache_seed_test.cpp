#include "lsp/cache_seed.h"

#include <gtest/gtest.h>

#include <limits>

namespace kovrix::lsp {
namespace {

core::report::ReportCluster weighing(double weight) {
  core::report::ReportCluster cluster;
  cluster.weight = weight;
  return cluster;
}

TEST(CacheSeedTest, WorstWeightIsTheLargestOfAddedAndUpdatedFromZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    std::vector<core::report::ReportCluster> added;
    std::vector<core::report::ReportCluster> updated;
    double worst;
  } cases[] = {
      {"nothing added or updated", {}, {}, 0.0},
      {"NaN skipped", {weighing(2.5), weighing(nan)}, {weighing(1.0)}, 2.5},
      {"updated may be the largest", {weighing(0.5)}, {weighing(4.0)}, 4.0},
      {"never below zero", {weighing(-3.0)}, {}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(worst_weight(c.added, c.updated), c.worst);
  }
}

} // namespace
} // namespace kovrix::lsp
