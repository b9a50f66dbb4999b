// What a report says is duplicated, in a form two reports of one tree can be compared in,
// whatever order and ids each gives its clusters.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace kovrix::testing {

enum class CopyLines : bool { Left, Shown };

/// Each cluster as the sorted list of its copies (paths relative to `root`, with
/// ":first-last" when `lines` is Shown), the clusters sorted, then the number of files analysed.
std::vector<std::string> report_copies(const nlohmann::json& report,
                                       const std::filesystem::path& root, CopyLines lines);

/// `report_copies` of what a fresh run of the command-line program, with its report written
/// under `out`, finds in the tree at `root` as it stands now.
std::vector<std::string> fresh_report_copies(const std::filesystem::path& root,
                                             const std::filesystem::path& out, CopyLines lines);

} // namespace kovrix::testing
