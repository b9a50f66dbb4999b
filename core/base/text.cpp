/*
 * Classifies, decodes, escapes, trims, splits and pads UTF-8 text, and converts doubles to and
 * from decimal text. The Unicode-aware code rests on one scanner, `sequence_length`, whose sign
 * tells well-formed from ill-formed; `decode_at` adds the code point, and quoting, trimming and
 * splitting advance by the absolute value of that result. Float display runs from
 * `shortest_digits` into a layout step, after non-finite values and zeros have been dealt with
 * separately. The functions keep no state between calls, and those that return string views point
 * into the caller's bytes, which must outlive the result.
 */
#include "core/base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace kovrix::core::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at `i`, or the length of the
// maximal ill-formed prefix negated (at least -1), following the Unicode table
// of well-formed byte sequences.
int sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80)
    return 1;
  int need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII. `lo` and `hi`
  // bound the second byte alone; later bytes use the plain 80..BF range.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    // E0 followed by 80..9F would encode a value below U+0800, which has a shorter form.
    lo = 0xA0;
  } else if (b0 >= 0xE1 && b0 <= 0xEC) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    // ED followed by A0..BF would encode the surrogates U+D800..U+DFFF.
    hi = 0x9F;
  } else if (b0 >= 0xEE && b0 <= 0xEF) {
    need = 2;
  } else if (b0 == 0xF0) {
    need = 3;
    // F0 followed by 80..8F would encode a value below U+10000, again overlong.
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    // Keeps the result at or below U+10FFFF.
    hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5..FF can start nothing, so it forms an ill-formed run
    // of one byte.
    return -1;
  }
  // On failure `k` bytes were acceptable and the byte at `k` is not counted, so the caller
  // examines it again as a possible start. E2 82 41 fails at k = 2 and gives -2, which leaves the
  // 41 to be read as "A". The result is never 0, so loops that step by its absolute value always
  // advance.
  for (int k = 1; k <= need; ++k) {
    const std::size_t at = i + static_cast<std::size_t>(k);
    if (at >= s.size())
      return -k;
    const auto b = static_cast<unsigned char>(s[at]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h)
      return -k;
  }
  return need + 1;
}

} // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // An estimate, not a bound: a single bad byte grows into the three bytes of the replacement
  // character.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_length(bytes, i);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const int n = sequence_length(bytes, i);
    if (n < 0)
      return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string io_error_text(int errno_value) {
  char buf[256];
  // The GNU strerror_r returns the message pointer, which may or may not be
  // `buf`.
  const char* msg = strerror_r(errno_value, buf, sizeof buf);
  // The message may live in the local `buf`, so it is copied into the string before returning.
  return std::string(msg) + " (os error " + std::to_string(errno_value) + ")";
}

std::string io_error_text(std::error_code ec) {
  // Values in these two categories are errno numbers here. A code from another category has its
  // own numbering, so its own message is used and no OS error number is added.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error_text(ec.value());
  return ec.message();
}

namespace {

// Decodes the character at `i`: returns its byte length and sets `cp`, or the negated length of
// the ill-formed run (as `sequence_length`).
int decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  // On an ill-formed run `cp` is left untouched, so callers must test the result before they use
  // it.
  const int n = sequence_length(s, i);
  if (n <= 0)
    return n;
  // Going through unsigned char stops bytes from 0x80 up from being sign-extended where char is
  // signed.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (n) {
  case 1:
    cp = b(0);
    break;
  case 2:
    // Keeps the payload bits of each byte: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
    cp = (char32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F);
    break;
  case 3:
    cp = (char32_t{b(0)} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
    break;
  default:
    cp = (char32_t{b(0)} & 0x07) << 18 | (char32_t{b(1)} & 0x3F) << 12 |
         (char32_t{b(2)} & 0x3F) << 6 | (b(3) & 0x3F);
    break;
  }
  return n;
}

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

