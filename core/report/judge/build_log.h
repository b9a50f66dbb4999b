// The report build's log targets, and its step clock: where a build's time goes, one TRACE event
// per step under a target outside the report's own, so that turning it on does not also turn on
// the per-cluster events.
#pragma once

#include "core/base/log.h"

#include <chrono>
#include <cstdint>
#include <string_view>

namespace kovrix::core::report {

// The report's own log target: the per-cluster events and the bucket distribution.
inline constexpr std::string_view kBuildLogTarget = "kovrix_core::report";
inline constexpr std::string_view kStepLogTarget = "kovrix_core::steps::report";

class ReportStepClock {
public:
  ReportStepClock() : on_(log::enabled(log::Level::Trace, kStepLogTarget)) {
    if (on_)
      last_ = std::chrono::steady_clock::now();
  }

  // `count`: how many things the step went over, for reading the time against.
  void step(std::string_view name, std::uint64_t count = 0) {
    if (!on_)
      return;
    const auto now = std::chrono::steady_clock::now();
    log::trace(kStepLogTarget, "report step",
               {{"step", log::Value::display(name)},
                {"micros",
                 static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count())},
                {"count", count}});
    last_ = std::chrono::steady_clock::now();
  }

private:
  bool on_;
  std::chrono::steady_clock::time_point last_;
};

} // namespace kovrix::core::report
