// Code lenses: one per copy of a duplicated cluster in a document, showing the copy count and
// the three similarity signals, with a command to jump to the next copy.
#pragma once

#include "core/live/cluster_lookup.h"
#include "core/report/records.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

namespace kovrix::lsp {

/// The command every lens carries, with the cluster id and the copy's index. The editor runs
/// it; the server neither announces nor handles it.
inline constexpr std::string_view kJumpToNextOccurrence = "kovrix.jumpToNextOccurrence";

/// The lenses of `file`, grouped by cluster, occurrence order within a cluster; a cluster with
/// three copies in the document gives three lenses. Reads no file.
[[nodiscard]] nlohmann::json document_code_lenses(const core::live::FileClusters& file);

/// The lens of occurrence `index` (counted over all the cluster's occurrences): the copy count
/// and the three signals to two decimals in its title, on the empty range at the top of the
/// document.
[[nodiscard]] nlohmann::json occurrence_code_lens(const core::report::ReportCluster& cluster,
                                                  std::size_t index);

} // namespace kovrix::lsp