// The ranges must be in ascending order and must not overlap, because `needs_escape` does a binary
// search and looks at a single candidate.
constexpr CodeRange kEscaped[] = {
#include "core/base/text_unicode.inc"
};

bool needs_escape(char32_t c) {
  if (c >= 0x20 && c < 0x7F)
    return false;
  const auto* end = std::end(kEscaped);
  // Finds the first range that starts after `c`; the one before it is the only range that can
  // contain `c`. When the search stops at the beginning, no range starts early enough and there is
  // no previous element to look at.
  const auto* it = std::upper_bound(std::begin(kEscaped), end, c,
                                    [](char32_t v, const CodeRange& r) { return v < r.lo; });
  return it != std::begin(kEscaped) && c <= std::prev(it)->hi;
}

void append_hex(std::string& out, char32_t c) {
  // A 32-bit value takes at most eight hex digits. `to_chars` writes no terminator, hence the
  // append up to `res.ptr`.
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  out.append(buf, res.ptr);
  out += '}';
}

// Appends one decoded character in quoted form.
void append_escaped(std::string& out, char32_t c, std::string_view raw) {
  // The short escapes come before `needs_escape`, which would let the backslash and the double
  // quote through as printable ASCII.
  switch (c) {
  case '\\':
    out += "\\\\";
    return;
  case '"':
    out += "\\\"";
    return;
  case '\0':
    out += "\\0";
    return;
  case '\t':
    out += "\\t";
    return;
  case '\r':
    out += "\\r";
    return;
  case '\n':
    out += "\\n";
    return;
  }
  if (needs_escape(c))
    append_hex(out, c);
  else
    out.append(raw);
}

std::string quote(std::string_view s, bool bytes_as_hex) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const int n = decode_at(s, i, c);
    if (n > 0) {
      append_escaped(out, c, s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
      continue;
    }
    const auto bad = static_cast<std::size_t>(-n);
    // A bad run of two bytes, E2 82, becomes `\xE2\x82` in the byte form, which keeps the values
    // readable, but a single U+FFFD in the other form.
    if (bytes_as_hex) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      for (std::size_t k = 0; k < bad; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    } else {
      out.append(kReplacement);
    }
    i += bad;
  }
  out += '"';
  return out;
}

// The shortest round-trip digits of a finite value: sign, digit string without leading zeros
// (at least "0") and the decimal exponent of the first digit.
struct Shortest {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

Shortest shortest_digits(double v) {
  char buf[64];
  // Expects a finite value, since the parsing below relies on an exponent being present. 1500 is
  // written as "1.5e+03" and ends up as digits "15" with exponent 3.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
  Shortest out;
  if (!t.empty() && t[0] == '-') {
    out.negative = true;
    t.remove_prefix(1);
  }
  const auto e = t.find('e');
  for (char c : t.substr(0, e))
    if (c != '.')
      out.digits += c;
  std::string_view exp = t.substr(e + 1);
  // `from_chars` does not accept a leading plus sign, though it does accept a minus.
  if (!exp.empty() && exp[0] == '+')
    exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), out.exponent);
  return out;
}

// Plain decimal layout of shortest digits; `point_zero` adds ".0" to integral values.
std::string plain_layout(const Shortest& s, bool point_zero) {
  std::string out = s.negative ? "-" : "";
  const int len = static_cast<int>(s.digits.size());
  const int point = s.exponent + 1; // digits before the decimal point
  // Below 1, zeros fill the gap after the point: digits "25" with exponent -3 give point = -2, so
  // "0." + "00" + "25" = "0.0025".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += s.digits;
  } else if (point >= len) {
    // The digits end at or before the point: "15" with exponent 3 gives point = 4, so two zeros
    // follow and the text is "1500".
    out += s.digits;
    out.append(static_cast<std::size_t>(point - len), '0');
    if (point_zero)
      out += ".0";
  } else {
    // The point falls inside the digits: "125" with exponent 1 splits after two digits into
    // "12.5".
    out.append(s.digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(s.digits, static_cast<std::size_t>(point));
  }
  return out;
}

