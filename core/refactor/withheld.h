// Why a refactoring is not offered. Each refusal carries a short key for its class, so that the
// reasons can be counted over a whole tree, and the particulars for a person reading the log.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {

struct Withheld {
  /// A short snake_case key naming the class of the refusal (`pass_mode`, `local_item`, ...).
  std::string reason;
  /// What in the copies made it so: a name, a node kind, a type.
  std::string detail;

  bool operator==(const Withheld&) const = default;
};

/// A refactoring's result, or why it is withheld.
template <typename T>
using Offered = std::expected<T, Withheld>;

[[nodiscard]] inline std::unexpected<Withheld> withhold(std::string reason,
                                                        std::string detail = {}) {
  return std::unexpected(Withheld{std::move(reason), std::move(detail)});
}

/// Logs one DEBUG line "refactoring withheld" (target `kovrix_core::refactor::<action>`) with the
/// fields `action` ("extract", "merge" or "consolidate"), `cluster`, `reason` and `detail`.
void log_withheld(std::string_view action, std::string_view cluster_id, const Withheld& withheld);

} // namespace kovrix::core::refactor
