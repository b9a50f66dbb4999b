/*
 * Pulls typed values out of one JSON text, with the caller's expected shape driving the calls
 * instead of a tree being built. A single cursor moves forward through the text; readers skip
 * white space, look at one byte, then consume a value or record an error. The first error is kept
 * with its position, and false or Failed travels up to the caller. A record is read with
 * begin_record, then next_key, colon and a value per field (next_element and a value in array
 * form), then end_object or end_seq. finish comes last and refuses leftovers.
 */
#include "core/base/json/reader.h"

#include "core/base/text.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace kovrix::core::json {

std::string ReadError::text() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Takes an int so that the -1 peek() gives at the end of the text can be passed in; it matches
// neither this test nor is_digit.
bool is_ws(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Expects a code point up to U+10FFFF that is no surrogate, which parse_string ensures before
// calling. U+20AC takes the three-byte branch: E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

} // namespace

// The cast through unsigned char keeps byte 0xFF (255) apart from the end of the text (-1).
int Reader::peek() const {
  return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

// Leaves pos_ on the byte it returns, so a fail_peek straight after it points at that byte.
int Reader::peek_ws() {
  while (pos_ < text_.size() && is_ws(static_cast<unsigned char>(text_[pos_])))
    ++pos_;
  return peek();
}

bool Reader::fail_at(std::size_t index, std::string message) {
  if (failed_)
    return false;
  failed_ = true;
  // fail_peek at the end of the text passes one past it; clamping makes the column that of the
  // last byte.
  index = std::min(index, text_.size());
  const std::string_view before = text_.substr(0, index);
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  error_.message = std::move(message);
  error_.line =
      1 + static_cast<std::uint64_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  error_.column = index - line_start;
  return false;
}

// For errors noticed after consuming: the column is that of the last byte read.
bool Reader::fail(std::string message) {
  return fail_at(pos_, std::move(message));
}

// For errors about the byte at pos_, not yet consumed: the extra 1 makes the column include it.
bool Reader::fail_peek(std::string message) {
  return fail_at(pos_ + 1, std::move(message));
}

// Takes one nesting level before the bracket is consumed, so the error points at the bracket. The
// decrement comes first: a budget of 3 admits two nested levels and refuses the third.
bool Reader::enter() {
  if (--depth_left_ == 0)
    return fail_peek("recursion limit exceeded");
  return true;
}

// Does not look past the word: for "nullx" it succeeds, and the "x" is left for whichever call
// comes next.
bool Reader::parse_ident(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size())
      return fail("EOF while parsing a value");
    if (text_[pos_] != expected)
      return fail_peek("expected ident");
    ++pos_;
  }
  return true;
}

// Needs pos_ on the opening quote and leaves it after the closing one. `out` is cleared first and
// holds partial text on failure. skip_value passes false for `validate_utf8`, so text that is
// thrown away may hold malformed bytes.
bool Reader::parse_string(std::string& out, bool validate_utf8) {
  out.clear();
  ++pos_; // the opening quote
  for (;;) {
    if (pos_ >= text_.size())
      return fail("EOF while parsing a string");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c < 0x20)
      return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    if (c != '\\') {
      out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size())
      return fail("EOF while parsing a string");
    // The escape letter is consumed here, which is why the default case uses fail and not
    // fail_peek: pos_ is already past the bad letter.
    const char esc = text_[pos_++];
    switch (esc) {
    case '"':
    case '\\':
    case '/':
      out += esc;
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    case 'u': {
      // Reads exactly four hex digits and stops on the first bad one, leaving pos_ there for the
      // error column.
      auto hex4 = [&](char32_t& value) {
        value = 0;
        for (int k = 0; k < 4; ++k) {
          if (pos_ >= text_.size())
            return fail("EOF while parsing a string");
          const char h = text_[pos_];
          int digit = 0;
          if (h >= '0' && h <= '9')
            digit = h - '0';
          else if (h >= 'a' && h <= 'f')
            digit = h - 'a' + 10;
          else if (h >= 'A' && h <= 'F')
            digit = h - 'A' + 10;
          else
            return fail_peek("invalid escape");
          value = value * 16 + static_cast<char32_t>(digit);
          ++pos_;
        }
        return true;
      };
      char32_t cp = 0;
      if (!hex4(cp))
        return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF)
        return fail("lone trailing surrogate in hex escape");
      // A high surrogate must be followed at once by an escaped low one, since UTF-8 cannot carry
      // half a pair.
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (text_.substr(pos_, 2) != "\\u")
          return fail("unexpected end of hex escape");
        pos_ += 2;
        char32_t low = 0;
        if (!hex4(low))
          return false;
        if (low < 0xDC00 || low > 0xDFFF)
          return fail("lone leading surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      append_utf8(out, cp);
      break;
    }
    default:
      return fail("invalid escape");
    }
  }
  // Checked once over the decoded string, so the error is placed after the closing quote and not
  // at the bad byte.
  if (validate_utf8 && !text::is_valid_utf8(out))
    return fail("invalid unicode code point");
  return true;
}

