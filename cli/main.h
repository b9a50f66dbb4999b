// The `kovrix` command-line program: its command line, start-up, logging set-up, threshold gate
// and analysis run. Printing of the human texts and writing of report files live in cli/output.
#pragma once

#include "core/embedding/provider.h"
#include "core/log.h"
#include "core/pipeline/session/delta.h"
#include "core/report/records.h"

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

using core::embedding::EmbeddingPolicy;

/// Exactly "off", "auto" or "required"; anything else is refused with a message.
[[nodiscard]] std::expected<EmbeddingPolicy, std::string>
parse_embedding_policy(std::string_view text);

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

/// The filter the logger uses: the log-filter variable when it is set, valid UTF-8 and a valid
/// expression, else `level` and everything more severe.
[[nodiscard]] core::log::Filter effective_log_filter(core::log::Level level);

/// How many numbered names `create_log_file` tries after the plain one.
inline constexpr int kLogNameAttempts = 1000;

/// Creates a new log file in `log_dir` (which must exist): `kovrix-<seconds>.log`, or when that
/// name is taken `kovrix-<seconds>-<n>.log` for the first free n from 1. Never truncates an
/// existing file and never follows a symbolic link at the final name. Returns the descriptor
/// with `file` set to the name created, or -1 with errno set and `file` the last name tried.
[[nodiscard]] int create_log_file(const std::filesystem::path& log_dir, std::int64_t seconds,
                                  std::filesystem::path& file);

/// Installs the process-wide logger, once: into a new file `<log_dir>/kovrix-<unix seconds>.log`
/// (see `create_log_file`; the directory is created when missing) or onto stderr. Returns the log file path, or
/// none for stderr. Records of the plain logging library are routed into the same logger.
[[nodiscard]] Result<std::optional<std::filesystem::path>>
init_logging(const std::filesystem::path& log_dir, bool log_to_console, core::log::Level level);

// ---------------------------------------------------------------------------------------------
// The analysis run and the replayed rerun.

/// What one run produced; the delta only after a replayed rerun (generation 0 to 1).
struct RunResult {
  core::report::Report report;
  std::optional<core::pipeline::ReportDelta> delta;
};

/// The report of the run: read from `--from-report`, or analysed (with the optional rerun).
[[nodiscard]] Result<RunResult> run_analysis(const Cli& cli, EmbeddingPolicy policy);

/// Where the HTML cards read source snippets: the scan root for an analysis. A saved report
/// names paths relative to the tree it was made for, not to the working directory, so with
/// `--from-report` the root is `PATH` when given, else the tree holding the report's default
/// place (`<root>/.kovrix/<name>.json`), else none (snippets show as unavailable).
[[nodiscard]] std::optional<std::filesystem::path> source_root(const Cli& cli);

/// Splits "SRC=DST" at its first "="; either side may be empty.
[[nodiscard]] Result<std::pair<std::filesystem::path, std::filesystem::path>>
parse_rerun_add(std::string_view spec);

/// A rerun path as typed (for messages) and resolved to an absolute path (for the session).
struct RerunPath {
  std::filesystem::path typed;
  std::filesystem::path resolved;
};

/// The replayed rerun, with every path resolved once against the working directory.
struct RerunPlan {
  std::vector<RerunPath> removes;
  std::vector<std::pair<RerunPath, RerunPath>> adds; // SRC, DST
  /// Touched paths, then removed and added ones not already in it (component-wise equality).
  std::vector<std::filesystem::path> change_set;
};

/// Builds the plan and refuses any touched, removed or added-to path outside the scan root
/// before anything on disk changes. `cwd` is the working directory the paths are read against.
[[nodiscard]] Result<RerunPlan> plan_rerun(const Cli& cli, const std::filesystem::path& cwd);

/// Deletes the removed paths, then copies each SRC to its DST (contents and permissions). The
/// first failure stops; nothing is rolled back.
[[nodiscard]] Result<void> apply_rerun_changes(const RerunPlan& plan);

// ---------------------------------------------------------------------------------------------
// The threshold gate.

/// The threshold rule itself: the option's percentage, else none with `no_fail_over`, else the
/// configured one, else none. A NaN percentage never breaches.
[[nodiscard]] core::report::ThresholdSummary decide_threshold(std::optional<double> fail_over,
                                                              bool no_fail_over,
                                                              std::optional<double> configured,
                                                              double duplication_percent);

/// Decides `metrics.threshold` of the report: `--fail-over`, else `--no-fail-over`, else the
/// configuration's `max_duplication_percent`. Breached only when the duplication is strictly
/// greater than the threshold.
[[nodiscard]] Result<void> resolve_threshold(const Cli& cli, core::report::Report& report);

/// `--split-by-language`, else the configuration's `[report] split_by_language`.
[[nodiscard]] Result<bool> resolve_split_by_language(const Cli& cli);

/// Refuses a run that would write into `<root>/.kovrix` (default reports and logs, the caches)
/// when that directory, or anything below it, is a symbolic link: a cloned tree could otherwise
/// send those writes anywhere the user may write.
[[nodiscard]] Result<void> check_state_dir(const Cli& cli, EmbeddingPolicy policy);

// ---------------------------------------------------------------------------------------------
// The program.

/// Runs the whole program on the process arguments and returns the exit status (0, 1, 2 or 3).
/// Parser errors and help exit inside `Cli::parse`.
int run(int argc, char** argv);

} // namespace kovrix::cli
