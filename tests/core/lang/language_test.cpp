/*
 * Checks the routes from a path, an extension or a name to a language, and the data each language
 * profile carries. All routes lead back to one registry, and the tests compare them with each
 * other as well as with fixed tables. Registry order matters: a language's position is its id, it
 * sets the order of the supported extensions, and it decides which language gets an extension that
 * two of them claim. Names without a match end either in null or in a shared unknown profile,
 * depending on the function called.
 */
#include "core/lang/language.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kovrix::core::lang {
namespace {

// Only the last extension of the last path component counts, so `types.d.ts` is looked up as `ts`
// and `src.py/main` has none. A trailing slash or `/.` is passed over, which is why `dir.py/`
// still gives python. A single leading dot begins a name, not an extension: `.cs` is unknown,
// while `..cs` has the stem `.` and the extension `cs`.
TEST(LanguageTest, LanguageForPath) {
  struct Case {
    std::string path;
    std::string_view expected;
  };
  const Case cases[] = {
      {"src/Main.CS", "csharp"},
      {"lib/mod.Rs", "rust"},
      {"app.TSX", "tsx"},
      {"types.d.ts", "typescript"},
      {"bundle.min.js", "javascript"},
      {"view.jsx", "javascript"},
      {"script.fsx", "fsharp"},
      {"module.mjs", "javascript"},
      {"module.cjs", "javascript"},
      {"a.dart", "dart"},
      {"x.php", "php"},
      {"main.go", "go"},
      {"Makefile", "unknown"},
      {"README", "unknown"},
      {".cs", "unknown"},
      {".py", "unknown"},
      {"name.", "unknown"},
      {"dir.py/", "python"},
      {"src.py/main", "unknown"},
      {"a/b/..", "unknown"},
      {"a/b.py/.", "python"},
      {"/", "unknown"},
      {"archive.tar.gz", "unknown"},
      {"x.p\xFFy", "unknown"},
      {"x.\xC3\xA9", "unknown"},
      {"..cs", "csharp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(language_for_path(c.path), c.expected);
  }
}

// `Foo` and `foo` fold to the same key, and `second` comes later in the list, so it replaces
// `first` there; `bar` stays with `first`.
TEST(LanguageTest, ExtensionMapLowerCasesAndTheLaterLanguageTakesASharedExtension) {
  constexpr std::string_view kFirstExtensions[] = {"Foo", "bar"};
  constexpr std::string_view kSecondExtensions[] = {"foo"};
  const LanguageProfile first{.name = "first", .extensions = kFirstExtensions};
  const LanguageProfile second{.name = "second", .extensions = kSecondExtensions};
  const LanguageProfile* const languages[] = {&first, &second};
  const ExtensionLanguages expected = {{"foo", "second"}, {"bar", "first"}};
  EXPECT_EQ(build_extension_languages(languages), expected);

  EXPECT_EQ(extension_languages(), build_extension_languages(language_registry()));
  // Both sides count 14, so no listed extension was lost or merged when the keys were lower-cased.
  EXPECT_EQ(extension_languages().size(), supported_extensions().size());
}

// The extension is passed without its dot, so `.py` matches nothing. Letter case is ignored, and a
// stray byte is not dropped: `p\xFFy` must not turn into `py`.
TEST(LanguageTest, LanguageForExtension) {
  struct Case {
    std::string_view extension;
    LanguageId expected;
  };
  const Case cases[] = {
      {"py", LanguageId::Python},      {"PY", LanguageId::Python},      {"TsX", LanguageId::Tsx},
      {"mjs", LanguageId::JavaScript}, {"txt", LanguageId::Unknown},    {"", LanguageId::Unknown},
      {".py", LanguageId::Unknown},    {"p\xFFy", LanguageId::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    EXPECT_EQ(language_id_for_extension(c.extension), c.expected);
  }
}

TEST(LanguageTest, SupportForPath) {
  // Stops the test on null, since the next line dereferences the result.
  ASSERT_NE(language_support_for_path("x/main.go"), nullptr);
  EXPECT_EQ(language_support_for_path("x/main.go")->type_name, "GoParser");
  EXPECT_EQ(language_support_for_path("notes.txt"), nullptr);
}

// Each language's extensions stay together, in its own order: the four JavaScript ones stand
// between `dart` and `ts`.
TEST(LanguageTest, SupportedExtensionsInRegistryOrder) {
  const std::vector<std::string_view> expected = {"cs",  "rs", "py",  "dart", "js", "mjs", "cjs",
                                                  "jsx", "ts", "tsx", "php",  "fs", "fsx", "go"};
  EXPECT_EQ(supported_extensions(), expected);
}

TEST(LanguageTest, RegistryNamesAndGrammarAbi) {
  const std::vector<std::string_view> names = {
      "csharp", "rust", "python", "dart", "javascript", "typescript", "tsx", "php", "fsharp", "go"};
  const auto registry = language_registry();
  // The loop indexes the registry by positions in `names`, so the sizes must agree first.
  ASSERT_EQ(registry.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(registry[i]->name, names[i]);
    const std::uint32_t abi = ts_language_abi_version(registry[i]->grammar());
    // The TypeScript and TSX grammars have ABI 14 and the others 15; both lie within the range of
    // 13 to 15 that parse_source accepts.
    EXPECT_EQ(abi, names[i] == "typescript" || names[i] == "tsx" ? 14u : 15u);
  }
}

TEST(LanguageTest, ProfilesByIdNameAndPath) {
  const auto registry = language_registry();
  ASSERT_EQ(registry.size(), kLanguageCount);
  for (std::size_t i = 0; i < registry.size(); ++i) {
    const LanguageProfile& language = *registry[i];
    SCOPED_TRACE(language.name);
    // The id doubles as the registry index: python, third in the registry, must have the id value
    // 2. Reordering the registry without the enum fails here.
    EXPECT_EQ(static_cast<std::size_t>(language.id), i);
    // Addresses are compared, not contents: lookups must return the registry's own profile and not
    // a copy.
    EXPECT_EQ(&profile(language.id), &language);
    EXPECT_EQ(language_id(language.name), language.id);
    EXPECT_EQ(&profile_named(language.name), &language);
    for (const std::string_view ext : language.extensions)
      EXPECT_EQ(language_id_for_path("dir/a." + std::string(ext)), language.id);
  }
  // Wire names are exact: no case folding, no display names.
  for (const std::string_view other : {"Python", "C#", "", "unknown", "py"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(language_id(other), LanguageId::Unknown);
    // Even `unknown`, the fallback profile's own name, finds no support here.
    EXPECT_EQ(language_support_by_name(other), nullptr);
  }
  // Unlike language_support_by_name, this returns a reference for names without a match: one
  // shared profile with empty tables, whose parse reports an error instead of giving a tree.
  const LanguageProfile& unknown = profile_named("cobol");
  EXPECT_EQ(unknown.id, LanguageId::Unknown);
  EXPECT_EQ(unknown.name, "unknown");
  EXPECT_EQ(&profile(LanguageId::Unknown), &unknown);
  EXPECT_TRUE(unknown.extensions.empty());
  EXPECT_TRUE(unknown.import_kinds.empty());
  EXPECT_TRUE(unknown.function_kinds.empty());
  EXPECT_EQ(unknown.highlight, nullptr);
  EXPECT_EQ(unknown.hide.framework, FrameworkRules::None);
  EXPECT_FALSE(unknown.parse("x = 1", 0).has_value());
  EXPECT_EQ(language_id_for_path("notes.txt"), LanguageId::Unknown);
}

// There are three levels of support: C#, Rust and Dart have all the tables, Python has all but the
// exit tables, and the rest have none, so both table pointers are null for them.
TEST(LanguageTest, RefactoringTablesPresence) {
  for (const auto* language : language_registry()) {
    const std::string name(language->name);
    SCOPED_TRACE(name);
    const bool full = name == "csharp" || name == "rust" || name == "dart";
    const bool tabled = full || name == "python";
    EXPECT_EQ(!language->binding_sites.empty(), tabled);
    EXPECT_EQ(!language->identifier_tables.identifier_kinds.empty(), tabled);
    EXPECT_EQ(language->scope_tables != nullptr, tabled);
    EXPECT_EQ(language->exit_tables != nullptr, full);
  }
  const auto* python = language_support_by_name("python");
  ASSERT_NE(python, nullptr);
  // Checking the first and last entries pins both ends of the list.
  EXPECT_EQ(python->binding_sites.front().kind, "assignment");
  EXPECT_EQ(python->binding_sites.back().kind, "lambda_parameters");
  EXPECT_TRUE(python->scope_tables->module_level_code);
  EXPECT_FALSE(language_support_by_name("csharp")->scope_tables->module_level_code);
  EXPECT_TRUE(language_support_by_name("csharp")->exit_tables->default_arguments);
}

// The lists also name kinds of other grammar versions, so only one of them needs to be a kind of
// the grammar in use.
TEST(LanguageTest, CommentKindsAreGrammarKindsTheNormaliserDrops) {
  for (const auto* language : language_registry()) {
    SCOPED_TRACE(language->name);
    // Gathered over all of a language's kinds and checked after the loop, as a single match is
    // enough.
    bool in_grammar = false;
    for (const std::string_view kind : language->comment_kinds) {
      SCOPED_TRACE(kind);
      // Symbol 0 means that the grammar has no such name; the final `true` asks for named symbols
      // only.
      in_grammar = in_grammar ||
                   ts_language_symbol_for_name(language->grammar(), kind.data(),
                                               static_cast<std::uint32_t>(kind.size()), true) != 0;
      // This holds for each listed kind, even one the grammar lacks, since normalise works from
      // the name alone.
      EXPECT_EQ(language->normalise(kind), std::nullopt);
    }
    EXPECT_TRUE(in_grammar);
  }
}

} // namespace
} // namespace kovrix::core::lang
