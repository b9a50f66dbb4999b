// Judging the clusters of a build side by side while parsing the raw trees their judging reads,
// with no more trees held at once than judging in waves of clusters would hold.
#pragma once

#include "core/base/config.h"
#include "core/report/build.h"
#include "core/report/hide/snippets.h"
#include "core/report/judge/copy_facts.h"
#include "core/report/judge/file_facts.h"
#include "core/report/judge/judged_cluster.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kovrix::core::report {

// Fills the slot of every cluster of `order` (indices into `input.clusters` and `slots`, in
// judging order), parsing the trees of the files `files_of` lists for each and letting each go as
// soon as no cluster still to be judged reads it; returns once every tree it parsed has gone. The
// trees of `keep` (ascending) and those the table held before stay in the table.
void judge_clusters_in_order(const ReportInput& input, const config::Config& config,
                             const ReportFileFactsTable& facts,
                             cluster_filters::SnippetTrees& trees, std::vector<std::size_t> order,
                             const std::vector<std::vector<std::uint32_t>>& files_of,
                             std::vector<std::optional<JudgedCluster>>& slots,
                             std::span<const std::uint32_t> keep, ReportCopyFactsPlan* copy_plan);

} // namespace kovrix::core::report
