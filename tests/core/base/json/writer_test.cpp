/*
 * Checks the JSON output side: number forms, string escapes and the layout of nested values.
 * append_number and append_string extend a string owned by the caller, and Writer does the same
 * through begin, key, value and end calls. Both layout tests run one shared call sequence, so
 * their results differ only in whitespace.
 */
#include "core/base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kovrix::core::json {
namespace {

TEST(JsonWriterTest, NumbersUseShortestDigitsAndSwitchToExponentAtTheEdges) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain decimals run from 0.00001 up to just below 1e16; 9999999999999998.0 is the last double
  // before that edge. Whole values keep ".0", and NaN and the infinities become null because JSON
  // has no number for them.
  const Case cases[] = {
      {30.0, "30.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {-2.5e-300, "-2.5e-300"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {-1.0, "-1.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_number(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWriterTest, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  append_string(out, std::string("q\"b\\t\tn\nr\rf\fb\bx\x01\x1f/\x7f\xc3\xa9"));
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\nr\\rf\\fb\\bx\\u0001\\u001f/\x7f\xc3\xa9\"");
}

// Inside an object each value follows its key() call, and array elements have none. The caller
// passes no commas or colons; Writer adds them.
void write_sample(Writer& w) {
  w.begin_object();
  w.key("a");
  w.number(std::uint64_t{1});
  w.key("list");
  w.begin_array();
  w.number(std::int64_t{-2});
  w.begin_object();
  w.key("x");
  w.null();
  w.end_object();
  w.end_array();
  w.key("empty");
  w.begin_array();
  w.end_array();
  w.key("b");
  w.boolean(true);
  w.end_object();
}

TEST(JsonWriterTest, CompactLayoutHasNoWhitespace) {
  std::string out;
  Writer w(out, Layout::Compact);
  write_sample(w);
  EXPECT_EQ(out, R"({"a":1,"list":[-2,{"x":null}],"empty":[],"b":true})");
}

TEST(JsonWriterTest, PrettyLayoutIndentsTwoSpacesPerLevel) {
  std::string out;
  Writer w(out, Layout::Pretty);
  write_sample(w);
  EXPECT_EQ(out, "{\n"
                 "  \"a\": 1,\n"
                 "  \"list\": [\n"
                 "    -2,\n"
                 "    {\n"
                 "      \"x\": null\n"
                 "    }\n"
                 "  ],\n"
                 "  \"empty\": [],\n"
                 "  \"b\": true\n"
                 "}");
}

} // namespace
} // namespace kovrix::core::json
