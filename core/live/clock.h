// The time source of the change scheduler, behind an interface so that tests can drive the
// debouncing with a clock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kovrix::core::live {

/// Thread-safe implementations only: the scheduler reads it from its own thread.
class Clock {
public:
  virtual ~Clock() = default;
  /// Milliseconds since the Unix epoch.
  [[nodiscard]] virtual std::uint64_t now_ms() const = 0;
  [[nodiscard]] virtual std::string_view debug_name() const = 0;
};

/// `time` in whole milliseconds since the Unix epoch (truncated); 0 before the epoch.
[[nodiscard]] std::uint64_t epoch_ms(std::chrono::system_clock::time_point time);

/// The wall clock. Stateless.
class SystemClock final : public Clock {
public:
  [[nodiscard]] std::uint64_t now_ms() const override {
    return epoch_ms(std::chrono::system_clock::now());
  }
  [[nodiscard]] std::string_view debug_name() const override { return "SystemClock"; }
};

} // namespace kovrix::core::live
