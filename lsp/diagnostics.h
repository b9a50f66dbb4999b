// Pull diagnostics: one diagnostic per copy of a duplicated cluster in a document, graded by
// the cluster's clone bucket, with the copy count and advice, a related location in another
// file, and the cluster id for the follow-up actions.
#pragma once

#include "core/live/cluster_lookup.h"
#include "core/report/records.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace kovrix::lsp {

/// The `items` of a full document report for `file` (its path relative to `root` or
/// absolute), grouped by cluster in `file` order, occurrence order within a cluster.
[[nodiscard]] nlohmann::json document_diagnostics(const core::live::FileClusters& file,
                                                  const std::filesystem::path& root);

/// {"cluster_id": …, "taxonomy": …}.
[[nodiscard]] nlohmann::json diagnostic_data(const core::report::ReportCluster& cluster);

} // namespace kovrix::lsp
