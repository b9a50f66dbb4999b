// The one JSON text writer of the tool: exact number and string forms, a compact and a pretty
// layout, keys in the order the caller writes them. It does not decide key order or validate UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::json {

enum class Layout : std::uint8_t {
  Compact, // no whitespace at all
  Pretty,  // two-space indent, ": ", one member per line, no final line break
};

/// Appends a double: shortest round-trip digits; plain decimal for 1e-5 <= |v| < 1e16 with
/// integral values keeping ".0" ("30.0", "0.00001"), otherwise exponent form ("1e16", "1.5e-7");
/// "-0.0" for negative zero; "null" for NaN and both infinities.
void append_number(std::string& out, double value);

/// Appends a quoted JSON string: `"` and `\` escaped, \b \t \n \f \r, other C0 characters as
/// \u00xx (lower-case hex); DEL, `/` and all other bytes raw. Bytes are not checked for UTF-8.
void append_string(std::string& out, std::string_view text);

/// Streams one JSON value into a caller's buffer. The caller pairs begin/end calls and writes
/// `key` before every object member; misuse is a programming error, not checked at run time.
class Writer {
public:
  Writer(std::string& out, Layout layout) : out_(out), layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(std::uint32_t value) { number(static_cast<std::uint64_t>(value)); }
  void number(double value);
  void boolean(bool value);
  void null();

private:
  struct Level {
    bool empty = true;
  };

  void before_value();
  // Starts an array element or an object member of the innermost level: the separator after an
  // earlier entry and, in the pretty layout, a new indented line.
  void next_entry();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  std::string& out_;
  Layout layout_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

} // namespace kovrix::core::json
