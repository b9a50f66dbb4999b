// Where a Rust source file sits in its crate's module tree, worked out from its position under
// the crate's `src/` directory alone (no `mod` declaration is read): the path a `use` line
// names it by, or why that path cannot be known.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace kovrix::core::refactor {

/// A module's path from the crate root: "crate" for the root file itself, else "crate::a::b".
struct RustModulePath {
  std::string path;
  /// The file is `lib.rs` or `main.rs` directly in `src/`: a crate of its own.
  bool is_crate_root = false;

  bool operator==(const RustModulePath&) const = default;
};

/// The module path of `path` (as the report holds it). The crate's source directory is the last
/// directory component named `src`: `src/lib.rs` and `src/main.rs` are `crate`, `src/a.rs` is
/// `crate::a`, `src/a/b.rs` is `crate::a::b` and `src/x/mod.rs` is `crate::x`. Refused, with a
/// sentence that names the path, when no directory is named `src`, the file lies under
/// `src/bin/` (each file there roots a binary crate of its own) or a directory or file stem is
/// not a Rust identifier (keywords included, raw identifiers not attempted).
[[nodiscard]] std::variant<RustModulePath, std::string>
rust_module_path(const std::filesystem::path& path);

/// Where the module of `path` sits among its siblings: a `mod.rs` stands for its directory,
/// every other file for itself. Two files are sibling modules when these positions have the
/// same parent.
[[nodiscard]] std::filesystem::path module_position(const std::filesystem::path& path);

/// Whether `text` can name a module: ASCII letters, digits and '_', not starting with a digit,
/// not '_' alone and not a keyword of the 2021 edition.
[[nodiscard]] bool is_rust_module_identifier(std::string_view text);

} // namespace kovrix::core::refactor
