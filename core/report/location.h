// Where an occurrence is, as a report shows it: its path relative to the analysed root and the
// 1-based lines and columns of byte offsets, counted by line-feed bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::report {

/// `path` without the root's leading components (compared component by component); the whole
/// path when the root is not a prefix of it.
[[nodiscard]] std::filesystem::path root_relative(const std::filesystem::path& path,
                                                  const std::filesystem::path& root);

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

/// Line indexes of the files of one build, made on first use from the file's source text.
/// Safe for concurrent use; an index, once made, stays where it is until the object goes.
class LineIndexes {
public:
  explicit LineIndexes(const std::map<std::uint32_t, std::string>& sources) : sources_(sources) {}

  /// The index of the file's text, or null when the file has no source text.
  [[nodiscard]] const LineIndex* find(std::uint32_t file_id);

private:
  const std::map<std::uint32_t, std::string>& sources_;
  std::mutex mutex_;
  std::map<std::uint32_t, LineIndex> indexes_;
};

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
