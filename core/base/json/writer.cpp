/*
 * Turns a sequence of calls into JSON text appended straight to the output string, with no tree in
 * between. A stack holds one level per open container and remembers whether it has had an entry,
 * which decides commas and, in the pretty layout, line breaks. Inside an object each value must
 * follow its key, and each opened container needs its matching close; the caller keeps that order.
 */
#include "core/base/json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace kovrix::core::json {

void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits come from to_chars in scientific form ("-1.5e-07"); the layout
  // is done by hand because neither printf nor to_chars switch notation at these magnitudes.
  char buf[64];
  // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
  // the buffer is large enough.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i)
    if (sci[i] != '.')
      digits += sci[i];
  int exponent = 0;
  {
    std::string_view exp_text = sci.substr(e_pos + 1);
    // from_chars accepts a minus sign but not a plus, and would leave the exponent at 0 for "+16".
    if (!exp_text.empty() && exp_text[0] == '+')
      exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  }
  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1; // digits before the decimal point
  // Plain notation covers magnitudes from 1e-5 up to but not including 1e16: 1e15 has point 16 and
  // gives 1000000000000000.0, 1e16 has point 17 and gives 1e16, and 1.5e-07 has point -6 and gives
  // 1.5e-7.
  if (point > -5 && point <= 16) {
    if (point >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(point - n), '0');
      out += ".0";
    } else if (point > 0) {
      out.append(digits, 0, static_cast<std::size_t>(point));
      out += '.';
      out.append(digits, static_cast<std::size_t>(point));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-point), '0');
      out += digits;
    }
    return;
  }
  out += digits[0];
  if (n > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(exponent);
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes that need no escape are copied in runs; a report is mostly such bytes.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped like
    // control characters.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\')
      continue;
    out.append(text, run, i - run);
    run = i + 1;
    switch (byte) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  out.append(text, run, text.size() - run);
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the separator, so the value goes right after the colon.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty())
    return;
  next_entry();
}

void Writer::next_entry() {
  Level& level = levels_.back();
  if (!level.empty)
    out_ += ',';
  level.empty = false;
  if (layout_ == Layout::Pretty)
    newline_indent();
}

void Writer::open(char bracket) {
  // The comma belongs to the parent level, so it is written before the new level is pushed.
  before_value();
  out_ += bracket;
  levels_.push_back(Level{});
}

void Writer::close(char bracket) {
  const bool empty = levels_.back().empty;
  // Popped before indenting so that the bracket lines up with the parent's entries; an empty
  // container stays on one line as [] or {}.
  levels_.pop_back();
  if (layout_ == Layout::Pretty && !empty)
    newline_indent();
  out_ += bracket;
}

void Writer::begin_object() {
  open('{');
}
void Writer::end_object() {
  close('}');
}
void Writer::begin_array() {
  open('[');
}
void Writer::end_array() {
  close(']');
}

void Writer::key(std::string_view name) {
  next_entry();
  append_string(out_, name);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::string(std::string_view text) {
  before_value();
  append_string(out_, text);
}

void Writer::number(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::number(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void Writer::number(double value) {
  before_value();
  append_number(out_, value);
}

void Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  before_value();
  out_ += "null";
}

} // namespace kovrix::core::json
