// Assigning one freshly built cluster its bucket (`route_cluster`): the signal thresholds, the
// byte-equivalence upgrade, the content-evidence re-test and the C# token-only rule, plus the
// signals it shows.
#pragma once

#include "core/detection/cluster.h"
#include "core/report/bucket.h"
#include "core/report/hide/snippets.h"

#include <span>

namespace kovrix::core::report {

/// The routing of one cluster: its bucket and the token Jaccard and fused values it shows.
struct RoutedCluster {
  CloneBucket bucket;
  double token_jaccard;
  double fused;
};

/// Routes `cluster`; the equivalence test reads raw trees through `trees`.
[[nodiscard]] RoutedCluster route_cluster(const RankedCluster& cluster, const FileTable& files,
                                          cluster_filters::SnippetTrees& trees);

/// At least three members whose file ids hold at least three distinct values.
[[nodiscard]] bool spans_three_files(std::span<const Fingerprint> members);

/// The largest of 0 and the finite signals among the three, capped at 1.
[[nodiscard]] double plain_fused(double structural, double token_jaccard, double embedding_cos);

} // namespace kovrix::core::report
