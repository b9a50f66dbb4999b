// The error of the live service: ten variants, each with a fixed machine code that clients
// switch on and a one-line display text for people. The core library's own errors pass through
// unchanged as `Core`.
#pragma once

#include "core/base/error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kovrix::core::live {

/// What a client receives beside the display text: the variant's code and that text.
struct LiveErrorData {
  std::string code;
  std::string message;

  friend bool operator==(const LiveErrorData&, const LiveErrorData&) = default;
};

/// The object {"code":…,"message":…} (keys in ascending byte order).
[[nodiscard]] nlohmann::json error_data_to_value(const LiveErrorData& data);

/// Owns all its fields; moved, never shared.
struct LiveError {
  struct UnparseableInput {
    std::uint64_t start_byte = 0;
    std::uint64_t end_byte = 0;
    std::string detail;
  };
  struct UnsupportedLanguage {
    std::string language;
    std::vector<std::string> registered;
  };
  struct UnsupportedProvider {
    std::string provider;
    std::vector<std::string> registered;
  };
  struct PathOutsideWorkspace {
    std::filesystem::path path;
    std::filesystem::path root;
  };
  struct UnknownCluster {
    std::string id; // exactly as the caller gave it, a prefix included
  };
  struct ProviderUnreachable {
    std::string endpoint;
    std::string detail;
  };
  struct SchedulerBusy {
    std::string detail;
  };
  struct WatcherInit {
    std::string detail;
  };
  struct AnalysisNotReady {};

  /// The variants in their fixed order; the order is the code table's.
  enum class Kind : std::uint8_t {
    UnparseableInput,
    UnsupportedLanguage,
    UnsupportedProvider,
    PathOutsideWorkspace,
    UnknownCluster,
    ProviderUnreachable,
    SchedulerBusy,
    WatcherInit,
    AnalysisNotReady,
    Core,
  };

  using Payload = std::variant<UnparseableInput, UnsupportedLanguage, UnsupportedProvider,
                               PathOutsideWorkspace, UnknownCluster, ProviderUnreachable,
                               SchedulerBusy, WatcherInit, AnalysisNotReady, CoreError>;

  Payload payload;

  /// From any one variant; a `CoreError` becomes `Core` and keeps its own text.
  template <typename T>
  requires std::is_constructible_v<Payload, T&&> LiveError(T&& value)
      : payload(std::forward<T>(value)) {}

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(payload.index()); }
  /// "unparseable_input" … "core_error".
  [[nodiscard]] std::string_view code() const;
  /// The display text: paths and registered names in quoted form, e.g.
  /// `language cobol is not supported (registered: ["csharp", "rust"])`; a `Core` error shows
  /// the core's own text.
  [[nodiscard]] std::string message() const;
  /// A fresh copy of the code and the display text; the error itself is left as it is.
  [[nodiscard]] LiveErrorData error_data() const { return {std::string(code()), message()}; }
};

/// The code of a kind, from the fixed table.
[[nodiscard]] std::string_view live_error_code(LiveError::Kind kind);

template <typename T>
using LiveResult = std::expected<T, LiveError>;

} // namespace kovrix::core::live
