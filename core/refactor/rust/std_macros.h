// The macros of Rust's standard library, each with what a refactoring of Rust code needs to
// know of it: whether its expansion can leave the code around it, how it uses its arguments, and
// which argument is its format string. One table, so the extract's passing of variables, the
// scope facts and the merge's literal parameters all read the same facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kovrix::core::refactor {

/// How a macro uses its arguments (after the format string, where it has one).
enum class RustMacroArguments : std::uint8_t {
  Formatted, // only formatted, which takes each by reference whatever it is
  Values,    // expressions used as values: compared, collected, matched
  Opaque,    // neither, or not a standard macro: what the expansion does is not read
  /// Tokens quoted as they stand (quote's `quote!`): none reads a variable but `#name`, which
  /// interpolates it. No standard macro; the table of other crates' macros uses it.
  Quoted,
};

/// Whether the standard macro `name` (its last path segment, without `!`) expands to no
/// `return`, `break`, `continue` or `?` of its own: what leaves the code through it is only
/// what its arguments hold. False for a name the standard library does not define.
[[nodiscard]] bool rust_std_macro_stays(std::string_view name);

/// How the standard macro `name` uses its arguments; `Opaque` for any other name.
[[nodiscard]] RustMacroArguments rust_std_macro_arguments(std::string_view name);

/// The position, among its comma-separated arguments, of the format string of a standard macro
/// whose other arguments are expressions (`format!` 0, `write!` 1, `assert_eq!` 2); none for a
/// macro without one, whose tokens may all need to stay as written.
[[nodiscard]] std::optional<std::size_t> rust_std_macro_format_argument(std::string_view name);

/// Whether a macro path names the standard library's macros: none (the prelude), or `std`,
/// `core` or `alloc`, with or without a leading `::`.
[[nodiscard]] bool is_rust_std_path(std::string_view path);

} // namespace kovrix::core::refactor
