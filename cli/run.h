// One run of the program: the report it produces (analysed, with the optional replayed rerun, or
// read from a saved report), the configuration its settings read, and the two report settings
// that the command line and the configuration decide together.
#pragma once

#include "cli/command_line.h"
#include "cli/error.h"
#include "core/base/config.h"
#include "core/pipeline/session/delta.h"
#include "core/report/records.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace kovrix::cli {

/// What one run produced; the delta only after a replayed rerun (generation 0 to 1).
struct RunResult {
  core::report::Report report;
  std::optional<core::pipeline::ReportDelta> delta;
  /// The configuration the analysis ran with, as its session holds it after the last pass;
  /// none for a saved report.
  std::shared_ptr<const core::config::Config> config;
  /// The analysis session the report came from, when one ran: holding it keeps its memory (the
  /// file table, the corpus, the kept passes) until the holder lets go.
  std::shared_ptr<void> session;
};

/// The report of the run: read from `--from-report`, or analysed (with the optional rerun). The
/// embedding provider named by `--embedding-provider` is built through the provider registry.
[[nodiscard]] Result<RunResult> run_analysis(const Cli& cli, EmbeddingPolicy policy);

/// Where the HTML cards read source snippets: the scan root for an analysis. A saved report
/// names paths relative to the tree it was made for, not to the working directory, so with
/// `--from-report` the root is `PATH` when given, else the tree holding the report's default
/// place (`<root>/.kovrix/<name>.json`), else none (snippets show as unavailable).
[[nodiscard]] std::optional<std::filesystem::path> source_root(const Cli& cli);

/// The configuration the report settings read. After an analysis it is the session's own, loaded
/// when the session opened (and again only when the rerun changed one of its files). A saved
/// report has no session: `--config`, else the scan root's own file (or the defaults), is loaded
/// here, and only when an option leaves the threshold or the split open; else none.
[[nodiscard]] Result<std::shared_ptr<const core::config::Config>>
settings_config(const Cli& cli, const RunResult& run);

/// Decides `metrics.threshold` of the report by the core's threshold rule: `--fail-over`, else
/// `--no-fail-over`, else the configuration's `max_duplication_percent` (none without a
/// configuration).
void resolve_threshold(const Cli& cli, const core::config::Config* config,
                       core::report::Report& report);

/// `--split-by-language`, else the configuration's `[report] split_by_language` (false without a
/// configuration).
[[nodiscard]] bool resolve_split_by_language(const Cli& cli, const core::config::Config* config);

} // namespace kovrix::cli
