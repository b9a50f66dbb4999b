// What a Cargo.toml says about the crate beside it: its package name and the packages it
// depends on. Enough to tell which crates' code a file can call into; nothing is resolved
// against a registry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::cargo {

/// A package name as Cargo compares it: `-` and `_` are the same character.
[[nodiscard]] std::string package_key(std::string_view name);

struct CargoManifest {
  /// `[package] name` as `package_key` spells it; empty for a manifest with no package (a
  /// virtual workspace).
  std::string package;
  /// The package of every entry of `[dependencies]`, `[dev-dependencies]`,
  /// `[build-dependencies]` and their `[target.*]` forms, as `package_key` spells it: the
  /// entry's `package` where it renames one, else its key.
  std::vector<std::string> dependencies;
  /// The keys of those entries that do not rename their package (no `package =`), as
  /// `package_key` spells them, sorted: the names the crate's code calls those packages by.
  std::vector<std::string> unrenamed_dependencies;
  /// `[workspace.dependencies]` entries that rename a package: key to package, both as
  /// `package_key` spells them. A member's `foo = { workspace = true }` means the package here.
  std::map<std::string, std::string> workspace_renames;
};

/// The manifest `text` holds; none where it is not TOML or its tables have another shape than
/// Cargo's.
[[nodiscard]] std::optional<CargoManifest> read_cargo_manifest(std::string_view text);

} // namespace kovrix::core::cargo
