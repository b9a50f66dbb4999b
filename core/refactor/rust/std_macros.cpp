/*
 * Answers questions about the macros of Rust's standard library from one constant table. The
 * queries by macro name share a single lookup, and a name that is not listed gets the cautious
 * reply: it may leave the code around it, its arguments are opaque and it has no format string.
 * The table knows no paths, so the separate path test is what tells `std::vec` from a `vec` of
 * another crate.
 */
#include "core/refactor/rust/std_macros.h"

#include <algorithm>
#include <iterator>

namespace kovrix::core::refactor {

namespace {

struct RustStdMacro {
  std::string_view name;
  bool stays;
  RustMacroArguments arguments;
  // Counted from zero: in `write!(out, "{}", x)` the writer is argument 0, so the row holds 1.
  std::optional<std::size_t> format_argument;
};

constexpr auto kFormatted = RustMacroArguments::Formatted;
constexpr auto kValues = RustMacroArguments::Values;
constexpr auto kOpaque = RustMacroArguments::Opaque;
constexpr std::optional<std::size_t> kNoFormatString = std::nullopt;

// Every macro listed stays today: a standard macro that may leave (`try!`) gets the answers of
// a name not listed at all. `unimplemented!` formats its message as `todo!` does, yet its
// arguments are read as values, the stricter reading (a value must be copied or moved).
constexpr RustStdMacro kRustStdMacros[] = {
    // name                 stays  arguments   format string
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
    {"assert_eq", true, kValues, 2},
    {"assert_ne", true, kValues, 2},
    {"debug_assert", true, kValues, 1},
    {"debug_assert_eq", true, kValues, 2},
    {"debug_assert_ne", true, kValues, 2},
    {"vec", true, kValues, kNoFormatString},
    {"matches", true, kValues, kNoFormatString},
    {"dbg", true, kValues, kNoFormatString},
    {"concat", true, kOpaque, kNoFormatString},
    {"stringify", true, kOpaque, kNoFormatString},
    {"line", true, kOpaque, kNoFormatString},
    {"column", true, kOpaque, kNoFormatString},
    {"file", true, kOpaque, kNoFormatString},
    {"module_path", true, kOpaque, kNoFormatString},
    {"cfg", true, kOpaque, kNoFormatString},
    {"env", true, kOpaque, kNoFormatString},
    {"option_env", true, kOpaque, kNoFormatString},
    {"include_str", true, kOpaque, kNoFormatString},
    {"include_bytes", true, kOpaque, kNoFormatString},
    {"compile_error", true, kOpaque, kNoFormatString},
    {"const_format_args", true, kOpaque, kNoFormatString},
    {"format_args_nl", true, kOpaque, kNoFormatString},
};

// Compares the whole name, so neither `std::vec` nor `vec!` is found: the path and the `!` must be
// off before the call. The pointer leads into the constant table and stays valid for the whole
// run; null means not listed.
const RustStdMacro* find_rust_std_macro(std::string_view name) {
  const auto* found = std::find_if(std::begin(kRustStdMacros), std::end(kRustStdMacros),
                                   [&](const RustStdMacro& m) { return m.name == name; });
  return found == std::end(kRustStdMacros) ? nullptr : found;
}

} // namespace

bool rust_std_macro_stays(std::string_view name) {
  const RustStdMacro* macro = find_rust_std_macro(name);
  return macro && macro->stays;
}

RustMacroArguments rust_std_macro_arguments(std::string_view name) {
  const RustStdMacro* macro = find_rust_std_macro(name);
  return macro ? macro->arguments : RustMacroArguments::Opaque;
}

// Position 0 is a real answer (`println`), so a caller must test whether there is a value, not
// whether it is nonzero. `vec`, listed without a format string, gives none just as an unlisted
// name does.
std::optional<std::size_t> rust_std_macro_format_argument(std::string_view name) {
  const RustStdMacro* macro = find_rust_std_macro(name);
  return macro ? macro->format_argument : std::nullopt;
}

// `path` is what stands before the macro's last segment, `std` for `std::println`. The match is
// exact, so `std::fmt` is refused.
bool is_rust_std_path(std::string_view path) {
  return path.empty() || path == "std" || path == "core" || path == "alloc" || path == "::std" ||
         path == "::core" || path == "::alloc";
}

} // namespace kovrix::core::refactor
