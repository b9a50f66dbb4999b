// What a report build keeps for the next one (a live session's): the judgement of each cluster,
// found again by the cluster's id, fields and file versions; the per-copy values of the copies of
// the clusters judged by them; and the raw trees of the files being edited.
#pragma once

#include "core/base/config.h"
#include "core/detection/cluster.h"
#include "core/detection/storage/file_table.h"
#include "core/report/build.h"
#include "core/report/judge/copy_facts.h"
#include "core/report/judge/judged_cluster.h"
#include "core/report/judgements.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kovrix::core::report {

struct ReportJudgements::Kept {
  struct Entry {
    RankedCluster ranked;
    std::vector<std::uint64_t> versions; // of the cluster's files, ascending by id
    JudgedCluster judged;
    std::uint64_t taken_by = 0; // the build that last took it
  };
  std::shared_ptr<const config::Config> config;
  std::filesystem::path root;
  std::unordered_map<std::string, Entry> by_id;
  std::uint64_t builds = 0;
  // The per-copy values of the copies of the clusters the last build judged by them, for the
  // next build to judge those clusters again without parsing the copies' files.
  ReportCopyFacts copy_facts;
  // The files whose raw trees the last build left in the table for the next one.
  std::vector<std::uint32_t> hot_files;
};

// The ids of the cluster's files, ascending, each once.
[[nodiscard]] std::vector<std::uint32_t> member_files(const RankedCluster& ranked);

// Which clusters this build takes from the earlier one, by cluster index (1: taken).
using CarriedJudgements = std::vector<std::uint8_t>;

// Fills the slots of the clusters an earlier build judged with what it found, and empties their
// file lists (they read no tree). The entries taken stay kept as they are; the others go.
[[nodiscard]] CarriedJudgements reuse_judgements(const ReportInput& input,
                                                 std::vector<std::vector<std::uint32_t>>& files_of,
                                                 std::vector<std::optional<JudgedCluster>>& slots);

// The files whose raw trees stay in the table after this build (ascending), for the next one;
// lets go of the trees an earlier build kept that this one does not.
[[nodiscard]] std::vector<std::uint32_t>
hot_files(const ReportInput& input, const std::vector<std::vector<std::uint32_t>>& files_of,
          const std::vector<std::optional<JudgedCluster>>& slots);

// Keeps this build's judgements, in place of the earlier ones: those taken from the earlier build
// stay as they were, the others are kept with a copy of their cluster and its files' versions
// (the first of several clusters under one id).
void keep_judgements(const ReportInput& input,
                     const std::vector<std::optional<JudgedCluster>>& slots,
                     const CarriedJudgements& carried);

} // namespace kovrix::core::report