const char* non_finite(double v) {
  // Any value that is not NaN is taken to be an infinity, so callers test `isfinite` first. The
  // sign of a NaN is not shown.
  if (std::isnan(v))
    return "NaN";
  return v > 0 ? "inf" : "-inf";
}

// Stricter than `strtod`, which would also take leading blanks, hex floats and trailing text. The
// sign is removed by `parse_f64` beforehand, so a second one, as in "+-1", is rejected here.
bool float_grammar_ok(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
      ++i;
    return i - start;
  };
  const std::size_t whole = digits();
  std::size_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    frac = digits();
  }
  if (whole == 0 && frac == 0)
    return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      ++i;
    // An exponent mark needs digits after it: "1e" and "1e+" both fail.
    if (digits() == 0)
      return false;
  }
  return i == s.size();
}

// Folds `a` alone, so `b` must already be lower-case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != b[i])
      return false;
  }
  return true;
}

} // namespace

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++n;
  return n;
}

// Cuts where character n + 1 starts, so the continuation bytes of the last kept character stay
// with it: the first two characters of "aéb" are its first three bytes.
std::string_view take_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n)
        return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

bool is_char_boundary(std::string_view s, std::size_t i) {
  if (i == 0 || i == s.size())
    return true;
  if (i > s.size())
    return false;
  return (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

bool holds_word(std::string_view text, std::string_view word) {
  // `find` matches an empty word at every position, so it is refused up front.
  if (word.empty())
    return false;
  for (std::size_t at = text.find(word); at != std::string_view::npos;
       at = text.find(word, at + 1)) {
    // A match with a word character beside it is skipped and the search resumes one byte further
    // on, so overlapping matches are tried too. For "foo" in "foobar foo", the match at 0 fails on
    // the "b" and the one at 7 succeeds.
    const std::size_t end = at + word.size();
    if ((at == 0 || !is_word_char(text[at - 1])) &&
        (end == text.size() || !is_word_char(text[end])))
      return true;
  }
  return false;
}

bool is_whitespace(char32_t c) {
  switch (c) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const int n = decode_at(s, i, c);
    // An ill-formed run counts as text, so trimming stops there.
    if (n <= 0 || !is_whitespace(c))
      break;
    i += static_cast<std::size_t>(n);
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  // Scans forward, as decoding needs the start of each sequence, and remembers the end of the last
  // piece that is not white space. For "a b  " it moves to 1, then 3; all-blank input leaves it at
  // 0 and gives an empty view.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const int n = decode_at(s, i, c);
    const std::size_t len = static_cast<std::size_t>(n > 0 ? n : -n);
    i += len;
    if (n <= 0 || !is_whitespace(c))
      end = i;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) {
  return trim_end(trim_start(s));
}

std::string collapse_whitespace(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Starting as if a space had just been written drops leading blanks.
  bool after_space = true;
  for (const char c : bytes) {
    if (!is_ascii_whitespace(c)) {
      out.push_back(c);
      after_space = false;
    } else if (!after_space) {
      out.push_back(' ');
      after_space = true;
    }
  }
  // Runs have already shrunk to one space, so removing a single character is enough.
  if (!out.empty() && out.back() == ' ')
    out.pop_back();
  return out;
}

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no word is open. Ill-formed bytes open or continue a word like any other text.
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    char32_t c = 0;
    const int n = decode_at(s, i, c);
    const bool ws = n > 0 && is_whitespace(c);
    if (ws && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<std::size_t>(n > 0 ? n : -n);
  }
  if (start != std::string_view::npos)
    out.push_back(s.substr(start));
  return out;
}

std::size_t find_whitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t c = 0;
    const int n = decode_at(s, i, c);
    if (n > 0 && is_whitespace(c))
      return i;
    i += static_cast<std::size_t>(n > 0 ? n : -n);
  }
  return std::string_view::npos;
}

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    const auto nl = s.find('\n');
    // Text without a final newline is kept as it is, including a trailing "\r", which is dropped
    // only when "\n" follows it.
    if (nl == std::string_view::npos) {
      out.push_back(s);
      break;
    }
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    out.push_back(line);
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::string pad_end(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = char_count(s);
  // Text already at or over the width is returned uncut; the test also keeps the unsigned
  // subtraction from wrapping.
  if (n < width)
    out.append(width - n, ' ');
  return out;
}

