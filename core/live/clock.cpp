#include "core/live/clock.h"

namespace kovrix::core::live {

std::uint64_t epoch_ms(std::chrono::system_clock::time_point time) {
  const auto since = time.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero())
    return 0;
  // A signed 64-bit count of milliseconds always fits the unsigned result: no saturation needed.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

} // namespace kovrix::core::live
