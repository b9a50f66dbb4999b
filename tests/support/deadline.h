// Deadlines for waits in tests. A deadline bounds work the program under test must finish; it is
// no measure of speed, so it stretches with the build: the sanitizers slow every process several
// times over, and a loaded two-core machine does the rest. A wait that expects nothing to
// happen stretches too, which only makes it stricter.
#pragma once

#include <chrono>

#ifndef KOVRIX_TEST_SLOWDOWN
#define KOVRIX_TEST_SLOWDOWN 1
#endif

namespace kovrix::testing {

/// How many times longer the programs take in this build than in the default one.
inline constexpr int kBuildSlowdown = KOVRIX_TEST_SLOWDOWN;

/// `limit` stretched for this build.
[[nodiscard]] constexpr std::chrono::milliseconds for_this_build(std::chrono::milliseconds limit) {
  return limit * kBuildSlowdown;
}

/// The moment `delay` (stretched for this build) from now.
[[nodiscard]] inline std::chrono::steady_clock::time_point
deadline_in(std::chrono::milliseconds delay) {
  return std::chrono::steady_clock::now() + for_this_build(delay);
}

} // namespace kovrix::testing
