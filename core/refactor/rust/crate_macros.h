// The macros of a few crates that nearly every Rust code base depends on (quote, syn, log,
// tracing), with the facts the standard library's table gives for its own: whether an expansion
// can leave the code around it, how it uses its arguments, which argument is its format string.
// An entry applies only where an invocation resolves to that crate's macro: through a path that
// names the crate, or a `use` of it, in a crate whose manifest depends on it by that name, and
// that defines no `macro_rules!` of the same name itself.
#pragma once

#include "core/refactor/rust/std_macros.h"
#include "core/refactor/workspace_declarations.h"

#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kovrix::core::refactor {

struct RustCrateMacro {
  std::string_view crate; // as the code names it: `quote`, `syn`, `log`, `tracing`
  std::string_view name;
  bool stays = false;
  RustMacroArguments arguments = RustMacroArguments::Opaque;
  std::optional<std::size_t> format_argument;
};

/// The table's entry for the macro `name` of the crate `crate`; null where it has none, which
/// is also the answer for a macro of those crates that may leave (syn's `braced!`, whose
/// expansion applies `?`).
[[nodiscard]] const RustCrateMacro* rust_crate_macro(std::string_view crate, std::string_view name);

/// What resolves invocations to the table: the workspace's declarations (the crates' manifests
/// and `macro_rules!`) and the invoking file's path as the declarations key it. Without
/// declarations nothing resolves.
struct RustMacroResolution {
  const WorkspaceDeclarations* declarations = nullptr;
  std::string_view path;
};

/// The table's macro that `path::name!` (`path` empty for a bare name) invoked at the node `at`
/// of `source` means: `path` is the crate (`quote`, `::syn`), or the name is one a `use` of the
/// crate brings into the scopes around `at` (an alias meaning the macro it renames, a glob
/// counting where no other import names it) or that a `#[macro_use] extern crate` of the file
/// brings in; and the declarations say the file's crate can mean it. Null for anything else,
/// and where two crates could be meant.
[[nodiscard]] const RustCrateMacro*
rust_resolved_crate_macro(TSNode at, std::string_view path, std::string_view name,
                          std::string_view source, const RustMacroResolution& resolution);

/// The same for a parsed `macro_invocation`.
[[nodiscard]] const RustCrateMacro* rust_invoked_crate_macro(TSNode invocation,
                                                             std::string_view source,
                                                             const RustMacroResolution& resolution);

/// The outermost `macro_invocation` whose unparsed arguments hold `token`; a null node where
/// none does.
[[nodiscard]] TSNode rust_invocation_around(TSNode token);

/// Whether the byte `at` of `source` (parsed as `root`) lies among the arguments of an
/// invocation of a `Quoted` macro, whose tokens are taken as they stand.
[[nodiscard]] bool rust_quoted_at(TSNode root, std::uint64_t at, std::string_view source,
                                  const RustMacroResolution& resolution);

/// What a token among the arguments of a `Quoted` macro does with a variable of its name.
enum class RustQuotedUse : std::uint8_t {
  None,     // a token like any other: it reads no variable
  Borrowed, // `#name`: interpolated through a shared reference
  /// The value itself: `#name` inside a `#( .. )*` repetition, which consumes an iterator, or
  /// a token of the span expression before `=>` of a `_spanned` form, which is evaluated.
  Value,
};

/// What `token` (an identifier or `self`, or a literal that a format string would capture
/// from) among the arguments of the `Quoted` invocation `invocation` does with a variable.
[[nodiscard]] RustQuotedUse rust_quoted_use(TSNode token, TSNode invocation,
                                            std::string_view source);

/// Whether `token`, a leaf among a macro's unparsed arguments, is one that a `Quoted` macro (the
/// outermost invocation around it, resolved through `resolution`) takes as it stands: it reads
/// no variable, nor `self`.
[[nodiscard]] bool rust_quoted_plain_token(TSNode token, std::string_view source,
                                           const RustMacroResolution& resolution);

/// The tokens of a `Quoted` invocation that are evaluated as code: those of the span expression
/// before the first `=>` of a `_spanned` form; none for any other.
[[nodiscard]] std::vector<TSNode> rust_quoted_evaluated_tokens(TSNode invocation,
                                                               std::string_view source);

} // namespace kovrix::core::refactor
