/*
 * Picks one percentage by falling through its possible sources and compares the measured
 * duplication with it, without keeping any state.
 */
#include "core/report/threshold.h"

namespace kovrix::core::report {

ThresholdSummary decide_threshold(std::optional<double> option, bool cleared,
                                  std::optional<double> configured, double duplication_percent) {
  const auto breach = [&](double percent, ThresholdSource source) {
    // A NaN duplication compares false, so it never breaches.
    return ThresholdSummary{
        .percent = percent, .breached = duplication_percent > percent, .source = source};
  };
  // This tests for presence, not for a non-zero value: an option of 0 is a threshold that 0.1
  // percent breaches.
  if (option)
    return breach(*option, ThresholdSource::Cli);
  if (!cleared && configured)
    return breach(*configured, ThresholdSource::Config);
  return ThresholdSummary{};
}

} // namespace kovrix::core::report
