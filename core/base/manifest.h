// The tool's version identity: the version text and the JSON version manifest
// that both programs print for `-V`/`--version`. It does not decide how a
// program exits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core {

/// The tool version, shared by the version flag, the manifest and every report.
inline constexpr std::string_view kToolVersion = "0.32.0";

enum class ProgramKind : std::uint8_t { Cli, Lsp, Mcp };

/// The compact manifest object followed by a line feed, keys in their fixed
/// order.
[[nodiscard]] std::string manifest_json(std::string_view name, ProgramKind kind);

/// The text to print for a version request in `args` (program name first), or
/// none when the arguments ask for no version. Only exact spellings count
/// ("-V", "--version", "--json",
/// "--format" followed by "json").
[[nodiscard]] std::optional<std::string> version_text(std::span<const std::string_view> args,
                                                      std::string_view name, ProgramKind kind);

} // namespace kovrix::core