// Scans the lexeme by the JSON grammar first and converts it afterwards, because from_chars alone
// would accept forms such as "01" or "1.". Signed is produced for nonzero negatives alone; zero
// and positive integers that fit 64 bits are Unsigned, and the rest are Float.
bool Reader::parse_number(Number& out) {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  // Requires at least one digit; shared by the integer part, the fraction and the exponent.
  auto digits = [&]() {
    if (pos_ >= text_.size())
      return fail("EOF while parsing a value");
    if (!is_digit(peek()))
      return fail_peek("invalid number");
    while (is_digit(peek()))
      ++pos_;
    return true;
  };
  // A leading zero must stand alone: "0" and "0.5" pass, "01" fails.
  if (peek() == '0') {
    ++pos_;
    if (is_digit(peek()))
      return fail_peek("invalid number");
  } else if (!digits()) {
    return false;
  }
  bool is_float = false;
  if (peek() == '.') {
    ++pos_;
    is_float = true;
    if (!digits())
      return false;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    is_float = true;
    if (peek() == '+' || peek() == '-')
      ++pos_;
    if (!digits())
      return false;
  }
  const std::string_view lexeme = text_.substr(start, pos_ - start);
  if (!is_float) {
    const std::string_view magnitude = lexeme.substr(negative ? 1 : 0);
    std::uint64_t value = 0;
    const auto res = std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value);
    // An integer too large for 64 bits falls through to the float conversion: 18446744073709551616
    // becomes a Float.
    if (res.ec == std::errc{}) {
      if (!negative) {
        out = {Number::Kind::Unsigned, value, 0, 0.0};
        return true;
      }
      // "-0" is the float -0.0, and an integer below the i64 range becomes a float.
      if (value != 0 && value <= std::uint64_t{1} << 63) {
        // Negating in unsigned arithmetic avoids signed overflow: for 2^63 the wrapped result is
        // 2^63 again, which converts to the smallest int64.
        out = {Number::Kind::Signed, 0, static_cast<std::int64_t>(0 - value), 0.0};
        return true;
      }
    }
  }
  double value = 0.0;
  const auto res = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow alike; only overflow is an error.
    const std::string copy(lexeme);
    // strtod needs a terminated string, hence the copy. Its result serves to tell "1e400"
    // (infinite, refused) from "1e-400" (accepted as zero).
    const double approx = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(approx))
      return fail("number out of range");
    // from_chars leaves `value` untouched when out of range, so the sign of the zero has to be set
    // by hand.
    value = negative ? -0.0 : 0.0;
  }
  out = {Number::Kind::Float, 0, 0, value};
  return true;
}

std::string Reader::describe(const Number& number) {
  switch (number.kind) {
  case Number::Kind::Unsigned:
    return "integer `" + std::to_string(number.u) + "`";
  case Number::Kind::Signed:
    return "integer `" + std::to_string(number.i) + "`";
  case Number::Kind::Float: {
    // A whole float gets ".0" when its text has no point, so that a message about 5.0 cannot be
    // mistaken for one about the integer 5.
    std::string shown = text::display_f64(number.f);
    if (std::isfinite(number.f) && shown.find('.') == std::string::npos)
      shown += ".0";
    return "floating point `" + shown + "`";
  }
  }
  return {};
}

