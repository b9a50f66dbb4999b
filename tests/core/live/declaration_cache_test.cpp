#include "core/live/declaration_cache.h"

#include "core/live/session.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/live_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kovrix::core::live {
namespace {

namespace fs = std::filesystem;
using testing::FixtureTree;
using testing::open_live_session;
using testing::rewrite_later;

// The one kind the workspace declares `name` as; fails when it declares it other than once.
refactor::CSharpTypeKind only_kind(const refactor::WorkspaceDeclarations& declarations,
                                   std::string_view name) {
  const auto types = declarations.csharp_types(name);
  EXPECT_EQ(types.size(), 1U) << name;
  return types.empty() ? refactor::CSharpTypeKind::Delegate : types.front()->kind;
}

// The declarations published with the session's snapshot, which the session also answers.
std::shared_ptr<const refactor::WorkspaceDeclarations> published(const LiveSession& session) {
  const auto sources = session.shared_sources()->load();
  EXPECT_NE(sources, nullptr);
  EXPECT_EQ(sources->declarations, session.declarations());
  return sources ? sources->declarations : nullptr;
}

TEST(DeclarationCacheTest, TheSessionRereadsOnlyTheFilesThatChanged) {
  FixtureTree tree;
  tree.write("Meter.cs", "public class Meter { public int Level; }\n");
  tree.write("Program.cs", "public class Program { static void Main() { } }\n");
  tree.write("src/lib.rs", "pub struct P; impl P { pub fn take(self) {} }\n");
  auto session = open_live_session(tree.root());

  const auto first = published(session);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->files().size(), 3U);
  EXPECT_EQ(only_kind(*first, "Meter"), refactor::CSharpTypeKind::Class);
  EXPECT_EQ(first->rust_receiver("P", "take"), refactor::RustReceiver::Value);

  // No report changes (no file holds a clone), yet the index follows the new bytes; the files
  // that did not change keep the very entries they had.
  rewrite_later(tree.root() / "Meter.cs", "public struct Meter { public int Level; }\n");
  rewrite_later(tree.root() / "src/lib.rs", "pub struct P; impl P { pub fn take(&mut self) {} }\n");
  const std::vector<fs::path> changed = {tree.root() / "Meter.cs", tree.root() / "src/lib.rs"};
  ASSERT_TRUE(session.apply_changes(changed).has_value());
  const auto second = published(session);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(only_kind(*second, "Meter"), refactor::CSharpTypeKind::Struct);
  EXPECT_EQ(second->rust_receiver("P", "take"), refactor::RustReceiver::Mutable);
  const auto program = [](const refactor::WorkspaceDeclarations& declarations) {
    for (const auto& [path, file] : declarations.files())
      if (path.ends_with("Program.cs"))
        return file;
    return std::shared_ptr<const refactor::FileDeclarations>();
  };
  ASSERT_NE(program(*first), nullptr);
  EXPECT_EQ(program(*second), program(*first));

  // A change that leaves every file's bytes as they were keeps the whole index.
  const std::vector<fs::path> untouched = {tree.root() / "Program.cs"};
  ASSERT_TRUE(session.apply_changes(untouched).has_value());
  EXPECT_EQ(published(session), second);
}

