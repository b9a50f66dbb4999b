// Conversion between byte offsets of a source text and editor positions (zero-based line, and
// character counted in UTF-16 code units). Lines end at a line feed only; a carriage return is an
// ordinary character of the line it ends. Not a general UTF-16 codec: nothing here transcodes.
#pragma once

#include <cstdint>
#include <string_view>

namespace kovrix::core::refactor {

/// A position as editors count it: both fields zero-based; `character` counts UTF-16 code units
/// from the start of the line (a character above U+FFFF counts 2).
struct Position {
  std::uint32_t line = 0;
  std::uint32_t character = 0;

  bool operator==(const Position&) const = default;
};

/// The position of byte `offset` of `source`. An offset past the end gives the position of the
/// end of the text; an offset inside a multi-byte character gives the position of the start of
/// that character, so that a range ending there never reaches further than the character. Line
/// and character saturate at 4294967295. Never fails; ill-formed UTF-8 gives approximate
/// positions but is never read outside the text.
[[nodiscard]] Position byte_offset_to_position(std::string_view source, std::uint64_t offset);

/// The byte offset of position (`line`, `character`) in `source`. A line past the last gives the
/// text length; a character past the end of its line gives the offset of that line's line feed
/// (or the text length on the last line); a character inside a surrogate pair gives the offset
/// after the whole character. Never fails.
[[nodiscard]] std::uint64_t position_to_byte_offset(std::string_view source, std::uint32_t line,
                                                    std::uint32_t character);

} // namespace kovrix::core::refactor
