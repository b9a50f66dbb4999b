/*
 * Shrinks report clusters for sending, working on values so that the caller's report stays as it
 * was.
 */
#include "lsp/client_report.h"

#include <algorithm>

namespace kovrix::lsp {

core::report::ReportCluster trim_cluster_for_client(core::report::ReportCluster cluster) {
  const std::uint64_t stored =
      cluster.occurrences_total != 0 ? cluster.occurrences_total : cluster.size;
  // Settled before the cut, which would lose the count: a stored 0 with size 250 and 250 listed
  // gives 250, then the list shrinks to 100.
  cluster.occurrences_total = std::max<std::uint64_t>(stored, cluster.occurrences.size());
  if (cluster.occurrences.size() > kClientOccurrenceLimit) {
    cluster.occurrences.resize(kClientOccurrenceLimit);
    cluster.occurrences_truncated = true;
  }
  cluster.summary.clear();
  cluster.interpretation.clear();
  return cluster;
}

core::report::Report report_copy_for_client(const core::report::Report& report) {
  core::report::Report copy = report;
  copy.schema_doc.clear();
  for (auto& cluster : copy.clusters)
    cluster = trim_cluster_for_client(std::move(cluster));
  return copy;
}

} // namespace kovrix::lsp