std::string pad_start(std::string_view s, std::size_t width) {
  const std::size_t n = char_count(s);
  std::string out(n < width ? width - n : 0, ' ');
  out.append(s);
  return out;
}

std::string debug_quote(std::string_view s) {
  return quote(s, /*bytes_as_hex=*/false);
}

std::string debug_quote_path(std::string_view bytes) {
  return quote(bytes, /*bytes_as_hex=*/true);
}

std::string escape_controls(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto unicode_escape = [](std::string& out, unsigned value) {
    out += "\\u{";
    if (value >= 0x10)
      out += kHex[value >> 4];
    out += kHex[value & 0xF];
    out += '}';
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // After a C2 lead the second byte equals the code point: C2 85 is U+0085. Both bytes are
      // consumed.
      unicode_escape(out, static_cast<unsigned char>(s[i + 1]));
      ++i;
      continue;
    }
    // Bytes from 0x80 up pass through unchanged, which keeps other multi-byte characters whole.
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
    case '\0':
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    default:
      unicode_escape(out, c);
      break;
    }
  }
  return out;
}

std::string display_f64(double v) {
  if (!std::isfinite(v))
    return non_finite(v);
  // Negative zero also compares equal to 0, so the sign has to come from `signbit`.
  if (v == 0)
    return std::signbit(v) ? "-0" : "0";
  return plain_layout(shortest_digits(v), /*point_zero=*/false);
}

std::string debug_f64(double v) {
  if (!std::isfinite(v))
    return non_finite(v);
  if (v == 0)
    return std::signbit(v) ? "-0.0" : "0.0";
  const Shortest s = shortest_digits(v);
  const double mag = std::fabs(v);
  // Exponent form puts the point after the first digit, and omits it when that is the only one:
  // "15" with exponent 16 gives "1.5e16", while "1" gives "1e16".
  if (mag >= 1e16 || mag < 1e-4) {
    std::string out = s.negative ? "-" : "";
    out += s.digits[0];
    if (s.digits.size() > 1) {
      out += '.';
      out.append(s.digits, 1);
    }
    out += 'e';
    out += std::to_string(s.exponent);
    return out;
  }
  return plain_layout(s, /*point_zero=*/true);
}

std::string fixed_f64(double v, int precision) {
  if (!std::isfinite(v))
    return non_finite(v);
  // Exact decimal expansion: a double needs at most 309 integral digits plus the decimals.
  std::string buf(static_cast<std::size_t>(400 + std::max(precision, 0)), '\0');
  // A negative precision is treated as 0.
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed,
                                 std::max(precision, 0));
  buf.resize(static_cast<std::size_t>(res.ptr - buf.data()));
  return buf;
}

std::expected<double, std::string> parse_f64(std::string_view s) {
  if (s.empty())
    return std::unexpected(std::string("cannot parse float from empty string"));
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  double value = 0;
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (iequals(body, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (float_grammar_ok(body)) {
    // The grammar is checked above, so strtod only converts (correctly rounded, overflow to
    // infinity, underflow to zero). Its locale is the program's, which never changes LC_NUMERIC.
    const std::string copy(body);
    // `strtod` needs a terminated string, which a view does not promise.
    value = std::strtod(copy.c_str(), nullptr);
  } else {
    return std::unexpected(std::string("invalid float literal"));
  }
  // The sign is applied last, so it also reaches infinity and zero: "-0" gives negative zero.
  return negative ? -value : value;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

} // namespace kovrix::core::text
