// The replayed rerun: the plan of paths to touch, remove and add after the first analysis, its
// checks against the scan root, and the file changes it makes on disk before the replay.
#pragma once

#include "cli/command_line.h"
#include "cli/error.h"

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrix::cli {

/// Splits "SRC=DST" at its first "="; either side may be empty.
[[nodiscard]] Result<std::pair<std::filesystem::path, std::filesystem::path>>
parse_rerun_add(std::string_view spec);

/// A rerun path as typed (for messages) and resolved to an absolute path (for the session).
struct RerunPath {
  std::filesystem::path typed;
  std::filesystem::path resolved;
};

/// The replayed rerun, with every path resolved once against the working directory.
struct RerunPlan {
  std::vector<RerunPath> removes;
  std::vector<std::pair<RerunPath, RerunPath>> adds; // SRC, DST
  /// Touched paths, then removed and added ones not already in it (component-wise equality).
  std::vector<std::filesystem::path> change_set;
};

/// Builds the plan and refuses any touched, removed or added-to path outside the scan root
/// before anything on disk changes. `cwd` is the working directory the paths are read against.
[[nodiscard]] Result<RerunPlan> plan_rerun(const Cli& cli, const std::filesystem::path& cwd);

/// Deletes the removed paths, then copies each SRC to its DST (contents and permissions). The
/// first failure stops; nothing is rolled back.
[[nodiscard]] Result<void> apply_rerun_changes(const RerunPlan& plan);

} // namespace kovrix::cli
