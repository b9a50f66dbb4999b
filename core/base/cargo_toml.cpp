/*
 * Turns manifest text into a CargoManifest: it parses the TOML, takes the package name, gathers
 * the dependency tables of the root and of the `target` scopes into two lists, then maps workspace
 * renames. Names pass through package_key before they are stored, so `-` and `_` spellings compare
 * equal. A `package`, `target` or dependency table of another shape ends the read with no
 * manifest, while workspace entries of another shape are passed over.
 */
#include "core/base/cargo_toml.h"

#include <toml++/toml.h>

#include <algorithm>

namespace kovrix::core::cargo {

std::string package_key(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '-', '_');
  return key;
}

// The packages of one dependency table's entries; false where the table has another shape.
static bool add_dependencies(const toml::node* table, CargoManifest& out) {
  // A missing table is a success, since a manifest rarely has them all; only a present node that
  // is no table fails.
  if (table == nullptr)
    return true;
  const auto* entries = table->as_table();
  if (entries == nullptr)
    return false;
  for (const auto& [key, value] : *entries) {
    out.dependencies.push_back(package_key(key.str()));
    const auto* detailed = value.as_table();
    const auto renamed =
        detailed ? (*detailed)["package"].value<std::string>() : std::optional<std::string>();
    // `foo = { package = "bar-baz" }` adds both foo and bar_baz to the dependencies, whereas `foo
    // = "1"` adds foo to both lists.
    if (renamed)
      out.dependencies.push_back(package_key(*renamed));
    else
      out.unrenamed_dependencies.push_back(package_key(key.str()));
  }
  return true;
}

static bool add_dependency_tables(const toml::table& scope, CargoManifest& out) {
  // Cargo still reads the old underscore spellings.
  for (const std::string_view name : {"dependencies", "dev-dependencies", "dev_dependencies",
                                      "build-dependencies", "build_dependencies"})
    if (!add_dependencies(scope.get(name), out))
      return false;
  return true;
}

static void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  // unique drops only neighbouring equals, so the sort must come first; a crate in both
  // `dependencies` and `dev-dependencies` then stays once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

std::optional<CargoManifest> read_cargo_manifest(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  CargoManifest manifest;
  if (const auto* package = root.get("package")) {
    const auto* table = package->as_table();
    const auto name = table ? (*table)["name"].value<std::string>() : std::nullopt;
    // A `package` without a string name is refused; with no `package` at all the name stays empty.
    if (!name)
      return std::nullopt;
    manifest.package = package_key(*name);
  }
  if (!add_dependency_tables(root, manifest))
    return std::nullopt;
  if (const auto* targets = root.get("target")) {
    if (!targets->is_table())
      return std::nullopt;
    for (const auto& [cfg, scope] : *targets->as_table())
      if (!scope.is_table() || !add_dependency_tables(*scope.as_table(), manifest))
        return std::nullopt;
  }
  // Indexing a missing key yields an empty view whose as_table is null, so a manifest without a
  // workspace skips this.
  if (const auto* workspace = root["workspace"]["dependencies"].as_table())
    for (const auto& [key, value] : *workspace)
      if (const auto* detailed = value.as_table())
        if (const auto renamed = (*detailed)["package"].value<std::string>())
          manifest.workspace_renames.insert_or_assign(package_key(key.str()),
                                                      package_key(*renamed));
  sort_unique(manifest.dependencies);
  sort_unique(manifest.unrenamed_dependencies);
  return manifest;
}

} // namespace kovrix::core::cargo
