// Hand-built reports for renderer tests: fixed version, counts and texts, so that exact
// output can be compared with golden files.
#pragma once

#include "core/report/records.h"

#include <string>
#include <vector>

namespace kovrix::testing {

/// A logic cluster of `bucket_key` with two occurrences in `path_a` and `path_b`.
[[nodiscard]] core::report::ReportCluster sample_cluster(std::string id, std::string bucket_key,
                                                         std::string path_a, std::string path_b);

/// Two clusters (an identical logic cluster, then a nearly-identical data cluster), a config
/// threshold that is not breached, embedding provenance, cache counters, the six action hints
/// and one boilerplate hint.
[[nodiscard]] core::report::Report sample_report();

/// The report's compact JSON text; a failure to write it fails the test.
[[nodiscard]] std::string compact_json(const core::report::Report& report);

/// The ids of `clusters`, in order.
[[nodiscard]] std::vector<std::string>
cluster_ids(const std::vector<core::report::ReportCluster>& clusters);

} // namespace kovrix::testing
