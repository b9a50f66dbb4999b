/*
 * Checks the conversion of time points to whole milliseconds since the epoch, and that the system
 * clock reports the current time in that form.
 */
#include "core/live/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kovrix::core::live {
namespace {

using std::chrono::system_clock;

TEST(ClockTest, EpochMillisecondsTruncateAndStopAtZero) {
  const auto epoch = system_clock::time_point{};
  struct Case {
    const char* name;
    system_clock::time_point time;
    // Unsigned, so times before the epoch have to become 0 instead of wrapping to a huge number.
    // Fractions are cut, not rounded: 1999 microseconds give 1, and 123'999'999 nanoseconds add
    // 123.
    std::uint64_t ms;
  } cases[] = {
      {"the epoch", epoch, 0},
      {"before the epoch", epoch - std::chrono::hours(24), 0},
      {"just before the epoch", epoch - std::chrono::microseconds(1), 0},
      {"sub-millisecond parts are dropped", epoch + std::chrono::microseconds(1999), 1},
      {"seconds and nanoseconds", epoch + std::chrono::seconds(1'700'000'000) +
                                      std::chrono::nanoseconds(123'999'999),
       1'700'000'000'123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(epoch_ms(c.time), c.ms);
  }
}

TEST(ClockTest, SystemClockFollowsTheWallClock) {
  const SystemClock clock;
  // Readings taken before and after enclose the clock's own, so the test needs no tolerance.
  const auto before = epoch_ms(system_clock::now());
  const auto now = clock.now_ms();
  EXPECT_GE(now, before);
  EXPECT_LE(now, epoch_ms(system_clock::now()));
  EXPECT_EQ(clock.debug_name(), "SystemClock");
}

} // namespace
} // namespace kovrix::core::live
