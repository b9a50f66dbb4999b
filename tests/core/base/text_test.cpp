/*
 * Checks the text helpers: printing and parsing numbers, measuring and cutting UTF-8, trimming and
 * splitting, quoting and escaping, and arithmetic that stops at a type's limits. The tests share
 * no changing state and call the helpers directly, often from a table of inputs and exact results.
 * Many literals spell out bytes in hex, so that broken sequences and invisible characters can be
 * given exactly.
 */
#include "core/base/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kovrix::core::text {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct FloatCase {
  const char* name;
  double value;
  std::string expected;
};

TEST(TextTest, DisplayF64WritesShortestDigitsWithoutExponent) {
  // The digits are the fewest that read back as the same double. 0.1 + 0.2 is not the double
  // nearest to 0.3, so it needs 17 of them, while 1e23 prints as a round number although the
  // stored value is slightly smaller.
  const std::vector<FloatCase> cases = {
      {"integral", 150.0, "150"},
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"fraction", 100.5, "100.5"},
      {"negative", -1.0, "-1"},
      {"below one", 0.95, "0.95"},
      {"rounding noise kept", 0.1 + 0.2, "0.30000000000000004"},
      {"1e23 shortest, not exact", 1e23, "100000000000000000000000"},
      {"tiny", 1e-7, "0.0000001"},
      {"nan", kNaN, "NaN"},
      {"inf", kInf, "inf"},
      {"-inf", -kInf, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_f64(c.value), c.expected);
  }
  EXPECT_EQ(display_f64(1e300), "1" + std::string(300, '0'));
}

TEST(TextTest, DebugF64KeepsPointZeroAndSwitchesToExponent) {
  // Plain notation covers 0.0001 up to just below 1e16. Doubles near 1e16 are 2 apart, so
  // 9999999999999998 is the last one before the switch, and 9.9e-5 lies just past the lower end.
  const std::vector<FloatCase> cases = {
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"integral", 150.0, "150.0"},
      {"negative integral", -1.0, "-1.0"},
      {"fraction", 0.5, "0.5"},
      {"1e16 is exponent", 1e16, "1e16"},
      {"1.5e16", 1.5e16, "1.5e16"},
      {"just below 1e16 stays plain", 9999999999999998.0, "9999999999999998.0"},
      {"small exponent", 9.9e-5, "9.9e-5"},
      {"1e-7", 1e-7, "1e-7"},
      {"0.0001 stays plain", 0.0001, "0.0001"},
      {"nan", kNaN, "NaN"},
      {"-inf", -kInf, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_f64(c.value), c.expected);
  }
}

