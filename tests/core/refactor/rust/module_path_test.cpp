#include "core/refactor/rust/module_path.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>

namespace kovrix::core::refactor {
namespace {

TEST(ModulePathTest, PathsUnderTheCrateSourceDirectory) {
  struct Case {
    std::string_view path;
    std::string_view expected; // the module path, or the refusal text
    bool crate_root = false;
  };
  const Case cases[] = {
      {"src/a.rs", "crate::a"},
      {"src/a/b.rs", "crate::a::b"},
      {"src/x/mod.rs", "crate::x"},
      {"src/a/b/mod.rs", "crate::a::b"},
      {"src/lib.rs", "crate", true},
      {"src/main.rs", "crate", true},
      // Below src/ a lib.rs or main.rs is an ordinary module.
      {"src/util/lib.rs", "crate::util::lib"},
      // A workspace member: the crate's own src/ counts, not the layout above it.
      {"crates/core/src/io/read.rs", "crate::io::read"},
      {"src//a/./b.rs", "crate::a::b"},
      {"/abs/proj/src/_private.rs", "crate::_private"},
      {"src/Upper.rs", "crate::Upper"},
      {"lib/a.rs",
       "canonical file lib/a.rs is not under a `src/` directory — its module path is unknown (v1 "
       "gate)"},
      {"a.rs",
       "canonical file a.rs is not under a `src/` directory — its module path is unknown (v1 "
       "gate)"},
      // A file named src is not a directory of the crate.
      {"proj/src",
       "canonical file proj/src is not under a `src/` directory — its module path is unknown (v1 "
       "gate)"},
      {"src/../a.rs",
       "canonical file src/../a.rs is not under a `src/` directory — its module path is unknown "
       "(v1 gate)"},
      {"src/bin/tool.rs",
       "canonical file src/bin/tool.rs belongs to a binary target under `src/bin/` — its module "
       "path is unknown (v1 gate)"},
      {"src/My-Utils.rs",
       "canonical file src/My-Utils.rs has no module path — `My-Utils` is not a Rust identifier "
       "(v1 gate)"},
      {"src/2d/shape.rs",
       "canonical file src/2d/shape.rs has no module path — `2d` is not a Rust identifier (v1 "
       "gate)"},
      {"src/match.rs",
       "canonical file src/match.rs has no module path — `match` is not a Rust identifier (v1 "
       "gate)"},
      {"src/_.rs",
       "canonical file src/_.rs has no module path — `_` is not a Rust identifier (v1 gate)"},
      // Directly in src/, a mod.rs would be a module named by the keyword.
      {"src/mod.rs",
       "canonical file src/mod.rs has no module path — `mod` is not a Rust identifier (v1 gate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = rust_module_path(std::string(c.path));
    if (const auto* module = std::get_if<RustModulePath>(&got)) {
      EXPECT_EQ(module->path, c.expected);
      EXPECT_EQ(module->is_crate_root, c.crate_root);
    } else {
      EXPECT_EQ(std::get<std::string>(got), c.expected);
    }
  }
}

TEST(ModulePathTest, ModRsStandsForItsDirectoryAmongSiblings) {
  EXPECT_EQ(module_position("src/x/mod.rs"), "src/x");
  EXPECT_EQ(module_position("src/x/y.rs"), "src/x/y.rs");
  EXPECT_EQ(module_position("mod.rs"), "");
}

} // namespace
} // namespace kovrix::core::refactor
