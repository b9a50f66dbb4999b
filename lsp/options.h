// The server's command line: the workspace root and the few start-up flags it accepts. The
// flags that tune the analysis belong to the command-line program and are refused here; the
// server reads no settings of its own besides the project file.
#pragma once

#include "core/base/config.h"
#include "core/embedding/provider.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::lsp {

/// The side channel's transport: a Unix-domain socket, or a loopback TCP port with a token.
enum class IpcTransport : std::uint8_t { Unix, Tcp };

/// "Unix" or "Tcp", as logs write it.
[[nodiscard]] std::string_view ipc_transport_name(IpcTransport transport);

/// The embedding settings handed to the server state; start-up always uses the defaults.
struct EmbeddingSettings {
  std::string provider = "ollama";
  std::string model = "nomic-embed-text";
  std::string endpoint = "http://127.0.0.1:11434";
  core::embedding::EmbeddingPolicy policy = core::embedding::EmbeddingPolicy::Off;
};

/// The parsed command line, fields in the order the start-up summary logs them.
struct StartupArgs {
  std::filesystem::path workspace_root; // as typed: not made absolute, not checked
  std::uint32_t min_nodes = 30;         // no option changes it
  std::uint64_t worker_threads = 0;     // 0: the runtime's default
  std::int32_t nice = 0;                // -20..=19; 0 leaves the priority alone
  IpcTransport ipc_transport = IpcTransport::Unix;
  std::optional<core::config::RankingMode> ranking_structural_only;
  EmbeddingSettings embedding;
};

/// Whether the command line asks for the help page: "-h" or "--help" anywhere after the program
/// name. Answered before the arguments are checked, as the version is.
[[nodiscard]] bool help_requested(std::span<const std::string_view> args);

/// The help page: what the program does, its usage and every option with one line each.
[[nodiscard]] std::string help_text();

/// Parses the whole argument vector, program name first. Refusals carry one message, e.g.
/// "unsupported LSP startup flag --foo" or "usage: kovrix-lsp <workspace-root>". Unknown flags
/// are checked from the second argument on (the first is where the root is expected), before
/// the root and the values are looked at; each value flag takes its first occurrence.
[[nodiscard]] std::expected<StartupArgs, std::string>
parse_args(std::span<const std::string_view> args);

} // namespace kovrix::lsp