TEST(TextTest, FixedF64RoundsExactValueHalfToEven) {
  struct Case {
    const char* name;
    double value;
    int precision;
    std::string expected;
  };
  // Rounding looks at the exact binary value, and only a true tie goes to the even digit. 0.8125
  // is stored exactly and lies midway between 0.812 and 0.813, so it gives 0.812; 1.5 and 2.5 both
  // give 2. For 1e23 the stored value appears in full.
  const std::vector<Case> cases = {
      {"exact tie down", 0.8125, 3, "0.812"},
      {"half to even zero", 0.5, 0, "0"},
      {"half to even two", 1.5, 0, "2"},
      {"two and a half", 2.5, 0, "2"},
      {"not a tie in binary", 0.125000001, 2, "0.13"},
      {"negative zero keeps sign", -0.0, 2, "-0.00"},
      {"plain", 3.14159, 2, "3.14"},
      {"big value exact", 1e23, 0, "99999999999999991611392"},
      {"nan", kNaN, 2, "NaN"},
      {"inf", kInf, 1, "inf"},
      {"-inf", -kInf, 3, "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fixed_f64(c.value, c.precision), c.expected);
  }
}

TEST(TextTest, PaddingCountsCharactersNotBytes) {
  // The letter takes two bytes but counts as one character, so five spaces follow it to reach a
  // width of 6.
  EXPECT_EQ(pad_end("\xC3\xA9", 6), "\xC3\xA9     ");
  EXPECT_EQ(pad_start(fixed_f64(3.14159, 2), 10), "      3.14");
  // Text already wider than the field is returned whole, never cut.
  EXPECT_EQ(pad_end("toolong", 3), "toolong");
  EXPECT_EQ(pad_start("", 2), "  ");
}

TEST(TextTest, CharCountingAndCutting) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z"; // a é 😀 z
  EXPECT_EQ(char_count(s), 4u);
  EXPECT_EQ(take_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(take_chars(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(take_chars(s, 10), s);
  // The characters start at bytes 0, 1, 3 and 7 of 8. Byte 2 is inside the second one, while the
  // end of the string counts as a boundary.
  EXPECT_TRUE(is_char_boundary(s, 1));
  EXPECT_FALSE(is_char_boundary(s, 2));
  EXPECT_TRUE(is_char_boundary(s, s.size()));
}

TEST(TextTest, DebugQuoteEscapesLikeTheQuotedForm) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain", "off", R"("off")"},
      {"named escapes", std::string("a\\b\"c\0d\te\rf\ng", 13), R"("a\\b\"c\0d\te\rf\ng")"},
      {"single quote raw", "it's", R"("it's")"},
      {"esc and del", "\x1b\x7f", R"("\u{1b}\u{7f}")"},
      {"c1 next line", "\xC2\x85", R"("\u{85}")"},
      {"no-break space", "\xC2\xA0", R"("\u{a0}")"},
      {"soft hyphen", "\xC2\xAD", R"("\u{ad}")"},
      {"zero width space", "\xE2\x80\x8B", R"("\u{200b}")"},
      {"bom", "\xEF\xBB\xBF", R"("\u{feff}")"},
      {"combining accent", "e\xCC\x81", R"("e\u{301}")"},
      {"printable non-ascii raw", "\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80",
       "\"\xC3\xA9\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
      {"invalid bytes shown lossily", "a\xFF", "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(debug_quote(c.input), c.expected);
  }
}

TEST(TextTest, DebugQuotePathShowsInvalidBytesAsHex) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one. Unlike debug_quote, the path form keeps the value of a bad byte and does not replace it.
  EXPECT_EQ(debug_quote_path("a\xFF"
                             "b\""),
            R"("a\xFFb\"")");
  // A truncated sequence is one ill-formed run but each of its bytes is shown.
  EXPECT_EQ(debug_quote_path("\xF0\x9F\x98"
                             "A"),
            R"("\xF0\x9F\x98A")");
  EXPECT_EQ(debug_quote_path("src/\xC3\xA9.rs"), "\"src/\xC3\xA9.rs\"");
}

TEST(TextTest, DebugListQuotesEachElement) {
  EXPECT_EQ(debug_list(std::vector<std::string>{"csharp", "rust"}), R"(["csharp", "rust"])");
  EXPECT_EQ(debug_list(std::vector<std::string>{}), "[]");
}

TEST(TextTest, WhitespaceIsUnicodeWhiteSpace) {
  EXPECT_TRUE(is_whitespace(0x0B)); // VT is white space here, unlike the ASCII set
  EXPECT_FALSE(is_ascii_whitespace('\v'));
  EXPECT_TRUE(is_whitespace(0x85));
  EXPECT_TRUE(is_whitespace(0x3000));
  EXPECT_FALSE(is_whitespace(0x200B)); // zero width space is not White_Space
  EXPECT_FALSE(is_whitespace(0xFEFF));

  EXPECT_EQ(trim("\xC2\xA0\t x y \xE3\x80\x80\n"), "x y");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a \xE2\x80\xA8"), "  a");
  EXPECT_EQ(trim("\xE2\x80\x8B"), "\xE2\x80\x8B");
  // An ill-formed byte is not white space, so trimming stops at it and leaves it in place.
  EXPECT_EQ(trim(" \xFF "), "\xFF");
  // U+0085 and U+2003 both separate words; runs of white space and those at the ends produce no
  // empty pieces.
  EXPECT_EQ(split_whitespace("  a\xC2\x85 bb\u2003c  "),
            (std::vector<std::string_view>{"a", "bb", "c"}));
  EXPECT_TRUE(split_whitespace(" \t ").empty());
}

TEST(TextTest, UnicodeTrimLinesAndFindWhitespace) {
  EXPECT_EQ(trim("\u00A0\u3000 x y\u2029\t"), "x y");
  EXPECT_EQ(trim("\u200Bx"), "\u200Bx"); // zero-width space is not White_Space
  EXPECT_EQ(trim(" \u0085 "), "");
  EXPECT_EQ(lines("a\r\nb\n\n"), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(lines("  x\n"), (std::vector<std::string_view>{"  x"}));
  EXPECT_TRUE(lines("").empty());
  // The result is a byte offset, not a character count, and points at the first byte of the white
  // space character.
  EXPECT_EQ(find_whitespace("ab\u2003c d"), 2u);
  EXPECT_EQ(find_whitespace("a\xFF b"), 2u); // an ill-formed byte is passed over
  EXPECT_EQ(find_whitespace("\u200Bx"), std::string_view::npos);
  EXPECT_EQ(find_whitespace(""), std::string_view::npos);
}

TEST(TextTest, LinesSplitLikeStrLines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string_view> expected;
  };
  // A newline ends a line and does not open another, so a lone newline is one empty line and empty
  // input has none. A carriage return is dropped only directly before a newline.
  const std::vector<Case> cases = {
      {"crlf and blank last", "a\r\nb\n\n", {"a", "b", ""}},
      {"indented single line", "  x\n", {"  x"}},
      {"no final newline", "a\nb", {"a", "b"}},
      {"empty", "", {}},
      {"lone newline", "\n", {""}},
      {"bare cr kept at end", "a\r", {"a\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pieces are views into c.input, which lives as long as the table, so they stay valid for
    // the comparison.
    EXPECT_EQ(lines(c.input), c.expected);
  }
}

TEST(TextTest, ParseIntTexts) {
  struct Case {
    const char* input;
    std::string error; // empty when the parse succeeds
    std::uint32_t value = 0;
  };
  // Digits are read from left to right, so "99999999999x" fails for its size before the x is
  // reached. A minus sign counts as an invalid digit for an unsigned type, and a sign with no
  // digits is an error as well.
  const std::vector<Case> cases = {
      {"30", "", 30},
      {"+7", "", 7},
      {"4294967295", "", 4294967295u},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {" 5", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"1_000", "invalid digit found in string"},
      {"1.5", "invalid digit found in string"},
      {"4294967296", "number too large to fit in target type"},
      {"99999999999x", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto r = parse_int<std::uint32_t>(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A signed type accepts the minus sign down to its exact minimum, and one step further has a
  // message of its own.
  EXPECT_EQ(parse_int<std::int8_t>("-128").value(), -128);
  EXPECT_EQ(parse_int<std::int8_t>("-129").error(), "number too small to fit in target type");
  EXPECT_EQ(parse_int<std::int8_t>("-").error(), "invalid digit found in string");
}

TEST(TextTest, ParseF64Grammar) {
  struct Case {
    const char* input;
    bool ok;
    double value = 0;
  };
  // The whole text has to match, without surrounding space, hex digits or separators. A number
  // beyond the range is no error: 1e400 becomes infinity. "infinit" fails although it begins with
  // the valid "inf".
  const std::vector<Case> cases = {
      {"5", true, 5},       {"+5", true, 5},
      {"-1.5", true, -1.5}, {".5", true, 0.5},
      {"5.", true, 5},      {"1e3", true, 1000},
      {"1E-2", true, 0.01}, {"1e400", true, kInf},
      {"INF", true, kInf},  {"-Infinity", true, -kInf},
      {".", false},         {"1e", false},
      {" 5", false},        {"5 ", false},
      {"0x10", false},      {"1_0", false},
      {"nan(1)", false},    {"+", false},
      {"e5", false},        {"infinit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto r = parse_f64(c.input);
    if (c.ok) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "invalid float literal");
    }
  }
  // NaN is unequal to itself, so it cannot go through the table's equality check.
  EXPECT_TRUE(std::isnan(parse_f64("NaN").value()));
  EXPECT_EQ(parse_f64("").error(), "cannot parse float from empty string");
}

TEST(TextTest, SaturatingArithmetic) {
  constexpr auto u64max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(sat_add<std::uint64_t>(u64max, 1), u64max);
  EXPECT_EQ(sat_sub<std::uint64_t>(3, 5), 0u);
  // Half the maximum times 3 is about one and a half times the maximum, so the product is clamped.
  EXPECT_EQ(sat_mul<std::uint64_t>(u64max / 2, 3), u64max);
  EXPECT_EQ(sat_add<std::int64_t>(std::numeric_limits<std::int64_t>::min(), -1),
            std::numeric_limits<std::int64_t>::min());
  // The true product is -2^32, below the 32-bit minimum of -2^31; its sign decides which limit is
  // given.
  EXPECT_EQ(sat_mul<std::int32_t>(-65536, 65536), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::uint32_t>(std::uint64_t{1} << 40), 4294967295u);
  EXPECT_EQ(saturating_cast<std::int32_t>(std::int64_t{-1} << 40),
            std::numeric_limits<std::int32_t>::min());

  // Converting an out-of-range double with a plain cast is undefined behaviour, so the limits are
  // applied explicitly. Fractions are cut toward zero, as 7.9 gives 7, and NaN becomes 0.
  EXPECT_EQ(saturating_cast<std::uint32_t>(1e20), 4294967295u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(-3.5), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(kNaN), 0u);
  EXPECT_EQ(saturating_cast<std::uint32_t>(7.9), 7u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(kInf), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-kInf), std::numeric_limits<std::int64_t>::min());
  // 2^63 is about 9.22e18, so 9.3e18 is just too large for the signed type.
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
}

TEST(TextTest, LossyUtf8ReplacesMaximalRuns) {
  // The three bytes are a valid beginning cut short by "A", so together they give one replacement
  // character. The literal is split because "A" would otherwise be read as part of the hex escape.
  EXPECT_EQ(lossy_utf8("\xF0\x9F\x98"
                       "A"),
            "\xEF\xBF\xBD"
            "A");
  // The lead byte ED may not be followed by A0, as that would encode a surrogate. No two of these
  // bytes form a valid beginning, so each is replaced on its own.
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextTest, EscapeControlsLeavesOnlyPrintableText) {
  struct Case {
    std::string in, out;
  };
  // Control characters, including those from U+0080 to U+009F, become visible text, by a short
  // name or by number. Backslashes are left as they are; doubling them would make a second pass
  // change the result of the first.
  const Case cases[] = {
      {"src/a.rs", "src/a.rs"},
      {"a\x1b[31mb", "a\\u{1b}[31mb"},
      {"line\nbreak\r\t", "line\\nbreak\\r\\t"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"\x01\x7f", "\\u{1}\\u{7f}"},
      {"c1\xc2\x9b[2J", "c1\\u{9b}[2J"}, // U+009B, a one-character CSI
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x80\x8b",
       "caf\xc3\xa9 \xc2\xa0 \xe2\x80\x8b"}, // printable and other non-ASCII stay
      {"back\\slash", "back\\slash"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_controls(c.in), c.out);
    EXPECT_EQ(escape_controls(escape_controls(c.in)), c.out) << "escaping twice changes nothing";
  }
}

TEST(TextTest, AsciiLowerFoldsOnlyAsciiLetters) {
  // Bytes of multi-byte characters (here "Ä" and "İ") must pass through untouched, so a path or
  // extension never changes its non-ASCII part.
  EXPECT_EQ(ascii_lower("Main.PY \xC3\x84 \xC4\xB0 [Core] ExcludesFile"),
            "main.py \xC3\x84 \xC4\xB0 [core] excludesfile");
  EXPECT_EQ(ascii_lower(""), "");
  // "Z" is the last letter of the range, and "@" is the character directly before "A", so both
  // ends of the range are tried.
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('@'), '@');
}

} // namespace
} // namespace kovrix::core::text
