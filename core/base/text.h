// Text helpers with the exact Unicode behaviour the tool's messages and hashes depend on.
// Byte strings in, UTF-8 out; nothing here allocates more than its result. Also the number
// texts (float display, fixed precision, integer and float parsing) and saturating arithmetic,
// so that every message prints and reads numbers the same way.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace kovrix::core::text {

/// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with one U+FFFD
/// (F0 9F 98 41 gives U+FFFD then "A"; an encoded surrogate ED A0 80 gives three).
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

/// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

/// "No such file or directory (os error 2)": the OS text followed by the error number.
[[nodiscard]] std::string io_error_text(int errno_value);
[[nodiscard]] std::string io_error_text(std::error_code ec);

// ---- Characters -------------------------------------------------------------------------------

/// Number of Unicode scalar values (bytes that do not continue a sequence). For ill-formed input
/// this counts what a lossy decode would roughly show; callers pass valid UTF-8.
[[nodiscard]] std::size_t char_count(std::string_view s);

/// The first `n` characters of `s` (all of it when it has fewer).
[[nodiscard]] std::string_view take_chars(std::string_view s, std::size_t n);

/// True when byte `i` starts a character (or is the end); false inside a multi-byte sequence.
[[nodiscard]] bool is_char_boundary(std::string_view s, std::size_t i);

/// Unicode White_Space (25 code points: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
/// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Not `isspace`.
[[nodiscard]] inline bool is_ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/// A letter, digit or `_`: a character of an identifier in the C family's ASCII spelling.
[[nodiscard]] inline bool is_word_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_';
}

/// Whether `word` stands in `text` as a whole word: with no word character (`is_word_char`)
/// right before or after it.
[[nodiscard]] bool holds_word(std::string_view text, std::string_view word);

[[nodiscard]] bool is_whitespace(char32_t c);

/// 'A'..'Z' to 'a'..'z'; every other byte unchanged, whatever the locale.
[[nodiscard]] constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
[[nodiscard]] std::string ascii_lower(std::string_view s);

/// Space, tab, LF, FF and CR; not VT.
[[nodiscard]] constexpr bool is_ascii_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

/// Strip Unicode white space at both ends / the start / the end. Ill-formed bytes are kept.
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] std::string_view trim_start(std::string_view s);
[[nodiscard]] std::string_view trim_end(std::string_view s);

/// The non-empty runs between Unicode white space.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view s);

/// Drops leading and trailing ASCII whitespace (space, tab, LF, FF, CR; VT and non-ASCII bytes
/// are kept) and turns every inner run into one space. Bytes in, bytes out.
[[nodiscard]] std::string collapse_whitespace(std::string_view bytes);

/// Byte offset of the first Unicode white space character, or npos. Ill-formed bytes are
/// passed over.
[[nodiscard]] std::size_t find_whitespace(std::string_view s);

/// Lines split at "\n", one "\r" before the "\n" dropped, no empty last line after a final
/// "\n": "a\r\nb\n\n" gives ["a", "b", ""]; "" gives [].
[[nodiscard]] std::vector<std::string_view> lines(std::string_view s);

// ---- Padding (widths count characters, not bytes) ---------------------------------------------

/// `s` followed by spaces up to `width` characters (left-aligned, "{:<w}").
[[nodiscard]] std::string pad_end(std::string_view s, std::size_t width);
/// Spaces then `s` up to `width` characters (right-aligned, "{:>w}").
[[nodiscard]] std::string pad_start(std::string_view s, std::size_t width);

// ---- Quoted (debug) form ----------------------------------------------------------------------

/// `"` + text + `"` with `\\`, `\"`, `\0`, `\t`, `\r`, `\n` escaped and every other
/// non-printable or grapheme-extending character as `\u{hex}` (lower-case, no leading zeros);
/// the single quote and printable non-ASCII stay raw. Ill-formed bytes are shown as U+FFFD.
[[nodiscard]] std::string debug_quote(std::string_view s);

/// Like `debug_quote`, but each byte of an ill-formed sequence is shown as `\xHH` (upper-case):
/// the form used for paths, whose bytes need not be UTF-8.
[[nodiscard]] std::string debug_quote_path(std::string_view bytes);

/// `s` (UTF-8, e.g. after `lossy_utf8`) with every control character escaped, so that a name
/// cannot move the terminal's cursor, colour it or start a new line: `\0`, `\t`, `\r`, `\n`,
/// and the other C0 characters, DEL and the C1 characters as `\u{hex}` (ESC → `\u{1b}`), as in
/// the quoted form. Nothing else changes (no quotes are added, a backslash stays as it is).
[[nodiscard]] std::string escape_controls(std::string_view s);

