// Where an occurrence is, as a report shows it: its path relative to the analysed root and the
// 1-based lines and columns of byte offsets, counted by line-feed bytes.
#pragma once

#include "core/base/line_index.h"

#include <cstdint>
#include <filesystem>

namespace kovrix::core::report {

using core::LineIndex;

/// `path` without the root's leading components (compared component by component); the whole
/// path when the root is not a prefix of it.
[[nodiscard]] std::filesystem::path root_relative(const std::filesystem::path& path,
                                                  const std::filesystem::path& root);

/// The 1-based first and last lines of a byte range in a report occurrence: the line holding
/// `start_byte` and the line holding the range's last byte (`end_byte` - 1, or 0 for an empty
/// range at 0), both clamped to the text. The last line is never before the first, also for an
/// empty range just after a line feed or a reversed range.
struct LineSpan {
  std::int64_t start_line = 0;
  std::int64_t end_line = 0;
};
[[nodiscard]] LineSpan occurrence_lines(const LineIndex& index, std::uint64_t start_byte,
                                        std::uint64_t end_byte);

} // namespace kovrix::core::report
