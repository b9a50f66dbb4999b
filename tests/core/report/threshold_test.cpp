/*
 * Tests how the duplication limit is chosen and when it counts as breached. The fail_over value
 * wins over the configured one, no_fail_over switches the configured one off, and with neither the
 * summary is 0.0, not breached, source None. Each row passes the inputs to decide_threshold and
 * compares the whole summary.
 */
#include "core/report/threshold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kovrix::core::report {
namespace {

TEST(ThresholdRuleTest, DecisionRules) {
  struct Case {
    std::string name;
    std::optional<double> fail_over;
    bool no_fail_over;
    std::optional<double> configured;
    double duplication;
    ThresholdSummary expected;
  };
  const double nan = std::nan("");
  // Only a value strictly above the limit breaches: 10.0 against 10.0 passes, 10.01 does not. A
  // limit of 0.0 is still a limit, with source Cli. Comparisons with NaN are false, so it cannot
  // breach.
  const std::vector<Case> cases = {
      {"equal does not breach",
       10.0,
       false,
       std::nullopt,
       10.0,
       {10.0, false, ThresholdSource::Cli}},
      {"above breaches", 10.0, false, std::nullopt, 10.01, {10.0, true, ThresholdSource::Cli}},
      {"zero with none", 0.0, false, std::nullopt, 0.0, {0.0, false, ThresholdSource::Cli}},
      {"option beats config", 5.0, false, 50.0, 20.0, {5.0, true, ThresholdSource::Cli}},
      {"no-fail-over clears config",
       std::nullopt,
       true,
       1.0,
       50.0,
       {0.0, false, ThresholdSource::None}},
      {"config", std::nullopt, false, 1.0, 50.0, {1.0, true, ThresholdSource::Config}},
      {"nothing", std::nullopt, false, std::nullopt, 99.0, {0.0, false, ThresholdSource::None}},
      {"NaN never breaches", 0.0, false, std::nullopt, nan, {0.0, false, ThresholdSource::Cli}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_threshold(c.fail_over, c.no_fail_over, c.configured, c.duplication),
              c.expected);
  }
}

} // namespace
} // namespace kovrix::core::report
