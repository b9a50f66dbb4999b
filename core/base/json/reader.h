// A strict JSON pull reader with serde-style typing and messages: records in object or array
// form, duplicate and missing fields, typed numbers, and "{message} at line L column C" errors.
// It builds no document tree; the caller reads each value straight into its own record.
#pragma once

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core::json {

struct ReadError {
  std::string message; // "missing field `hits`", "trailing characters", ...
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  /// "{message} at line {line} column {column}".
  [[nodiscard]] std::string text() const;
};

/// What the record reader needs to know of one record type. Fields are given in declaration
/// order, which is also the element order of the array form.
struct RecordShape {
  std::string_view
      name; // "Report": expected texts "struct Report", "struct Report with 11 elements"
  std::span<const std::string_view> fields;
  /// Bit i set: field i keeps its default when its key is missing, or when an array form ends
  /// before it.
  std::uint64_t defaulted = 0;
  /// Bit i set: field i may be missing from the object form only (an optional field); the
  /// array form still needs its element.
  std::uint64_t optional_key = 0;
};

/// Reads one JSON text. Every read_* call returns false once an error is recorded, and the
/// first error is kept; nothing is thrown. Containers nest at most 128 deep; values skipped
/// under unknown keys are walked without recursion.
class Reader {
public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] const ReadError& error() const { return error_; }

  /// Integers within [0, max]; `expected` names the type in messages ("u32", "usize").
  bool read_unsigned(std::uint64_t& out, std::string_view expected,
                     std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
  bool read_signed(std::int64_t& out, std::string_view expected);
  /// Any JSON number. With `null_as_nan`, `null` reads as NaN (the writer's form of a
  /// non-finite number), so a written report always reads back.
  bool read_float(double& out, std::string_view expected, bool null_as_nan);
  bool read_bool(bool& out); // "a boolean"
  bool read_string(std::string& out, std::string_view expected);
  /// Consumes a `null` and sets `present` false, or leaves any other value for the caller.
  bool read_option(bool& present);
  /// A unit enum variant: a string, or a one-key object whose value is null. `variants` are the
  /// accepted names; `index` is set to the match.
  bool read_unit_variant(std::span<const std::string_view> variants, std::size_t& index);

  /// An array of elements; `element()` reads one element and returns false on failure.
  template <typename F>
  bool read_seq(F&& element);
  /// A record in object or array form; `field(i)` reads the value of field i.
  template <typename F>
  bool read_record(const RecordShape& shape, F&& field);

  /// Only whitespace may follow the value: else "trailing characters".
  bool finish();

  /// Records `message` at the current position and returns false.
  bool fail(std::string message);

private:
  enum class Form : std::uint8_t { Object, Array, Failed };
  enum class Next : std::uint8_t { Item, End, Failed };

  int peek_ws(); // next non-whitespace byte without consuming it, or -1 at the end
  int peek() const;
  bool fail_peek(std::string message);
  bool fail_at(std::size_t index, std::string message);

  bool enter();
  void leave() { ++depth_left_; }
  Form begin_record(std::string_view name);
  // Steps over the separator before the next entry of a list (`close` is ']') or an object
  // ('}'): End at the closing bracket, Failed (reported) at the end of the input or a missing
  // comma, otherwise Item with the entry's first byte in `c`.
  Next next_entry(bool& first, char close, int& c);
  Next next_element(bool& first);
  bool end_seq();
  Next next_key(bool& first, std::string& key);
  bool colon();
  bool end_object();
  bool missing_fields(const RecordShape& shape, std::uint64_t seen);
  bool skip_value();
  bool invalid_type_at_peek(std::string_view expected);
  bool parse_ident(std::string_view rest);
  bool parse_string(std::string& out, bool validate_utf8);

  struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
  };
  bool parse_number(Number& out);
  static std::string describe(const Number& number);
  // Parses the number at the next byte; anything else fails as an invalid type.
  bool number_at_peek(Number& number, std::string_view expected);
  // "<what>: <number>, expected <expected>"; returns false.
  bool fail_number(std::string_view what, const Number& number, std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_left_ = 128;
  bool failed_ = false;
  ReadError error_;
};

template <typename F>
bool Reader::read_seq(F&& element) {
  const int c = peek_ws();
  if (c != '[') {
    if (c < 0)
      return fail_peek("EOF while parsing a value");
    return invalid_type_at_peek("a sequence");
  }
  if (!enter())
    return false;
  ++pos_;
  bool first = true;
  for (;;) {
    const Next next = next_element(first);
    if (next == Next::Failed)
      return false;
    if (next == Next::End)
      break;
    if (!element())
      return false;
  }
  leave();
  return end_seq();
}

template <typename F>
bool Reader::read_record(const RecordShape& shape, F&& field) {
  const Form form = begin_record(shape.name);
  if (form == Form::Failed)
    return false;
  if (form == Form::Array) {
    bool first = true;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      const Next next = next_element(first);
      if (next == Next::Failed)
        return false;
      if (next == Next::End) {
        if (shape.defaulted >> i & 1)
          continue;
        return fail("invalid length " + std::to_string(i) + ", expected struct " +
                    std::string(shape.name) + " with " + std::to_string(shape.fields.size()) +
                    (shape.fields.size() == 1 ? " element" : " elements"));
      }
      if (!field(i))
        return false;
    }
    leave();
    return end_seq();
  }
  std::uint64_t seen = 0;
  bool first = true;
  std::string key;
  for (;;) {
    const Next next = next_key(first, key);
    if (next == Next::Failed)
      return false;
    if (next == Next::End)
      break;
    std::size_t index = shape.fields.size();
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
      if (shape.fields[i] == key) {
        index = i;
        break;
      }
    if (index < shape.fields.size() && (seen >> index & 1))
      return fail("duplicate field `" + key + "`");
    if (!colon())
      return false;
    if (index == shape.fields.size()) {
      if (!skip_value())
        return false;
      continue;
    }
    seen |= std::uint64_t{1} << index;
    if (!field(index))
      return false;
  }
  if (!missing_fields(shape, seen))
    return false;
  leave();
  return end_object();
}

} // namespace kovrix::core::json
