/*
 * Checks the two conversions between a byte offset in UTF-8 text and a zero-based line and
 * character, with characters counted in UTF-16 units. Tables pin each direction on its own, and
 * out-of-range input is clamped to the text or the line instead of being rejected. A last test
 * chains both directions over every offset of a mixed text.
 */
#include "core/refactor/positions.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace kovrix::core::refactor {
namespace {

constexpr std::uint64_t kHugeOffset = std::numeric_limits<std::uint64_t>::max();

TEST(PositionsTest, ByteOffsetToPosition) {
  struct Case {
    const char* name;
    std::string_view source;
    std::uint64_t offset;
    Position expected;
  };
  // Units differ from bytes: in the astral text, offset 5 lies after four bytes that count two and
  // an x that counts one, hence character 3. A carriage return counts too, and only the line feed
  // starts a new line.
  const Case cases[] = {
      {"second line", "abc\ndef", 5, {1, 1}},
      {"offset zero", "abc\ndef", 0, {0, 0}},
      {"right after a line feed", "ab\n", 3, {1, 0}},
      {"at the end", "ab\ncd", 5, {1, 2}},
      {"past the end", "ab\ncd", 6, {1, 2}},
      {"far past the end", "ab\ncd", kHugeOffset, {1, 2}},
      {"empty text", "", 0, {0, 0}},
      {"empty text, offset past it", "", 7, {0, 0}},
      {"carriage return is a character", "ab\r\ncd", 3, {0, 3}},
      {"after CRLF", "ab\r\ncd", 4, {1, 0}},
      {"two-byte character counts one", "\xC3\xA9\nx", 2, {0, 1}},
      {"line after a two-byte character", "\xC3\xA9\nx", 4, {1, 1}},
      {"astral character counts two", "\xF0\x9F\x98\x80x", 4, {0, 2}},
      {"after an astral character", "\xF0\x9F\x98\x80x", 5, {0, 3}},
      // Inside a character: the start of that character, never the end of the text.
      {"inside a two-byte character", "\xC3\xA9\nx", 1, {0, 0}},
      {"inside the last character", "a\xC3\xA9", 2, {0, 1}},
      {"inside a three-byte character", "\xE2\x82\xAC!", 2, {0, 0}},
      {"inside an astral character, first", "\xF0\x9F\x98\x80x", 1, {0, 0}},
      {"inside an astral character, last", "\xF0\x9F\x98\x80x", 3, {0, 0}},
      {"inside a character on a later line", "a\n\xE2\x82\xAC", 4, {1, 0}},
      {"stray continuation bytes stop at 0", "\x80\x80", 1, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(byte_offset_to_position(c.source, c.offset), c.expected);
  }
}

TEST(PositionsTest, PositionToByteOffset) {
  struct Case {
    const char* name;
    std::string_view source;
    std::uint32_t line;
    std::uint32_t character;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"second line", "abc\ndef", 1, 1, 5},
      {"origin", "abc\ndef", 0, 0, 0},
      {"after an astral character", "\xF0\x9F\x98\x80x", 0, 2, 4},
      {"inside a surrogate pair steps over the character", "\xF0\x9F\x98\x80x", 0, 1, 4},
      {"stops at the line feed, after CR", "ab\r\ncd", 0, 10, 3},
      {"character past the line end", "ab\ncd", 0, 99, 2},
      {"character past the last line's end", "ab\ncd", 1, 99, 5},
      {"line past the last", "ab\ncd", 5, 0, 5},
      {"line after a final line feed", "ab\n", 1, 0, 3},
      {"empty text", "", 0, 0, 0},
      {"empty text, any position", "", 3, 7, 0},
      {"two-byte character", "\xC3\xA9x", 0, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(position_to_byte_offset(c.source, c.line, c.character), c.expected);
  }
}

// Every character boundary survives the round trip; every offset inside a character comes back
// as that character's start.
TEST(PositionsTest, RoundTripReturnsTheCharacterStart) {
  // a, é (2 bytes), LF, € (3 bytes), CR, LF, U+1F600 (4 bytes), b, LF
  const std::string_view source = "a\xC3\xA9\n\xE2\x82\xAC\r\n\xF0\x9F\x98\x80"
                                  "b\n";
  // The last entry, 15, is the size of the text, so the end position is checked as well.
  const std::uint64_t starts[] = {0, 1, 3, 4, 7, 8, 9, 13, 14, 15};
  std::uint64_t start = 0;
  for (std::uint64_t offset = 0; offset <= source.size(); ++offset) {
    SCOPED_TRACE(offset);
    for (const std::uint64_t s : starts)
      if (s <= offset)
        start = s;
    const Position p = byte_offset_to_position(source, offset);
    EXPECT_EQ(position_to_byte_offset(source, p.line, p.character), start);
  }
}

} // namespace
} // namespace kovrix::core::refactor
