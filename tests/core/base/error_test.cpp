/*
 * Pins the exact text that message() returns for errors built by the named constructors of
 * CoreError. One table pairs a ready-made error with its full expected string and one loop
 * compares them, so a change of wording, punctuation or argument order fails a row. The rows cover
 * errors that carry a language, a path, a nested reason or an OS error code.
 */
#include "core/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kovrix::core {
namespace {

TEST(CoreErrorTest, DisplayTexts) {
  struct Case {
    CoreError error;
    std::string expected;
  };
  // In the last row the literals are split after \xFF and \xBD because a hex escape takes every
  // hex digit that follows it, and "b" is one.
  const Case cases[] = {
      {CoreError::grammar_load("python",
                               "Incompatible language version 16. Expected minimum 13, maximum 15"),
       "failed to load tree-sitter grammar for python: Incompatible language version 16. "
       "Expected minimum 13, maximum 15"},
      {CoreError::parse_failed("go"), "tree-sitter failed to produce a parse tree for go"},
      {CoreError::io("src/a.py", std::error_code(EACCES, std::system_category())),
       "failed to read src/a.py: Permission denied (os error 13)"},
      {CoreError::config_parse(".kovrix.toml", "TOML parse error"),
       "failed to parse exclusion config .kovrix.toml: TOML parse error"},
      {CoreError::config_threshold("k.toml", "must be finite"),
       "invalid threshold in k.toml: must be finite"},
      {CoreError::config_pattern("k.toml", "src/{a", "error parsing glob 'src/{a': x"),
       "invalid glob pattern src/{a in k.toml: error parsing glob 'src/{a': x"},
      {CoreError::report_deserialize("r.json", "EOF while parsing at line 1 column 0"),
       "failed to deserialise report r.json: EOF while parsing at line 1 column 0"},
      {CoreError::embedding("provider down"), "embedding pass failed: provider down"},
      {CoreError::unsupported_extension("Makefile"),
       "no language parser matches extension for Makefile"},
      {CoreError::ast_too_deep("rust", 500),
       "rust source nests deeper than the 500-level AST depth limit"},
      // Invalid UTF-8 in a path is shown with one replacement character per bad sequence.
      {CoreError::unsupported_extension(std::string("a\xFF"
                                                    "b")),
       "no language parser matches extension for a\xEF\xBF\xBD"
       "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A mismatch here does not end the loop, so the remaining rows still run.
    EXPECT_EQ(c.error.message(), c.expected);
  }
}

} // namespace
} // namespace kovrix::core
