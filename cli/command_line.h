// The `kovrix` command line: the parsed options, the parser with its error reports, the help
// page and the checks of option values.
#pragma once

#include "core/embedding/provider.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::cli {

/// The embedding endpoint used when `--embedding-endpoint` is not given: the local Ollama server.
inline constexpr std::string_view kDefaultEmbeddingEndpoint = "http://127.0.0.1:11434";

/// The three report-output switches.
struct SuppressFlags {
  bool nojson = false;
  bool notext = false;
  bool nohtml = false;
};

/// Cache, logging and colour settings.
struct BehaviourFlags {
  bool no_incremental = false;
  bool log_to_console = false;
  std::string log_level = "info";
  bool no_color = false;
};

/// The parsed command line. Built once before logging starts and read-only afterwards. Paths and
/// texts hold the argument exactly as typed; only the shape of each value has been checked.
struct Cli {
  std::filesystem::path path = ".";
  /// True when `PATH` was given on the command line (not the default).
  bool path_given = false;
  std::uint32_t min_nodes = 30;
  std::optional<std::filesystem::path> output;
  std::optional<std::filesystem::path> from_report;
  std::optional<std::filesystem::path> debug_ast;
  std::optional<std::filesystem::path> config;
  bool split_by_language = false;
  SuppressFlags suppress;
  std::string embeddings = "off";
  std::string embedding_provider = "ollama";
  std::string embedding_model = "nomic-embed-text";
  std::string embedding_endpoint = std::string(kDefaultEmbeddingEndpoint);
  BehaviourFlags behaviour;
  /// Already known to be finite and within [0.0, 100.0].
  std::optional<double> fail_over;
  bool no_fail_over = false;
  bool technical = false;
  std::vector<std::filesystem::path> rerun_touch;
  std::vector<std::filesystem::path> rerun_remove;
  /// "SRC=DST" texts as written; split by the rerun plan.
  std::vector<std::string> rerun_add;
};

/// What the parser decided when it did not produce a `Cli`: a text for stdout and status 0 (help,
/// version), or an error report for stderr and status 2.
struct ParseExit {
  std::string text;
  int status = 0;
};

/// Parses the whole argument vector (program name first). Without a `Cli`, the help page
/// (`-h`/`--help`, status 0) or the parser's error report (status 2) is what the program shows
/// and exits with: see `print_parse_exit`.
[[nodiscard]] std::expected<Cli, ParseExit> parse_command_line(std::span<const std::string> args);

/// Prints a status-0 text on stdout and an error report on stderr, and returns the status the
/// program exits with: the parser's, or 1 when the text cannot be written to stdout.
[[nodiscard]] int print_parse_exit(const ParseExit& decided);

/// The help page, naming the program as `program_name`.
[[nodiscard]] std::string help_page(std::string_view program_name);

/// The `--fail-over` value check: the percentage, or the refusal message.
[[nodiscard]] std::expected<double, std::string> parse_fail_over(std::string_view text);

using core::embedding::EmbeddingPolicy;

/// The `--embeddings` value check: exactly "off", "auto" or "required"; anything else is refused
/// with a message.
[[nodiscard]] std::expected<EmbeddingPolicy, std::string>
parse_embedding_policy(std::string_view text);

} // namespace kovrix::cli
