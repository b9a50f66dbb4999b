// Import and prologue hygiene hints: the import-like ranges the detection left out, grouped
// per language when the configuration asks for them ("report" mode), never clone clusters.
#pragma once

#include "core/base/config.h"
#include "core/detection/fingerprint.h"
#include "core/report/records.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovrix::core::report {

/// One hint per language (names ascending, bytes) that has at least two ranges in "report"
/// mode; occurrence paths are root-relative, empty for a file id outside `file_paths`.
[[nodiscard]] std::vector<ReportBoilerplateHint>
collect_boilerplate_hints(std::span<const ImportRange> ranges,
                          std::span<const std::filesystem::path> file_paths,
                          const std::filesystem::path& root, const config::Config& config);

/// The hint of one language's ranges, or none for fewer than two.
[[nodiscard]] std::optional<ReportBoilerplateHint>
boilerplate_hint(std::string_view language, std::vector<ReportBoilerplateOccurrence> occurrences);

} // namespace kovrix::core::report
