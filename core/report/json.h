// The report's canonical JSON form: writing in the compact or pretty layout (every key always
// present, in field order), whole or record by record, and reading either layout back, with
// serde-style error texts.
#pragma once

#include "core/base/json/reader.h"
#include "core/base/json/writer.h"
#include "core/report/records.h"

#include <expected>
#include <string>
#include <string_view>

namespace kovrix::core::report {

/// The writer's only failure: a path field (occurrence, per-file row or boilerplate occurrence)
/// whose bytes are not valid UTF-8.
struct ReportWriteError {
  std::filesystem::path path; // the first offending path
  [[nodiscard]] std::string message() const { return "path contains invalid UTF-8 characters"; }
};

/// "cli", "config" or "none".
[[nodiscard]] std::string_view threshold_source_text(ThresholdSource source);

/// Appends the report's JSON text to `out`. A non-finite float is written `null`, an absent
/// provenance `null`. On failure `out` holds an unfinished text that the caller discards.
[[nodiscard]] std::expected<void, ReportWriteError>
write_report_json(const Report& report, std::string& out,
                  json::Layout layout = json::Layout::Compact);

/// The report's record forms one at a time, each written as one JSON value into `w` exactly as
/// the report writes it, so that other documents (the rerun's delta) carry the same records. A
/// failure leaves `w` holding an unfinished text that the caller discards.
void write_cache_stats_json(json::Writer& w, const CacheStats& stats);
[[nodiscard]] std::expected<void, ReportWriteError> write_metrics_json(json::Writer& w,
                                                                       const RepoMetrics& metrics);
[[nodiscard]] std::expected<void, ReportWriteError>
write_cluster_json(json::Writer& w, const ReportCluster& cluster);

/// Reads a report from the complete text of a file, in either layout, in object or array form.
/// Errors carry "{message} at line L column C" in ReadError::text(). A `null` float field reads
/// as NaN, so every written report reads back.
[[nodiscard]] std::expected<Report, json::ReadError> read_report_json(std::string_view bytes);

} // namespace kovrix::core::report
