// Log events captured during a test, flattened to one searchable line each.
#pragma once

#include "core/base/log.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::testing {

/// Captures every event while alive and shows each as "LEVEL target: message name=value ...".
class LogLines {
public:
  [[nodiscard]] std::vector<std::string> lines() const;
  /// How many lines contain `text`.
  [[nodiscard]] std::size_t count(std::string_view text) const;

private:
  core::log::ScopedCapture capture_;
};

} // namespace kovrix::testing
