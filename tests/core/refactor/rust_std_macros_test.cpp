/*
 * Runs a long list of Rust macro names through three lookups, and a short list of paths through
 * the standard-crate predicate. In the table, a macro that does not stay is also opaque and has no
 * format argument, whereas an opaque macro may still stay, as `concat` does. The argument kind
 * alone therefore does not settle whether a macro stays, and each row spells out all three
 * answers.
 */
#include "core/refactor/rust_std_macros.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {
namespace {

constexpr auto kFormatted = RustMacroArguments::Formatted;
constexpr auto kValues = RustMacroArguments::Values;
constexpr auto kOpaque = RustMacroArguments::Opaque;
constexpr std::optional<std::size_t> kNoFormat = std::nullopt;

struct StdMacroCase {
  std::string_view name;
  // False is not kept for unknown names alone: `include` and `thread_local` expect it too, with
  // the same answers as `ok` or the empty name.
  bool stays;
  RustMacroArguments arguments;
  // Zero means the first argument and is not the same as none: `println` has 0, `vec` has no
  // format at all. A `Values` macro may have either.
  std::optional<std::size_t> format_argument;
};

// Every answer the extract, the scope facts and the merge rely on, macro by macro; names the
// standard library does not define (or spells otherwise) get none of them.
constexpr StdMacroCase kStdMacroCases[] = {
    {"format", true, kFormatted, 0},
    {"format_args", true, kFormatted, 0},
    {"print", true, kFormatted, 0},
    {"println", true, kFormatted, 0},
    {"eprint", true, kFormatted, 0},
    {"eprintln", true, kFormatted, 0},
    {"write", true, kFormatted, 1},
    {"writeln", true, kFormatted, 1},
    {"panic", true, kFormatted, 0},
    {"unreachable", true, kFormatted, 0},
    {"todo", true, kFormatted, 0},
    {"unimplemented", true, kValues, 0},
    {"assert", true, kValues, 1},
    {"debug_assert", true, kValues, 1},
    {"assert_eq", true, kValues, 2},
    {"assert_ne", true, kValues, 2},
    {"debug_assert_eq", true, kValues, 2},
    {"debug_assert_ne", true, kValues, 2},
    {"vec", true, kValues, kNoFormat},
    {"matches", true, kValues, kNoFormat},
    {"dbg", true, kValues, kNoFormat},
    {"concat", true, kOpaque, kNoFormat},
    {"stringify", true, kOpaque, kNoFormat},
    {"line", true, kOpaque, kNoFormat},
    {"column", true, kOpaque, kNoFormat},
    {"file", true, kOpaque, kNoFormat},
    {"module_path", true, kOpaque, kNoFormat},
    {"cfg", true, kOpaque, kNoFormat},
    {"env", true, kOpaque, kNoFormat},
    {"option_env", true, kOpaque, kNoFormat},
    {"include_str", true, kOpaque, kNoFormat},
    {"include_bytes", true, kOpaque, kNoFormat},
    {"compile_error", true, kOpaque, kNoFormat},
    {"const_format_args", true, kOpaque, kNoFormat},
    {"format_args_nl", true, kOpaque, kNoFormat},
    {"try", false, kOpaque, kNoFormat},
    {"include", false, kOpaque, kNoFormat},
    {"thread_local", false, kOpaque, kNoFormat},
    {"ok", false, kOpaque, kNoFormat},
    {"", false, kOpaque, kNoFormat},
    {"Println", false, kOpaque, kNoFormat},
    {"println!", false, kOpaque, kNoFormat},
    {"std::println", false, kOpaque, kNoFormat},
};

TEST(RustStdMacrosTest, EachMacroAnswersAsTheRefactoringsRelyOn) {
  for (const StdMacroCase& c : kStdMacroCases) {
    // A failed `EXPECT_EQ` lets the loop go on, so one run can report several rows, and the trace
    // ties each failure to its macro.
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(rust_std_macro_stays(c.name), c.stays);
    EXPECT_EQ(rust_std_macro_arguments(c.name), c.arguments);
    EXPECT_EQ(rust_std_macro_format_argument(c.name), c.format_argument);
  }
}

TEST(RustStdMacrosTest, OnlyTheStandardCratesPathsAreStandard) {
  // The empty path passes, but a bare `::` is refused below: the leading `::` needs a crate name
  // after it.
  for (const std::string_view path : {"", "std", "core", "alloc", "::std", "::core", "::alloc"})
    EXPECT_TRUE(is_rust_std_path(path)) << path;
  for (const std::string_view path :
       {"crate", "self", "super", "log", "Std", "std::fmt", "::std::fmt", "core2", " std", "::"})
    EXPECT_FALSE(is_rust_std_path(path)) << path;
}

} // namespace
} // namespace kovrix::core::refactor
