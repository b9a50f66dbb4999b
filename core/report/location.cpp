#include "core/report/location.h"

#include "core/paths.h"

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

LineIndex::LineIndex(std::string_view text) : size_(text.size()) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n')
      newlines_.push_back(i);
}

std::uint64_t LineIndex::newlines_before(std::uint64_t offset) const {
  return static_cast<std::uint64_t>(std::lower_bound(newlines_.begin(), newlines_.end(), offset) -
                                    newlines_.begin());
}

std::uint64_t LineIndex::column_of(std::uint64_t offset) const {
  const auto count = newlines_before(offset);
  if (count == 0)
    return offset + 1;
  return offset - newlines_[count - 1];
}

const LineIndex* LineIndexes::find(std::uint32_t file_id) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto known = indexes_.find(file_id); known != indexes_.end())
      return &known->second;
  }
  const auto source = sources_.find(file_id);
  if (source == sources_.end())
    return nullptr;
  // Made without the lock; when another thread made the same index meanwhile, its copy is kept
  // and this one dropped (both list the same line feeds).
  LineIndex index(source->second);
  const std::lock_guard lock(mutex_);
  return &indexes_.try_emplace(file_id, std::move(index)).first->second;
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
