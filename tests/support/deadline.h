// Deadlines for waits in tests.
#pragma once

#include <chrono>

namespace kovrix::testing {

/// The moment `delay` from now.
[[nodiscard]] inline std::chrono::steady_clock::time_point
deadline_in(std::chrono::milliseconds delay) {
  return std::chrono::steady_clock::now() + delay;
}

} // namespace kovrix::testing