/// `["a", "b"]`, each element in quoted form; `[]` when empty.
template <typename Range>
[[nodiscard]] std::string debug_list(const Range& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first)
      out += ", ";
    first = false;
    out += debug_quote(std::string_view(item));
  }
  out += ']';
  return out;
}

// ---- Float texts ------------------------------------------------------------------------------

/// Shortest round-trip digits, never an exponent, integral values without ".0": "150", "0",
/// "0.30000000000000004", 1e300 as "1" and 300 zeros, 1e-7 as "0.0000001"; "NaN", "inf", "-inf";
/// negative zero "-0".
[[nodiscard]] std::string display_f64(double v);

/// Like `display_f64`, but integral values keep ".0" ("150.0", "-0.0") and magnitudes of at
/// least 1e16 or below 1e-4 (zero excepted) use exponent form: "1e16", "1.5e16", "9.9e-5".
[[nodiscard]] std::string debug_f64(double v);

/// Exactly `precision` decimals of the exact binary value, ties rounded to even: 0.8125 at 3 is
/// "0.812", 0.5 at 0 is "0", 1.5 at 0 is "2"; -0.0 at 2 is "-0.00"; "NaN", "inf", "-inf".
[[nodiscard]] std::string fixed_f64(double v, int precision);

// ---- Number parsing ---------------------------------------------------------------------------

/// Decimal integer with an optional leading "+" (or "-" for signed types); no blanks, prefixes
/// or underscores. Errors: "cannot parse integer from empty string", "invalid digit found in
/// string", "number too large to fit in target type", "number too small to fit in target type".
template <std::integral T>
[[nodiscard]] std::expected<T, std::string> parse_int(std::string_view s) {
  if (s.empty())
    return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || (s[0] == '-' && std::is_signed_v<T>)) {
    negative = s[0] == '-';
    i = 1;
    if (s.size() == 1)
      return std::unexpected(std::string("invalid digit found in string"));
  }
  T value = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c < '0' || c > '9')
      return std::unexpected(std::string("invalid digit found in string"));
    const T digit = static_cast<T>(c - '0');
    // Digits are consumed left to right, so an overflow is reported before a later bad digit.
    if (__builtin_mul_overflow(value, T{10}, &value) ||
        (negative ? __builtin_sub_overflow(value, digit, &value)
                  : __builtin_add_overflow(value, digit, &value)))
      return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                  : "number too large to fit in target type"));
  }
  return value;
}

/// Decimal float: optional sign, digits with an optional fraction (".5" and "5." valid, "." not),
/// optional exponent, or "inf" / "infinity" / "nan" in any case. Out-of-range magnitudes become
/// infinity or zero. Errors: "cannot parse float from empty string", "invalid float literal".
[[nodiscard]] std::expected<double, std::string> parse_f64(std::string_view s);

// ---- Saturating arithmetic --------------------------------------------------------------------

template <std::integral T>
[[nodiscard]] constexpr T sat_add(T a, T b) {
  T r;
  if (!__builtin_add_overflow(a, b, &r))
    return r;
  if constexpr (std::is_signed_v<T>)
    return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  else
    return std::numeric_limits<T>::max();
}

template <std::integral T>
[[nodiscard]] constexpr T sat_sub(T a, T b) {
  T r;
  if (!__builtin_sub_overflow(a, b, &r))
    return r;
  if constexpr (std::is_signed_v<T>)
    return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  else
    return T{0};
}

template <std::integral T>
[[nodiscard]] constexpr T sat_mul(T a, T b) {
  T r;
  if (!__builtin_mul_overflow(a, b, &r))
    return r;
  if constexpr (std::is_signed_v<T>)
    return (a < 0) != (b < 0) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  else
    return std::numeric_limits<T>::max();
}

/// An integer converted to a narrower (or other-signed) integer type, clamped to its range.
template <std::integral To, std::integral From>
[[nodiscard]] constexpr To saturating_cast(From v) {
  if (std::cmp_less(v, std::numeric_limits<To>::min()))
    return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max()))
    return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

/// A float converted to an integer type the saturating way: truncated toward zero, clamped to
/// the type's range, NaN gives 0 (1e20 to u32 gives 4294967295). A plain cast would be undefined.
template <std::integral To>
[[nodiscard]] constexpr To saturating_cast(double v) {
  if (v != v)
    return To{0};
  // The bounds as doubles: max() may round up (2^64 for u64), so compare with >=.
  constexpr double lo = static_cast<double>(std::numeric_limits<To>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<To>::max());
  if (v <= lo)
    return std::numeric_limits<To>::min();
  if (v >= hi)
    return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

} // namespace kovrix::core::text
