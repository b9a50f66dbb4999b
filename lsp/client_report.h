// What the editor is sent of the report: clusters trimmed to what a client can show (at most
// 100 occurrences, the prose dropped) and no schema document. Always on copies: the snapshot
// itself is shared and never changed.
#pragma once

#include "core/report/records.h"

#include <cstddef>

namespace kovrix::lsp {

inline constexpr std::size_t kClientOccurrenceLimit = 100;

/// `occurrences_total` raised to at least the listed count (a stored 0 reads as `size`), the
/// list cut to its first 100 entries (marking it truncated), `summary` and `interpretation`
/// emptied.
[[nodiscard]] core::report::ReportCluster
trim_cluster_for_client(core::report::ReportCluster cluster);

/// A copy of `report` with every cluster trimmed and the schema document emptied.
[[nodiscard]] core::report::Report report_copy_for_client(const core::report::Report& report);

} // namespace kovrix::lsp
