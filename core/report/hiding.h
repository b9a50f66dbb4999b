// Whether an occurrence is hidden from the report: generated, fixture and migration files by
// their paths, `report_hide` patterns, and generated-code markers at the top of a file.
// What becomes of a cluster whose occurrences are hidden is the report build's decision.
#pragma once

#include "core/base/config.h"

#include <filesystem>
#include <string_view>

namespace kovrix::core::report {

/// True when the path (as discovered: the root joined with the relative path) names a
/// "generated" directory or file below the configuration's root (ASCII case ignored), lies in a
/// fixture or migration directory pair ("alembic/versions", "test/fixtures", "tests/fixtures")
/// that the root itself does not hold, ends in a generated-file suffix such as ".g.cs", or is
/// hidden by the `[defaults]` or the language's `report_hide` patterns (tested as a file, without
/// its parent directories). Components above the root never hide, so a checkout that happens to
/// sit under a directory named "generated" is analysed normally. Never fails.
[[nodiscard]] bool is_hidden_path(const config::Config& config, const std::filesystem::path& path,
                                  std::string_view language);

/// True when `is_hidden_path` holds by the built-in path rules alone (generated directories and
/// names, fixture and migration directories), leaving the configured `report_hide` patterns out.
[[nodiscard]] bool is_builtin_hidden_path(const config::Config& config,
                                          const std::filesystem::path& path);

/// True when the first 1024 bytes of the text hold a generated-code marker ("@generated",
/// "auto-generated", ...; ASCII case ignored, raw bytes otherwise), or a whole line of Go's form
/// "// Code generated <anything> DO NOT EDIT." (exact case; a trailing carriage return is
/// allowed). Texts under 10 bytes never do.
[[nodiscard]] bool has_generated_header(std::string_view text);

} // namespace kovrix::core::report
