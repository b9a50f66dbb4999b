// The `kovrix` command-line program: its command line, start-up, logging set-up, threshold gate
// and analysis run. Printing of the human texts and writing of report files live in cli/output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrix::cli {

/// The embedding endpoint used when `--embedding-endpoint` is not given: the local Ollama server.
inline constexpr std::string_view kDefaultEmbeddingEndpoint = "http://127.0.0.1:11434";

/// The log-filter environment variable; when it holds a valid filter it overrides `--log-level`.
inline constexpr std::string_view kLogFilterEnv = "KOVRIX_LOG";

// ---------------------------------------------------------------------------------------------
// Errors of the program: a chain of messages, outermost first.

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

// ---------------------------------------------------------------------------------------------
// The command line.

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
  /// "SRC=DST" texts as written; split by the analysis run.
  std::vector<std::string> rerun_add;

  /// Parses the whole argument vector (program name first). Prints the help page on stdout and
  /// exits 0 for `-h`/`--help`; prints the parser's error report on stderr and exits 2 for any
  /// parser error. Returns only on success.
  [[nodiscard]] static Cli parse(std::span<const std::string> args);
};

/// What the parser decided when it did not produce a `Cli`: a text for stdout and status 0 (help,
/// version), or an error report for stderr and status 2.
struct ParseExit {
  std::string text;
  int status = 0;
};

/// The parse without the process exit, for `Cli::parse` and tests.
[[nodiscard]] std::expected<Cli, ParseExit> parse_command_line(std::span<const std::string> args);

/// The help page, naming the program as `program_name`.
[[nodiscard]] std::string help_page(std::string_view program_name);

/// The `--fail-over` value check: the percentage, or the refusal message.
[[nodiscard]] std::expected<double, std::string> parse_fail_over(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Start-up settings.

enum class EmbeddingPolicy : std::uint8_t { Off, Auto, Required };

[[nodiscard]] std::string_view embedding_policy_text(EmbeddingPolicy policy);

/// Exactly "off", "auto" or "required"; anything else is refused with a message.
[[nodiscard]] std::expected<EmbeddingPolicy, std::string>
parse_embedding_policy(std::string_view text);

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };

/// A level name in any letter case, or a number 1 (error) to 5 (trace).
[[nodiscard]] std::expected<LogLevel, std::string> parse_log_level(std::string_view text);

/// `--output` unchanged when given, else `<root>/.kovrix/kovrix-report`. Creates nothing.
[[nodiscard]] std::filesystem::path report_base(const std::optional<std::filesystem::path>& output,
                                                const std::filesystem::path& root);

// ---------------------------------------------------------------------------------------------
// Logging and colour.

/// True when the stderr texts must carry no colour codes: `--no-color`, or `NO_COLOR` present
/// (any value); else coloured when `KOVRIX_FORCE_COLOR` is present or stderr is a terminal.
[[nodiscard]] bool plain_stderr(bool no_color);

/// The parent directory of the report base joined with "logs". Creates nothing.
[[nodiscard]] std::filesystem::path log_directory(const std::filesystem::path& base);

/// A parsed log filter: an optional default level and per-target levels. A target directive
/// matches every target that starts with its text; the longest matching directive wins.
class LogFilter {
public:
  /// Everything at `level` or more severe, for every target.
  [[nodiscard]] static LogFilter at_level(LogLevel level);
  /// Parses comma-separated directives `level` or `target=level` ("off" disables).
  /// None for an empty or malformed expression.
  [[nodiscard]] static std::optional<LogFilter> parse(std::string_view expression);

  [[nodiscard]] bool enabled(std::string_view target, LogLevel level) const;
  /// The most verbose level any directive lets through, or none when nothing passes.
  [[nodiscard]] std::optional<LogLevel> most_verbose() const;

private:
  struct Directive {
    std::string target; // empty: every target
    std::optional<LogLevel> level; // none: off
  };
  std::vector<Directive> directives_;
};

/// The filter `init_logging` installs: the log-filter variable when it is set, valid UTF-8 and a
/// valid expression, else `level` and everything more severe.
[[nodiscard]] LogFilter effective_log_filter(LogLevel level);

/// One log line without its line feed: UTC time with microseconds, the level in five columns,
/// the message and its fields. `colour` dims the time and colours the level.
[[nodiscard]] std::string format_log_line(std::int64_t unix_micros, LogLevel level,
                                          std::string_view message_and_fields, bool colour);

/// Installs the process-wide logger: into `<log_dir>/kovrix-<unix seconds>.log` (created, and the
/// directory with it) or onto stderr. Returns the log file path, or none for stderr.
[[nodiscard]] Result<std::optional<std::filesystem::path>>
init_logging(const std::filesystem::path& log_dir, bool log_to_console, LogLevel level);

/// One field of a log event, already rendered as its value text.
struct LogField {
  std::string name;
  std::string value;
};
/// A text value in quoted form (`embeddings="off"`).
[[nodiscard]] LogField text_field(std::string name, std::string_view value);
/// A value shown as plain text (paths, error texts, numbers, booleans).
[[nodiscard]] LogField display_field(std::string name, std::string value);
[[nodiscard]] LogField bool_field(std::string name, bool value);

/// Emits one event of `target` through the installed logger (a no-op before `init_logging`).
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::span<const LogField> fields = {});

// ---------------------------------------------------------------------------------------------
// Paths in messages.

/// A path as text, invalid UTF-8 shown as U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

// ---------------------------------------------------------------------------------------------
// The program.

/// Runs the whole program on the process arguments and returns the exit status (0, 1, 2 or 3).
/// Parser errors and help exit inside `Cli::parse`.
int run(int argc, char** argv);

} // namespace kovrix::cli
