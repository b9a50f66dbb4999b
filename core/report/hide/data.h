// The data-cluster test: whether a cluster repeats data (literal tables, collection literals)
// rather than behaviour. The report build writes "data" for a yes and "logic" otherwise.
#pragma once

#include "core/report/hide/snippets.h"

#include <span>
#include <string_view>

namespace kovrix::core::cluster_filters {

/// True when `literal_share` is at least 0.8 (NaN fails) and the texts differ, or, in Dart,
/// when every view lies in a closure-free list or map literal and the texts differ. Identical
/// copies are never data.
[[nodiscard]] bool is_data_cluster(std::string_view language, std::span<const OccurrenceView> views,
                                   double literal_share);

/// The node itself or a named descendant has this kind (pre-order, first hit ends the walk).
[[nodiscard]] bool subtree_has_kind(TSNode node, std::string_view kind);

} // namespace kovrix::core::cluster_filters
