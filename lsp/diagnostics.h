// Pull diagnostics: one diagnostic per copy of a duplicated cluster in a document, graded by
// the cluster's clone bucket, with the copy count and advice, a related location in another
// file, and the cluster id for the follow-up actions. Built from a report snapshot and the
// files as they are on disk; nothing here waits for an analysis.
#pragma once

#include "core/live/cluster_lookup.h"
#include "core/report/bucket.h"
#include "core/report/records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kovrix::lsp {

/// Texts of the files one request has read, by absolute path; an unreadable file is held as
/// the empty text so that it is tried (and its failure logged) once per request.
using SourceTexts = std::unordered_map<std::string, std::string>;

/// The editor severity of a bucket: 1 (error) for identical code, 4 (hint) for a shape-only
/// match, 2 (warning) for the others.
[[nodiscard]] int diagnostic_severity(core::report::CloneBucket bucket);

/// The `items` of a full document report for `file` (its path relative to `root` or
/// absolute), grouped by cluster in `file` order, occurrence order within a cluster; two copies
/// in the document give two items. The document is read from disk once; when it cannot be read
/// or is not UTF-8 every range collapses to the top of the document (nothing is logged).
[[nodiscard]] nlohmann::json document_diagnostics(const core::live::FileClusters& file,
                                                  const std::filesystem::path& root);

/// The diagnostic of one `occurrence` of `cluster` in the document at `document_path` whose
/// text is `document_text`. The related location is the first occurrence in another file; it
/// is left out when every occurrence is in this document or when no absolute path (hence no
/// URI) can be formed for it. That file's text comes from `texts`, read once and stored
/// there when missing; a failed read logs one WARN and gives the empty range at its top.
[[nodiscard]] nlohmann::json
occurrence_diagnostic(const core::report::ReportCluster& cluster, int severity,
                      const core::report::ReportOccurrence& occurrence,
                      std::string_view document_path, std::string_view document_text,
                      const std::filesystem::path& root, SourceTexts& texts);

/// {"cluster_id": …, "taxonomy": …}.
[[nodiscard]] nlohmann::json diagnostic_data(const core::report::ReportCluster& cluster);

} // namespace kovrix::lsp
