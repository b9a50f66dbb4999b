/*
 * Gives a live error its two client-facing forms, a fixed code and a readable sentence, and packs
 * that pair as JSON. The code follows from the position of the payload's active alternative, the
 * sentence from its type and fields. Nothing here changes the error, so both can be asked for
 * repeatedly and in either order.
 */
#include "core/live/error.h"

#include "core/base/text.h"

#include <string>
#include <type_traits>

namespace kovrix::core::live {

nlohmann::json error_data_to_value(const LiveErrorData& data) {
  nlohmann::json value = nlohmann::json::object();
  value["code"] = data.code;
  value["message"] = data.message;
  return value;
}

std::string_view live_error_code(LiveError::Kind kind) {
  using Kind = LiveError::Kind;
  // There is no default case, so a compiler that checks enum switches can point out a kind added
  // without a code.
  switch (kind) {
  case Kind::UnparseableInput:
    return "unparseable_input";
  case Kind::UnsupportedLanguage:
    return "unsupported_language";
  case Kind::UnsupportedProvider:
    return "unsupported_provider";
  case Kind::PathOutsideWorkspace:
    return "path_outside_workspace";
  case Kind::UnknownCluster:
    return "unknown_cluster";
  case Kind::ProviderUnreachable:
    return "provider_unreachable";
  case Kind::SchedulerBusy:
    return "scheduler_busy";
  case Kind::WatcherInit:
    return "watcher_init";
  case Kind::AnalysisNotReady:
    return "analysis_not_ready";
  case Kind::Core:
    return "core_error";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of the function.
  return "core_error";
}

// `kind()` is the payload's index cast to the enum, so `Payload` and `Kind` must list their
// entries in the same order. `UnknownCluster` is index 4 in both; moving it in one alone would
// still compile and give wrong codes.
std::string_view LiveError::code() const {
  return live_error_code(kind());
}

std::string LiveError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The branch is picked at compile time for each alternative. The last one takes any type
        // not named above it, today `CoreError`, and compiles only if that type has a `message()`
        // of its own.
        if constexpr (std::is_same_v<T, UnparseableInput>)
          return "unparseable input at bytes " + std::to_string(e.start_byte) + ".." +
                 std::to_string(e.end_byte) + ": " + e.detail;
        else if constexpr (std::is_same_v<T, UnsupportedLanguage>)
          return "language " + e.language +
                 " is not supported (registered: " + text::debug_list(e.registered) + ")";
        else if constexpr (std::is_same_v<T, UnsupportedProvider>)
          return "provider " + e.provider +
                 " is not supported (registered: " + text::debug_list(e.registered) + ")";
        else if constexpr (std::is_same_v<T, PathOutsideWorkspace>)
          return "path " + text::debug_quote_path(e.path.native()) + " is outside workspace root " +
                 text::debug_quote_path(e.root.native());
        else if constexpr (std::is_same_v<T, UnknownCluster>)
          return "unknown cluster id " + e.id;
        else if constexpr (std::is_same_v<T, ProviderUnreachable>)
          return "embedding provider at " + e.endpoint + " unreachable: " + e.detail;
        else if constexpr (std::is_same_v<T, SchedulerBusy>)
          return "scheduler busy: " + e.detail;
        else if constexpr (std::is_same_v<T, WatcherInit>)
          return "filesystem watcher failed to start: " + e.detail;
        else if constexpr (std::is_same_v<T, AnalysisNotReady>)
          return "analysis pipeline not ready yet";
        else
          return e.message();
      },
      payload);
}

} // namespace kovrix::core::live