// Returns false on each path. A scalar is parsed in full to name it in the message, so a malformed
// one reports its own syntax error instead, and the position falls after the value. For an array
// or object nothing is consumed and the position is just before the bracket.
bool Reader::invalid_type_at_peek(std::string_view expected) {
  const int c = peek_ws();
  std::string found;
  if (c == 'n') {
    if (!parse_ident("null"))
      return false;
    found = "null";
  } else if (c == 't' || c == 'f') {
    if (!parse_ident(c == 't' ? "true" : "false"))
      return false;
    found = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == '-' || is_digit(c)) {
    Number number{};
    if (!parse_number(number))
      return false;
    found = describe(number);
  } else if (c == '"') {
    std::string value;
    if (!parse_string(value, true))
      return false;
    found = "string " + text::debug_quote(value);
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else if (c < 0) {
    return fail_peek("EOF while parsing a value");
  } else {
    return fail_peek("expected value");
  }
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}

// Guarantees parse_number starts on "-" or a digit; anything else is reported as a type mismatch.
bool Reader::number_at_peek(Number& number, std::string_view expected) {
  const int c = peek_ws();
  if (c != '-' && !is_digit(c))
    return invalid_type_at_peek(expected);
  return parse_number(number);
}

bool Reader::fail_number(std::string_view what, const Number& number, std::string_view expected) {
  return fail(std::string(what) + ": " + describe(number) + ", expected " + std::string(expected));
}

// `out` is written on success alone. With max 255, 300 is an invalid value, and so is -1; 1.0 is
// an invalid type although it is whole, and so is -0, which parses as a float.
bool Reader::read_unsigned(std::uint64_t& out, std::string_view expected, std::uint64_t max) {
  Number number{};
  if (!number_at_peek(number, expected))
    return false;
  switch (number.kind) {
  case Number::Kind::Unsigned:
    if (number.u > max)
      return fail_number("invalid value", number, expected);
    out = number.u;
    return true;
  case Number::Kind::Signed:
    return fail_number("invalid value", number, expected);
  case Number::Kind::Float:
    break;
  }
  return fail_number("invalid type", number, expected);
}

// The two ends of the range fail differently: 9223372036854775808 still fits Unsigned and is an
// invalid value, while -9223372036854775809 has already become a Float and is an invalid type.
bool Reader::read_signed(std::int64_t& out, std::string_view expected) {
  Number number{};
  if (!number_at_peek(number, expected))
    return false;
  switch (number.kind) {
  case Number::Kind::Unsigned:
    if (number.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return fail_number("invalid value", number, expected);
    out = static_cast<std::int64_t>(number.u);
    return true;
  case Number::Kind::Signed:
    out = number.i;
    return true;
  case Number::Kind::Float:
    break;
  }
  return fail_number("invalid type", number, expected);
}

// Integers are accepted and rounded to the nearest double: 9007199254740993 reads as
// 9007199254740992. Without `null_as_nan`, null is a type mismatch.
bool Reader::read_float(double& out, std::string_view expected, bool null_as_nan) {
  const int c = peek_ws();
  if (c == 'n' && null_as_nan) {
    if (!parse_ident("null"))
      return false;
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  Number number{};
  if (!number_at_peek(number, expected))
    return false;
  switch (number.kind) {
  case Number::Kind::Unsigned:
    out = static_cast<double>(number.u);
    break;
  case Number::Kind::Signed:
    out = static_cast<double>(number.i);
    break;
  case Number::Kind::Float:
    out = number.f;
    break;
  }
  return true;
}

bool Reader::read_bool(bool& out) {
  const int c = peek_ws();
  if (c == 't' || c == 'f') {
    // Set from the first letter, before the word is checked, so `out` means something only when
    // true is returned.
    out = c == 't';
    return parse_ident(out ? "true" : "false");
  }
  return invalid_type_at_peek("a boolean");
}

bool Reader::read_string(std::string& out, std::string_view expected) {
  if (peek_ws() == '"')
    return parse_string(out, true);
  return invalid_type_at_peek(expected);
}

// Consumes null, but leaves any other value in place for the caller to read next. At the end of
// the text it reports `present`, and the following read gives the error.
bool Reader::read_option(bool& present) {
  if (peek_ws() == 'n') {
    present = false;
    return parse_ident("null");
  }
  present = true;
  return !failed_;
}

// Accepts a variant as "name" or as {"name": null}, with exactly one entry in the object. `index`
// is the first position in `variants` holding that name.
bool Reader::read_unit_variant(std::span<const std::string_view> variants, std::size_t& index) {
  auto match = [&](const std::string& name) {
    for (std::size_t i = 0; i < variants.size(); ++i)
      if (variants[i] == name) {
        index = i;
        return true;
      }
    std::string expected;
    if (variants.empty()) {
      expected = "there are no variants";
    } else if (variants.size() == 1) {
      expected = "expected `" + std::string(variants[0]) + "`";
    } else if (variants.size() == 2) {
      expected =
          "expected `" + std::string(variants[0]) + "` or `" + std::string(variants[1]) + "`";
    } else {
      expected = "expected one of ";
      for (std::size_t i = 0; i < variants.size(); ++i)
        expected += (i == 0 ? "`" : ", `") + std::string(variants[i]) + "`";
    }
    return fail("unknown variant `" + name + "`, " + expected);
  };
  const int c = peek_ws();
  std::string name;
  if (c == '"')
    return parse_string(name, true) && match(name);
  if (c < 0)
    return fail_peek("EOF while parsing a value");
  if (c != '{')
    return fail_peek("expected value");
  if (!enter())
    return false;
  ++pos_;
  const int k = peek_ws();
  if (k == '"') {
    if (!parse_string(name, true))
      return false;
  } else if (k < 0) {
    return fail_peek("EOF while parsing a value");
  } else {
    return invalid_type_at_peek("variant identifier");
  }
  if (!match(name) || !colon())
    return false;
  const int v = peek_ws();
  if (v == 'n') {
    if (!parse_ident("null"))
      return false;
  } else if (v < 0) {
    return fail_peek("EOF while parsing a value");
  } else {
    return invalid_type_at_peek("unit");
  }
  // Gives back the level taken by enter() once the null is read; without it, each variant in
  // object form would use up nesting budget for good.
  leave();
  const int end = peek_ws();
  if (end == '}') {
    ++pos_;
    return true;
  }
  if (end < 0)
    return fail_peek("EOF while parsing an object");
  return fail_peek("expected value");
}

// Takes a nesting level and consumes the opening bracket. The form tells the caller whether to
// continue with next_key or next_element. end_object and end_seq do not give the level back
// themselves.
Reader::Form Reader::begin_record(std::string_view name) {
  const int c = peek_ws();
  if (c == '{' || c == '[') {
    if (!enter())
      return Form::Failed;
    ++pos_;
    return c == '{' ? Form::Object : Form::Array;
  }
  if (c < 0)
    fail_peek("EOF while parsing a value");
  else
    invalid_type_at_peek("struct " + std::string(name));
  return Form::Failed;
}

// Shared step of both containers. `first` must start true. For [1,2] the calls see "1", then
// consume the comma and see "2", then see "]" and return End with the bracket unread, for end_seq
// or end_object to consume. After a comma, `c` may be the closing bracket or -1; the callers turn
// those into errors.
Reader::Next Reader::next_entry(bool& first, char close, int& c) {
  const bool list = close == ']';
  c = peek_ws();
  if (c == close)
    return Next::End;
  if (c < 0) {
    fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
    return Next::Failed;
  }
  if (c == ',' && !first) {
    ++pos_;
    // A comma before the first item is not consumed here: it comes back as an Item, and the key
    // check or value reader refuses it.
    c = peek_ws();
  } else if (first) {
    first = false;
  } else {
    fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
    return Next::Failed;
  }
  return Next::Item;
}

Reader::Next Reader::next_element(bool& first) {
  int c = 0;
  if (const Next next = next_entry(first, ']', c); next != Next::Item)
    return next;
  if (c == ']') {
    fail_peek("trailing comma");
    return Next::Failed;
  }
  if (c < 0) {
    fail_peek("EOF while parsing a value");
    return Next::Failed;
  }
  return Next::Item;
}

// Also ends an array whose caller stops after a fixed number of elements: with two read from
// [1,2,3], the comma leads to "trailing characters", while [1,2,] gives "trailing comma".
bool Reader::end_seq() {
  const int c = peek_ws();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    if (peek_ws() == ']')
      return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c < 0)
    return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

// On Item, pos_ is after the key; the caller must call colon() before reading the value.
Reader::Next Reader::next_key(bool& first, std::string& key) {
  int c = 0;
  if (const Next next = next_entry(first, '}', c); next != Next::Item)
    return next;
  if (c == '"')
    return parse_string(key, true) ? Next::Item : Next::Failed;
  if (c == '}')
    fail_peek("trailing comma");
  else if (c < 0)
    fail_peek("EOF while parsing a value");
  else
    fail_peek("key must be a string");
  return Next::Failed;
}

bool Reader::colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  if (c < 0)
    return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool Reader::end_object() {
  const int c = peek_ws();
  if (c == '}') {
    ++pos_;
    return true;
  }
  if (c == ',')
    return fail_peek("trailing comma");
  if (c < 0)
    return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

// Bit i of each mask stands for fields[i], so a shape can have at most 64 fields. With fields a,
// b, c, seen 0b001 and c optional (0b100), the error names b. Only the first missing field is
// reported.
bool Reader::missing_fields(const RecordShape& shape, std::uint64_t seen) {
  const std::uint64_t may_miss = shape.defaulted | shape.optional_key;
  for (std::size_t i = 0; i < shape.fields.size(); ++i)
    if (!(seen >> i & 1) && !(may_miss >> i & 1))
      return fail("missing field `" + std::string(shape.fields[i]) + "`");
  return true;
}

// Checks syntax while discarding. For {"a":[1,2]}, "{" is pushed and its key and colon read, "["
// is pushed, 1 and the comma lead to 2, then "]" and "}" pop and the empty stack ends the call. It
// does not use enter(), so skipped nesting does not count against the depth limit.
bool Reader::skip_value() {
  // An explicit stack of open brackets, so that a deeply nested value under an unknown key
  // cannot exhaust the native stack.
  std::vector<char> open;
  std::string scratch;
  for (;;) {
    // One value.
    const int c = peek_ws();
    if (c < 0)
      return fail_peek("EOF while parsing a value");
    if (c == '"') {
      if (!parse_string(scratch, false))
        return false;
    } else if (c == '-' || is_digit(c)) {
      Number number{};
      if (!parse_number(number))
        return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      if (!parse_ident(c == 't' ? "true" : c == 'f' ? "false" : "null"))
        return false;
    } else if (c == '[') {
      ++pos_;
      // An empty array or object is a complete value, so it is not pushed and goes straight to the
      // closing loop.
      if (peek_ws() == ']') {
        ++pos_;
      } else {
        open.push_back('[');
        continue;
      }
    } else if (c == '{') {
      ++pos_;
      const int k = peek_ws();
      if (k == '}') {
        ++pos_;
      } else {
        if (k != '"')
          return k < 0 ? fail_peek("EOF while parsing an object")
                       : fail_peek("key must be a string");
        if (!parse_string(scratch, false) || !colon())
          return false;
        // The key and colon are consumed before looping, so the next turn starts on the member's
        // value.
        open.push_back('{');
        continue;
      }
    } else {
      return fail_peek("expected value");
    }
    // Close what the value completed, up to the next value to read.
    bool next_value = false;
    // One value can complete several containers, as the 1 in [[1]] does, so this repeats until a
    // comma promises another value or no bracket is open.
    while (!open.empty() && !next_value) {
      const int d = peek_ws();
      if (open.back() == '[') {
        if (d == ',') {
          ++pos_;
          if (peek_ws() == ']')
            return fail_peek("trailing comma");
          next_value = true;
        } else if (d == ']') {
          ++pos_;
          open.pop_back();
        } else {
          return d < 0 ? fail_peek("EOF while parsing a list") : fail_peek("expected `,` or `]`");
        }
      } else {
        if (d == ',') {
          ++pos_;
          const int k = peek_ws();
          if (k == '}')
            return fail_peek("trailing comma");
          if (k != '"')
            return k < 0 ? fail_peek("EOF while parsing a value")
                         : fail_peek("key must be a string");
          if (!parse_string(scratch, false) || !colon())
            return false;
          next_value = true;
        } else if (d == '}') {
          ++pos_;
          open.pop_back();
        } else {
          return d < 0 ? fail_peek("EOF while parsing an object")
                       : fail_peek("expected `,` or `}`");
        }
      }
    }
    if (open.empty())
      return true;
  }
}

// Must be called after the top-level value is read; trailing white space is allowed, and an
// earlier error still yields false.
bool Reader::finish() {
  if (failed_)
    return false;
  if (peek_ws() >= 0)
    return fail_peek("trailing characters");
  return true;
}

} // namespace kovrix::core::json
