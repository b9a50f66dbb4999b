// Line-feed positions of one text: line and column of a byte offset in logarithmic time.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kovrix::core {

/// Line-feed positions of one text, for line and column lookups in logarithmic time.
class LineIndex {
public:
  explicit LineIndex(std::string_view text);

  /// Number of '\n' bytes before byte `offset` (offsets past the end count them all).
  [[nodiscard]] std::uint64_t newlines_before(std::uint64_t offset) const;
  /// 1 + the number of '\n' bytes before `offset`.
  [[nodiscard]] std::uint64_t line_of(std::uint64_t offset) const {
    return 1 + newlines_before(offset);
  }
  /// 1 + the bytes between the last '\n' before `offset` and `offset`; `offset` + 1 on the
  /// first line.
  [[nodiscard]] std::uint64_t column_of(std::uint64_t offset) const;
  [[nodiscard]] std::uint64_t size() const { return size_; }

private:
  std::vector<std::uint64_t> newlines_;
  std::uint64_t size_ = 0;
};

} // namespace kovrix::core
