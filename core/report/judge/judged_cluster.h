// Judging one cluster: everything the report shows of it (occurrences, signals, bucket, summary,
// category) and whether it is hidden, worked out from the cluster alone and the build's shared
// caches (both safe for concurrent use), so that clusters can be judged side by side.
#pragma once

#include "core/base/config.h"
#include "core/detection/cluster.h"
#include "core/detection/storage/file_table.h"
#include "core/report/build.h"
#include "core/report/hide/snippets.h"
#include "core/report/judge/file_facts.h"
#include "core/report/records.h"

#include <cstddef>

namespace kovrix::core::report {

struct ReportCopyFactsPlan;

struct HideDecision {
  bool hidden = false;
  bool dropped_as_data = false;
  bool dropped_as_structural_only = false;
  bool by_config = false; // the user's configuration hid it, not a built-in rule
};

struct JudgedCluster {
  ReportCluster cluster;
  HideDecision decision;
};

// Judges cluster `index` of the run; by its copies' per-copy values when `copy_plan` says so
// (none: by views over the copies' raw trees, which the table holds by then).
[[nodiscard]] JudgedCluster
judge_cluster(const RankedCluster& ranked, const ReportInput& input, const config::Config& config,
              const ReportFileFactsTable& facts, cluster_filters::SnippetTrees& trees,
              const FileTable& files, std::size_t index, ReportCopyFactsPlan* copy_plan);

// The DEBUG event of a hidden cluster.
void log_cluster_hidden(const ReportCluster& cluster, const RankedCluster& ranked,
                        const HideDecision& decision);

} // namespace kovrix::core::report
