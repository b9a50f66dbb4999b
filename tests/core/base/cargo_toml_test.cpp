/*
 * Feeds manifest texts to read_cargo_manifest and checks what comes back: the package name, two
 * dependency lists and the workspace renames, or no value when a text is refused. One table holds
 * accepted manifests and the other refused ones. The reader takes text alone, so the paths inside
 * the manifests need not exist.
 */
#include "core/base/cargo_toml.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::cargo {
namespace {

TEST(CargoTomlTest, PackageAndDependenciesAsCargoComparesThem) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string package;
    // Sorted, not in file order: serde-json stands before foo_bar in the first text but comes
    // after it here. A renamed dependency adds both names, so `short` with package `long-name`
    // gives long_name and short.
    std::vector<std::string> dependencies;
    // Leaves out an entry that has a `package` key, so the renamed case expects an empty list
    // here.
    std::vector<std::string> unrenamed;
    std::map<std::string, std::string> renames = {};
  } cases[] = {
      {"dashes and underscores are one character",
       "[package]\nname = \"my-app\"\n[dependencies]\nserde-json = \"1\"\nfoo_bar = { path = "
       "\"../foo-bar\" }\n",
       "my_app",
       {"foo_bar", "serde_json"},
       {"foo_bar", "serde_json"}},
      {"a renamed dependency reaches its package",
       "[package]\nname = \"app\"\n[dependencies]\nshort = { package = \"long-name\", path = "
       "\"../l\" }\n",
       "app",
       {"long_name", "short"},
       {}},
      {"dev, build and target tables, old spellings too",
       "[package]\nname = \"app\"\n[dev-dependencies]\nd = \"1\"\n[build_dependencies]\nb = "
       "\"1\"\n[target.'cfg(unix)'.dependencies]\nu = \"1\"\n[target.x86_64-pc-windows-msvc.dev-"
       "dependencies]\nw = \"1\"\n",
       "app",
       {"b", "d", "u", "w"},
       {"b", "d", "u", "w"}},
      {"a virtual workspace has no package but its renames",
       "[workspace]\nmembers = [\"a\"]\n[workspace.dependencies]\nx = { package = \"real-x\" }\ny "
       "= \"1\"\n",
       "",
       {},
       {},
       {{"x", "real_x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manifest = read_cargo_manifest(c.text);
    ASSERT_TRUE(manifest.has_value());
    EXPECT_EQ(manifest->package, c.package);
    EXPECT_EQ(manifest->dependencies, c.dependencies);
    EXPECT_EQ(manifest->unrenamed_dependencies, c.unrenamed);
    EXPECT_EQ(manifest->workspace_renames, c.renames);
  }
}

TEST(CargoTomlTest, AManifestOfAnotherShapeIsNotRead) {
  // A package table without a name is refused, while a manifest with no package table at all is
  // read with an empty name, as in the workspace case. In the fifth text `dependencies` has to
  // precede the `[package]` header, or TOML would make it a key of that table.
  for (const std::string_view text : {
           "[package\nname = \"a\"\n",                          // not TOML
           "[package]\nname = 3\n",                             // a name that is no string
           "[package]\nversion = \"1.0.0\"\n",                  // a package without a name
           "package = \"a\"\n",                                 // a package that is no table
           "dependencies = [\"b\"]\n[package]\nname = \"a\"\n", // dependencies not a table
           "[package]\nname = \"a\"\n[target]\nunix = 1\n",     // a target that is no table
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_cargo_manifest(text).has_value());
  }
}

} // namespace
} // namespace kovrix::core::cargo
