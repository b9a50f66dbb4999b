// What `kovrix` leaves behind: the report files and the delta file beside the report base, the
// texts the user asked for on stdout, and the human texts on stderr (preamble, summary, closing
// lines, failure block). No analysis here.
#pragma once

#include "cli/error.h"
#include "core/embedding/provider.h"
#include "core/pipeline/session/delta.h"
#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::cli {

// ---------------------------------------------------------------------------------------------
// Report files.

/// `--output` unchanged when given, else `<root>/.kovrix/kovrix-report`. Creates nothing.
[[nodiscard]] std::filesystem::path report_base(const std::optional<std::filesystem::path>& output,
                                                const std::filesystem::path& root);

/// Which of the three reports to write.
struct OutputSelection {
  bool json = true;
  bool text = true;
  bool html = true;
};

/// The base with ".{suffix}" appended to its last name (`weekly.old` + json → `weekly.old.json`,
/// `reports/` → `reports.json`, `.` → `./.json`).
[[nodiscard]] std::filesystem::path report_file_path(const std::filesystem::path& base,
                                                     std::string_view suffix);

/// Writes `bytes` to `path`, creating missing parent directories. The bytes go to a temporary
/// file beside the target that is then renamed over it, so a failed write never leaves a torn
/// report. Logs "wrote report file" with the path and the byte count.
[[nodiscard]] Result<void> write_report_file(const std::filesystem::path& path,
                                             std::string_view bytes);

/// Writes `<base>.<suffix>` and appends its path to `written` on success.
[[nodiscard]] Result<void> write_suffixed_report(const std::filesystem::path& base,
                                                 std::string_view suffix, std::string_view bytes,
                                                 std::vector<std::filesystem::path>& written);

/// Writes the selected reports in the order JSON, text, HTML and returns their paths. The first
/// failure stops; files written before it stay. `root` is where the HTML page reads snippets
/// (none: every snippet shows as unavailable).
[[nodiscard]] Result<std::vector<std::filesystem::path>>
write_reports(const core::report::Report& report, OutputSelection selection,
              const std::filesystem::path& base, const std::optional<std::filesystem::path>& root,
              bool split_by_language);

/// The pretty JSON text of a rerun's delta: keys `from_generation`, `to_generation`,
/// `clusters_added`, `clusters_removed`, `clusters_updated`, `metrics`, `cache_stats`,
/// `tool_version`, with clusters, metrics and cache counters in the report's own record forms.
/// Fails with "path contains invalid UTF-8 characters" for a path that is not UTF-8.
[[nodiscard]] Result<std::string> delta_json_text(
    std::uint64_t from_generation, std::uint64_t to_generation,
    std::span<const core::report::ReportCluster> added, std::span<const std::string> removed,
    std::span<const core::report::ReportCluster> updated, const core::report::RepoMetrics& metrics,
    const core::report::CacheStats& cache, std::string_view tool_version);

/// `delta_json_text` of a delta; a refused path is named after the message.
[[nodiscard]] Result<std::string> delta_to_pretty_json(const core::pipeline::ReportDelta& delta);

// ---------------------------------------------------------------------------------------------
// Stdout texts.

/// Writes all of `text` to stdout, repeating partial and interrupted writes. The error names the
/// system's reason, or "failed to write whole buffer" for a write that made no progress. A
/// reader that closed the pipe early (`| head -1`) ends the writing quietly and counts as
/// success, as it does for other command-line tools.
[[nodiscard]] Result<void> write_to_stdout(std::string_view text);

/// Prints a text the user asked for (`what`: "help", "version", ...) on stdout and gives the exit
/// status: 0, or 1 after an error line on stderr when the write failed (a full disk, say), so
/// that a script never takes a missing page for success. A closed pipe is not a failure.
[[nodiscard]] int print_requested(std::string_view text, std::string_view what);

// ---------------------------------------------------------------------------------------------
// Stderr texts.

using core::embedding::EmbeddingPolicy;

/// True when the stderr texts must carry no colour codes: `--no-color`, or `NO_COLOR` present
/// (any value); else coloured when `KOVRIX_FORCE_COLOR` is present or stderr is a terminal.
[[nodiscard]] bool plain_stderr(bool no_color);

/// The seven colour codes; all empty when the stderr texts are plain.
struct Palette {
  std::string_view bold, dim, green, yellow, red, cyan, reset;

  [[nodiscard]] static Palette for_plain(bool plain);
};

/// Everything the preamble shows.
struct PreambleInputs {
  std::filesystem::path scan_path;
  std::filesystem::path base;
  std::optional<std::filesystem::path> log_path; // none: logging goes to stderr
  std::uint32_t min_nodes = 30;
  EmbeddingPolicy policy = EmbeddingPolicy::Off;
  bool incremental = true;
  bool technical = false;
  /// The saved report being re-rendered; none for an analysis.
  std::optional<std::filesystem::path> from_report = std::nullopt;
  /// The reports this run writes: only those are announced.
  OutputSelection outputs = {};
};

/// What the summary says beyond the report itself.
struct SummaryContext {
  /// Whether the HTML report was written: only then does the summary point the reader at it.
  bool html_written = true;
  /// The configuration file a threshold of source `config` came from (empty: `.kovrix.toml`).
  std::filesystem::path config_file = {};
};

/// "a.rs, b.rs, c.rs (+2 more)": up to three distinct file names in occurrence order, then the
/// count of further distinct paths.
[[nodiscard]] std::string
occurrence_files_text(std::span<const core::report::ReportOccurrence> occurrences);

/// The summed byte sizes of the occurrences in KB, rounded up, at least 1.
[[nodiscard]] std::uint64_t occurrences_kb(std::span<const core::report::ReportOccurrence> occs);

[[nodiscard]] std::string preamble_text(const Palette& p, const PreambleInputs& in);
/// The summary; when a threshold applies it shows the duplication against it and where it was
/// set, in red when breached.
[[nodiscard]] std::string summary_text(const Palette& p, const core::report::Report& report,
                                       bool technical, const SummaryContext& context = {});
/// The closing lines: a green "done", or the failure mark when the run breached its threshold
/// (the reports are written all the same), then the written files and the log.
[[nodiscard]] std::string done_text(const Palette& p,
                                    std::span<const std::filesystem::path> written,
                                    const std::optional<std::filesystem::path>& log_path,
                                    bool breached = false);
[[nodiscard]] std::string failure_text(const Palette& p, const Error& error,
                                       const std::optional<std::filesystem::path>& log_path);

/// The same texts, written to stderr.
void print_preamble(const Palette& p, const PreambleInputs& in);
void print_summary(const Palette& p, const core::report::Report& report, bool technical,
                   const SummaryContext& context = {});
void print_done(const Palette& p, std::span<const std::filesystem::path> written,
                const std::optional<std::filesystem::path>& log_path, bool breached = false);
void print_failure(const Palette& p, const Error& error,
                   const std::optional<std::filesystem::path>& log_path);

} // namespace kovrix::cli
