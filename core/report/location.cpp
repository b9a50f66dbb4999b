#include "core/report/location.h"

#include "core/base/paths.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kovrix::core::report {

std::filesystem::path root_relative(const std::filesystem::path& path,
                                    const std::filesystem::path& root) {
  const paths::PathKey key(path);
  if (auto rest = key.strip_prefix(paths::PathKey(root)))
    return rest->path();
  return path;
}

LineSpan occurrence_lines(const LineIndex& index, std::uint64_t start_byte,
                          std::uint64_t end_byte) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::uint64_t length = index.size();
  const std::uint64_t first = index.line_of(std::min(start_byte, length));
  const std::uint64_t last_byte = end_byte == 0 ? 0 : end_byte - 1;
  // An empty range right after a line feed has its last byte on the line before its start;
  // such a range is shown on its start line so that the span never runs backwards.
  const std::uint64_t last = std::max(first, index.line_of(std::min(last_byte, length)));
  return {static_cast<std::int64_t>(std::min(first, kMax)),
          static_cast<std::int64_t>(std::min(last, kMax))};
}

} // namespace kovrix::core::report
