/*
 * Records the ascending positions of line feeds in one pass, then answers each lookup by binary
 * search.
 */
#include "core/base/line_index.h"

#include <algorithm>

namespace kovrix::core {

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
  // In "ab\ncd", offset 4 follows the line feed at 2, so the column is 2.
  return offset - newlines_[count - 1];
}

} // namespace kovrix::core
