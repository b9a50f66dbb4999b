// Where a `macro_rules!` definition can be invoked within its own file: Rust's textual scope,
// read from the syntax around the definition. Not name resolution: which definition an
// invocation means across files is the workspace declarations' question.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <limits>
#include <string_view>

namespace kovrix::core::refactor {

struct RustTextualScope {
  /// The bytes of the file where the definition can be invoked: from its end to the end of the
  /// block or module that holds it, carried on past each inline `#[macro_use] mod` around it.
  std::uint64_t from = 0;
  std::uint64_t to = std::numeric_limits<std::uint64_t>::max();
  /// The scope reaches the end of the file's own module (`to` is then the maximum).
  bool file_wide = false;
};

/// The textual scope of the `macro_definition` node `definition` of `source`.
[[nodiscard]] RustTextualScope rust_macro_textual_scope(TSNode definition, std::string_view source);

/// Whether an outer attribute named `name` (`macro_use` for `#[macro_use]`) stands before
/// `item`, comments between them skipped. A conditional one (`#[cfg_attr(.., macro_use)]`) is
/// named `cfg_attr`, so it never counts.
[[nodiscard]] bool rust_has_outer_attribute(TSNode item, std::string_view name,
                                            std::string_view source);

/// Whether the macros defined in `module` (a `mod_item`) stay visible after it: it is
/// `#[macro_use]`, or `#[cfg_attr(P, macro_use)]` while the module is itself `#[cfg(P)]`.
[[nodiscard]] bool rust_module_uses_macros(TSNode module, std::string_view source);

} // namespace kovrix::core::refactor
