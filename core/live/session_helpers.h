// The language server's cached report `<root>/.kovrix/cache/live-report.json`: written once
// after the first full analysis of each start, read back at the next start so the server can
// answer at once. The workspace is not trusted: the file is checked before use, and the write
// never follows a link out of the root.
#pragma once

#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kovrix::core::live {

/// `<root>/.kovrix/cache`.
[[nodiscard]] std::filesystem::path live_cache_dir(const std::filesystem::path& root);
/// `<root>/.kovrix/cache/live-report.json`.
[[nodiscard]] std::filesystem::path live_report_path(const std::filesystem::path& root);

/// Writes `report` as compact JSON to the cached report: into `live-report.json.tmp` beside it
/// (created exclusively, never through a link; a leftover one is removed first), then renamed
/// over it. The cache directories are created as needed. Never fails: each failure is logged at
/// WARN and the write skipped, leaving any older file in place. A `.kovrix` or `cache` that is
/// a link leading outside the root, or that cannot be resolved, is refused ("state_file_dir_
/// outside_root") and nothing is written. Logs "state_file_written" with `generation`.
void persist_live_report(const std::filesystem::path& root, const report::Report& report,
                         std::uint64_t generation);

/// The cached report, or none. A missing file gives none silently. A file that cannot be read
/// is logged and left in place (so is one behind cache directories leading outside the root).
/// A file that does not parse as a report, or that names an occurrence outside the root (an
/// absolute path elsewhere, or ".." climbing out), is logged, deleted, and gives none. An
/// accepted report counts its old misses as hits: nothing of it was analysed by this process.
[[nodiscard]] std::optional<report::Report> read_cached_report(const std::filesystem::path& root);

/// Why `report` may not be trusted for `root`: the first occurrence path that does not lie
/// inside the root once "." and ".." are resolved lexically (relative paths count from the
/// root); none when every path does.
[[nodiscard]] std::optional<std::string> occurrence_outside_root(const std::filesystem::path& root,
                                                                 const report::Report& report);

} // namespace kovrix::core::live
