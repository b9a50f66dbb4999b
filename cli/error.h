// The program's error: a chain of messages, outermost first.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::cli {

/// An error of the program. Each step that meets an error wraps it in its own message, so the
/// chain reads from the outermost context to the innermost cause. `usage` marks the one usage
/// error (all report outputs suppressed), which makes the exit status 2.
struct Error {
  std::vector<std::string> messages;
  bool usage = false;

  [[nodiscard]] static Error from(std::string message) { return Error{{std::move(message)}}; }
  [[nodiscard]] static Error usage_error(std::string message) {
    return Error{{std::move(message)}, true};
  }
  /// Wraps this error in an outer message.
  [[nodiscard]] Error context(std::string message) &&;
  /// The outermost message alone.
  [[nodiscard]] const std::string& outermost() const { return messages.front(); }
  /// All messages, outermost first, joined by ": ".
  [[nodiscard]] std::string chain() const;
};

template <typename T>
using Result = std::expected<T, Error>;

} // namespace kovrix::cli
