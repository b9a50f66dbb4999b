#include "core/refactor/positions.h"

#include "core/base/text.h"

#include <algorithm>
#include <cstddef>

namespace kovrix::core::refactor {

static bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// A four-byte sequence (lead byte 0xF0 and up) encodes a character above U+FFFF, which UTF-16
// writes as a surrogate pair.
static std::uint64_t utf16_units_of_lead(char byte) {
  return static_cast<unsigned char>(byte) >= 0xF0 ? 2 : 1;
}

// Bytes of the character starting at `at`: its lead byte and the continuation bytes after it,
// at most three of them, cut at the end of the text.
static std::size_t char_length(std::string_view source, std::size_t at) {
  std::size_t end = at + 1;
  while (end < source.size() && end - at < 4 && is_continuation(source[end]))
    ++end;
  return end - at;
}

Position byte_offset_to_position(std::string_view source, std::uint64_t offset) {
  std::size_t cut = static_cast<std::size_t>(std::min<std::uint64_t>(offset, source.size()));
  // An offset inside a character moves back to that character's start. Mapping it anywhere past
  // the character (the end of the text, say) would let an edit ending there swallow everything
  // after it. A character has at most three continuation bytes, so the walk stops there even
  // in ill-formed text.
  for (int step = 0; step < 3 && cut > 0 && cut < source.size() && is_continuation(source[cut]);
       ++step)
    --cut;
  const std::string_view prefix = source.substr(0, cut);

  const std::uint64_t lines =
      static_cast<std::uint64_t>(std::count(prefix.begin(), prefix.end(), '\n'));
  const std::size_t last_lf = prefix.rfind('\n');
  const std::string_view line_text =
      last_lf == std::string_view::npos ? prefix : prefix.substr(last_lf + 1);
  std::uint64_t units = 0;
  for (const char byte : line_text)
    if (!is_continuation(byte))
      units = text::sat_add(units, utf16_units_of_lead(byte));
  return Position{text::saturating_cast<std::uint32_t>(lines),
                  text::saturating_cast<std::uint32_t>(units)};
}

std::uint64_t position_to_byte_offset(std::string_view source, std::uint32_t line,
                                      std::uint32_t character) {
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < line; ++i) {
    const std::size_t lf = source.find('\n', at);
    if (lf == std::string_view::npos)
      return source.size();
    at = lf + 1;
  }
  std::uint64_t units = 0;
  while (at < source.size()) {
    if (units >= character || source[at] == '\n')
      return at;
    units = text::sat_add(units, utf16_units_of_lead(source[at]));
    at += char_length(source, at);
  }
  return source.size();
}

} // namespace kovrix::core::refactor
