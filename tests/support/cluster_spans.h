// A report's clusters as "path:first-last" spans, for tests that compare which copies were found.
#pragma once

#include "core/report/records.h"

#include <string>
#include <vector>

namespace kovrix::testing {

/// Each cluster's occurrences as "path:start_line-end_line", sorted within the cluster; clusters
/// in report order.
[[nodiscard]] std::vector<std::vector<std::string>>
cluster_spans(const core::report::Report& report);

/// The clusters one per line, as "{ span span ... }", for failure messages.
[[nodiscard]] std::string spans_listing(const std::vector<std::vector<std::string>>& clusters);

} // namespace kovrix::testing
