// What the report makes of a file whatever the cluster (its path relative to the root, whether
// its path or a generated-code marker hides it), worked out once per file for a build rather than
// once per copy: in a large tree a file holds hundreds of copies.
#pragma once

#include "core/base/config.h"
#include "core/detection/cluster.h"
#include "core/detection/storage/file_table.h"
#include "core/report/build.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace kovrix::core::report {

struct ReportFileFacts {
  bool has_path = false;
  std::filesystem::path relative;   // to the root; empty without a path
  bool hidden_path = false;         // hidden by its path, built-in rules or the user's
  bool builtin_hidden_path = false; // hidden by its path under the built-in rules alone
  bool generated_header = false;    // false without content
};

class ReportFileFactsTable {
public:
  // Facts of every file in `ids`, worked out side by side.
  ReportFileFactsTable(const ReportInput& input, const config::Config& config,
                       std::span<const std::uint32_t> ids);

  // Only for a file of `ids`.
  [[nodiscard]] const ReportFileFacts& of(std::uint32_t id) const { return facts_[id]; }

private:
  std::vector<ReportFileFacts> facts_; // by file id
};

// Whether the report hides every occurrence of the cluster (and it has some): such a cluster is
// hidden before any per-language filter reads its copies.
[[nodiscard]] bool all_copies_hidden(const RankedCluster& ranked, const ReportFileFactsTable& facts,
                                     const FileTable& files);

} // namespace kovrix::core::report
