/*
 * Checks the lookups that take a bare Rust macro name, and the predicate that decides whether a
 * path leads to a standard crate. One loop puts each table row's name to all three lookups, so a
 * macro's answers are tested together, while the paths are tested on their own, apart from any
 * macro name.
 */
#include "core/refactor/rust/std_macros.h"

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
  bool stays;
  RustMacroArguments arguments;
  // Zero-based position of the format string among the macro's arguments: 1 for `write`, whose
  // destination comes first, and 2 for `assert_eq`, after the two compared values.
  std::optional<std::size_t> format_argument;
};

// One macro of each kind the extract, the scope facts and the merge tell apart; names the
// standard library does not define (or spells otherwise) get none of the answers.
constexpr StdMacroCase kStdMacroCases[] = {
    {"format", true, kFormatted, 0},
    {"println", true, kFormatted, 0},
    {"write", true, kFormatted, 1},
    {"unimplemented", true, kValues, 0},
    {"assert", true, kValues, 1},
    {"assert_eq", true, kValues, 2},
    {"vec", true, kValues, kNoFormat},
    {"concat", true, kOpaque, kNoFormat},
    {"try", false, kOpaque, kNoFormat},
    {"ok", false, kOpaque, kNoFormat},
    {"", false, kOpaque, kNoFormat},
    {"Println", false, kOpaque, kNoFormat},
    {"println!", false, kOpaque, kNoFormat},
    {"std::println", false, kOpaque, kNoFormat},
};

TEST(RustStdMacrosTest, EachMacroAnswersAsTheRefactoringsRelyOn) {
  for (const StdMacroCase& c : kStdMacroCases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(rust_std_macro_stays(c.name), c.stays);
    EXPECT_EQ(rust_std_macro_arguments(c.name), c.arguments);
    EXPECT_EQ(rust_std_macro_format_argument(c.name), c.format_argument);
  }
}

TEST(RustStdMacrosTest, OnlyTheStandardCratesPathsAreStandard) {
  for (const std::string_view path : {"", "std", "core", "alloc", "::std", "::core", "::alloc"})
    EXPECT_TRUE(is_rust_std_path(path)) << path;
  // The whole path has to match: `std::fmt` fails although it starts with `std`, and so does a
  // change of case or a leading space.
  for (const std::string_view path :
       {"crate", "self", "super", "log", "Std", "std::fmt", "::std::fmt", "core2", " std", "::"})
    EXPECT_FALSE(is_rust_std_path(path)) << path;
}

} // namespace
} // namespace kovrix::core::refactor