// Which crate reaches which is read from the Cargo.toml files, and read again when one changes
// although no analysed file did.
TEST(DeclarationCacheTest, AChangedCargoTomlChangesWhichMethodsACrateSees) {
  FixtureTree tree;
  tree.write("app/Cargo.toml", "[package]\nname = \"app\"\n");
  tree.write("app/src/lib.rs", "pub fn count(v: &[u32]) -> usize { v.len() }\n");
  tree.write("measure/Cargo.toml", "[package]\nname = \"measure\"\n");
  tree.write("measure/src/lib.rs", "pub trait Measure { fn len(self) -> usize; }\n");
  auto session = open_live_session(tree.root());
  const auto seen_from_app = [&] {
    const auto declarations = published(session);
    return declarations
               ? declarations->rust_methods("len", declarations->rust_crate_scope("app/src/lib.rs"))
                     .size()
               : 0U;
  };
  EXPECT_EQ(seen_from_app(), 0U);

  rewrite_later(tree.root() / "app/Cargo.toml",
                "[package]\nname = \"app\"\n[dependencies]\nmeasure = { path = "
                "\"../measure\" }\n");
  const std::vector<fs::path> changed = {tree.root() / "app/Cargo.toml"};
  ASSERT_TRUE(session.apply_changes(changed).has_value());
  EXPECT_EQ(seen_from_app(), 1U);

  // A manifest that no longer parses scopes nothing: every declaration counts again.
  rewrite_later(tree.root() / "measure/Cargo.toml", "[package\n");
  const std::vector<fs::path> broken = {tree.root() / "measure/Cargo.toml"};
  ASSERT_TRUE(session.apply_changes(broken).has_value());
  rewrite_later(tree.root() / "app/Cargo.toml", "[package]\nname = \"app\"\n");
  const std::vector<fs::path> unrelated = {tree.root() / "app/Cargo.toml"};
  ASSERT_TRUE(session.apply_changes(unrelated).has_value());
  EXPECT_EQ(seen_from_app(), 1U);
}

// A free function's return type follows its file: the edit is read, and a function removed is
// no longer answered for.
TEST(DeclarationCacheTest, AFreeFunctionsReturnTypeFollowsItsFile) {
  FixtureTree tree;
  tree.write("src/lib.rs", "mod sizes;\npub fn run() -> u32 { sizes::size() }\n");
  tree.write("src/sizes.rs", "pub fn size() -> u32 { 1 }\n");
  auto session = open_live_session(tree.root());
  const auto returned = [&] {
    const auto declarations = published(session);
    std::vector<std::string> types;
    if (declarations)
      for (const auto* function :
           declarations->rust_functions("size", declarations->rust_crate_scope("src/lib.rs")))
        types.push_back(function->return_type);
    return types;
  };
  EXPECT_EQ(returned(), std::vector<std::string>{"u32"});

  const std::vector<fs::path> changed = {tree.root() / "src/sizes.rs"};
  rewrite_later(tree.root() / "src/sizes.rs", "pub fn size() -> (u64, u64) { (1, 2) }\n");
  ASSERT_TRUE(session.apply_changes(changed).has_value());
  EXPECT_EQ(returned(), std::vector<std::string>{"(u64, u64)"});

  rewrite_later(tree.root() / "src/sizes.rs", "pub fn other() -> u32 { 1 }\n");
  ASSERT_TRUE(session.apply_changes(changed).has_value());
  EXPECT_EQ(returned(), std::vector<std::string>{});
}

// The crate's macros follow their files: a macro edited to gain a `return` no longer stays where
// it is invoked in another file, which did not change, and stays again once the edit is undone.
TEST(DeclarationCacheTest, AnEditedMacroIsReadAgainWhereItIsInvoked) {
  FixtureTree tree;
  const std::string lib = "#[macro_use]\nmod macros;\n\npub fn one() -> u32 {\n    tick!()\n}\n";
  const std::string staying = "macro_rules! tick {\n    () => { 1 };\n}\n";
  tree.write("src/lib.rs", lib);
  tree.write("src/macros.rs", staying);
  auto session = open_live_session(tree.root());
  const auto stays = [&] {
    const auto declarations = published(session);
    return declarations &&
           declarations->rust_macro_staying("src/lib.rs", lib.find("tick!"), "", "tick");
  };
  EXPECT_TRUE(stays());

  const std::vector<fs::path> changed = {tree.root() / "src/macros.rs"};
  rewrite_later(tree.root() / "src/macros.rs", "macro_rules! tick {\n    () => { return 1 };\n}\n");
  ASSERT_TRUE(session.apply_changes(changed).has_value());
  EXPECT_FALSE(stays());

  rewrite_later(tree.root() / "src/macros.rs", staying);
  ASSERT_TRUE(session.apply_changes(changed).has_value());
  EXPECT_TRUE(stays());
}

} // namespace
} // namespace kovrix::core::live
