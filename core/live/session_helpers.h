// The language server's cached report `<root>/.kovrix/cache/live-report.json`: written once
// after the first full analysis of each start, read back at the next start so the server can
// answer at once. The workspace is not trusted: the file is checked before use, and the write
// never follows a link out of the root.
#pragma once

#include "core/live/analysed_sources.h"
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
/// `<root>/.kovrix/cache/live-sources.json`: the digests of the bytes the cached report was
/// analysed from, with the digest of the report file they belong to.
[[nodiscard]] std::filesystem::path live_sources_path(const std::filesystem::path& root);

/// Writes `report` as compact JSON to the cached report: into `live-report.json.tmp` beside it
/// (created exclusively, never through a link; a leftover one is removed first), then renamed
/// over it. The cache directories are created as needed. Never fails: each failure is logged at
/// WARN and the write skipped, leaving any older file in place. A `.kovrix` or `cache` that is
/// a link leading outside the root, or that cannot be resolved, is refused ("state_file_dir_
/// outside_root") and nothing is written. Logs "state_file_written" with `generation`.
///
/// With `digests`, they are written first to `live-sources.json` (the same way), tied to the
/// report by the digest of its bytes, so that a later start knows which files its offsets fit;
/// a path that is not UTF-8 is left out. A failure there is logged and the report still written.
void persist_live_report(const std::filesystem::path& root, const report::Report& report,
                         std::uint64_t generation, const SourceDigests* digests = nullptr);

/// The cached report with the digests of the bytes it was made from; `digests` is none when
/// `live-sources.json` is missing, unreadable, malformed or belongs to another report file.
struct CachedReport {
  report::Report report;
  std::optional<SourceDigests> digests;
};

/// `read_cached_report` and the digests that belong to it.
[[nodiscard]] std::optional<CachedReport> read_cached_state(const std::filesystem::path& root);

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
