/*
 * Checks a JSON reader that is called once for each expected value: strings, bounded unsigned
 * integers and nested arrays. A read returns false on failure, and error().text() then gives the
 * reason with its line and column. finish() has to follow the last value, since it is what reports
 * trailing characters. The tables compare whole messages, so both wording and position are fixed.
 */
#include "core/base/json/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kovrix::core::json {
namespace {

// Reads `text` as one string value and returns the error text, or "ok:<value>" on success.
std::string read_one_string(std::string_view text) {
  Reader reader(text);
  std::string value;
  // finish() runs only after a successful read, so the error returned belongs to the step that
  // failed first.
  if (!reader.read_string(value, "a string") || !reader.finish())
    return reader.error().text();
  return "ok:" + value;
}

TEST(JsonReaderTest, StringErrorsNameTheFaultAndItsPosition) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"plain", R"("abc")", "ok:abc"},
      {"pair", R"("\ud83d\ude00")", "ok:\xF0\x9F\x98\x80"},
      {"unknown escape", R"("a\qb")", "invalid escape at line 1 column 4"},
      {"bad hex digit", R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"escape cut short", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"lone trailing surrogate", R"("\udc00")",
       "lone trailing surrogate in hex escape at line 1 column 7"},
      {"leading surrogate alone", R"("\ud800x")",
       "unexpected end of hex escape at line 1 column 7"},
      {"leading surrogate then non-surrogate", R"("\ud800\u0041")",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"raw newline", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"raw tab", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"unterminated", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"invalid UTF-8", "\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
      {"trailing characters", R"("a" x)", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_one_string(c.text), c.expected) << c.name;
}

TEST(JsonReaderTest, NumberErrorsAndRanges) {
  struct Case {
    std::string_view name;
    std::string_view text;
    // The largest accepted value, inclusive. It is separate from the type name in the messages,
    // which is why rows with the 64-bit maximum still say u32.
    std::uint64_t max;
    std::string_view expected;
  };
  // 18446744073709551616 is 2^64, one more than a 64-bit integer holds, so it is read as a double
  // and shown with its shortest digits. 1e400 is beyond the range of a double and is refused as a
  // number before its type matters.
  const Case cases[] = {
      {"in range", "4294967295", 4294967295u, "ok:4294967295"},
      {"above max", "4294967296", 4294967295u,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"negative", "-1", 4294967295u,
       "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"float for integer", "1.5", 4294967295u,
       "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"beyond u64 becomes a float", "18446744073709551616", UINT64_MAX,
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 20"},
      {"overflowing exponent", "1e400", UINT64_MAX, "number out of range at line 1 column 5"},
      {"leading zero", "01", UINT64_MAX, "invalid number at line 1 column 2"},
      {"bare minus", "-", UINT64_MAX, "EOF while parsing a value at line 1 column 1"},
      {"missing fraction digits", "1.", UINT64_MAX, "EOF while parsing a value at line 1 column 2"},
      {"string for integer", R"("7")", UINT64_MAX,
       "invalid type: string \"7\", expected u32 at line 1 column 3"},
  };
  for (const auto& c : cases) {
    Reader reader(c.text);
    std::uint64_t value = 0;
    std::string got;
    if (reader.read_unsigned(value, "u32", c.max) && reader.finish())
      got = "ok:" + std::to_string(value);
    else
      got = reader.error().text();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Nested arrays read through the typed path, one level per call; the innermost level is an
// empty array.
bool read_nested(Reader& reader) {
  // The callback runs once for each element, so an empty array makes no further call and ends the
  // recursion.
  return reader.read_seq([&] { return read_nested(reader); });
}

TEST(JsonReaderTest, TypedNestingStopsAtTheDepthLimit) {
  // 127 and 128 lie on either side of the limit; 5000 shows that far deeper input stops at the
  // same place.
  for (const std::size_t depth :
       {std::size_t{127}, std::size_t{128}, std::size_t{129}, std::size_t{5000}}) {
    const std::string text = std::string(depth, '[') + std::string(depth, ']');
    Reader reader(text);
    const bool ok = read_nested(reader) && reader.finish();
    if (depth <= 127) {
      EXPECT_TRUE(ok) << depth << ": " << reader.error().text();
    } else {
      ASSERT_FALSE(ok) << depth;
      // The column is that of the 128th opening bracket, so the error does not depend on how much
      // deeper the text goes.
      EXPECT_EQ(reader.error().text(), "recursion limit exceeded at line 1 column 128") << depth;
    }
  }
}

} // namespace
} // namespace kovrix::core::json
