// Code lenses: one per copy of a duplicated cluster in a document, showing the copy count and
// the three similarity signals, with a command to jump to the next copy.
#pragma once

#include "core/live/cluster_lookup.h"
#include "core/report/records.h"

#include <nlohmann/json.hpp>

#include <cstddef>

namespace kovrix::lsp {

/// The lenses of `file`, grouped by cluster, occurrence order within a cluster.
[[nodiscard]] nlohmann::json document_code_lenses(const core::live::FileClusters& file);

/// The lens of occurrence `index` (counted over all the cluster's occurrences).
[[nodiscard]] nlohmann::json occurrence_code_lens(const core::report::ReportCluster& cluster,
                                                  std::size_t index);

} // namespace kovrix::lsp
