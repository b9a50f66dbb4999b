/*
 * Checks what a profile's declared-type hook answers for a name inside a function. One table of
 * snippets goes through a shared helper, which parses the source, finds the function node and
 * calls the hook on it; the answer is then compared with the type written in the snippet, or with
 * no type at all. A second test lists the languages whose hook is null, so code that uses the hook
 * has to test the pointer first.
 */
#include "core/lang/declared_type.h"

#include "core/lang/language.h"
#include "core/lang/shared.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kovrix::core::lang {
namespace {

// The first function of the source (of the language's refactoring function kinds), and the
// type its declared-type hook gives `name` there.
std::optional<std::string> declared_type_in_first_function(std::string_view language,
                                                           std::string_view source,
                                                           std::string_view name) {
  const LanguageProfile* profile = language_support_by_name(language);
  EXPECT_NE(profile, nullptr);
  EXPECT_NE(profile->declared_type, nullptr) << language;
  auto tree = parse_source(profile->name, profile->grammar(), source);
  EXPECT_TRUE(tree.has_value());
  std::optional<TSNode> function;
  // The callback steers the walk: a C# class is not a function kind, so the walk goes down into
  // it, and the method inside ends the search.
  walk_named(ts_tree_root_node(tree->get()), [&](TSNode node) {
    if (!kind_in(node, profile->scope_tables->function_kinds))
      return Walk::Descend;
    function = node;
    return Walk::Stop;
  });
  EXPECT_TRUE(function.has_value()) << source;
  // The node points into `tree`, which must stay alive until the hook returns. Nodes hold byte
  // offsets rather than text, so the hook also needs the very source that was parsed.
  return profile->declared_type(*function, name, source);
}

// Types are expected as the source spells them, such as `List<int>`, `&str` and `String?`, but
// without modifiers: `final double rate` gives `double`.
TEST(DeclaredTypeTest, LanguagesFindTheTypeWrittenAtTheDeclaration) {
  struct Case {
    std::string_view name;
    std::string_view language;
    std::string_view source;
    std::string_view lookup;
    std::optional<std::string_view> type;
  };
  // Where a snippet declares a name twice, the two types differ, so the answer shows which
  // declaration was taken.
  const Case cases[] = {
      {"C# parameter", "csharp", "class A { void M(long x) { F(x); } }", "x", "long"},
      {"C# typed local, second declarator", "csharp",
       "class A { void M() { List<int> a = null, b = null; } }", "b", "List<int>"},
      {"C# var gives no type", "csharp", "class A { void M() { var v = 1; } }", "v", std::nullopt},
      {"C# local int", "csharp", "class A { void M() { int v = 1; } }", "v", "int"},
      // Depth first and the last child first: the later declaration is met first.
      {"C# two declarations: the later wins", "csharp",
       "class A { void M() { { int d = 1; } { long d = 2; } } }", "d", "long"},
      {"C# the body is searched before the parameters", "csharp",
       "class A { void M(int d) { { long d = 2; } } }", "d", "long"},
      {"C# an unknown name", "csharp", "class A { void M(int x) { } }", "y", std::nullopt},
      {"Rust annotated let", "rust", "fn f() { let total: u32 = 1; }", "total", "u32"},
      {"Rust parameter", "rust", "fn f(count: &str) { }", "count", "&str"},
      // Without an annotation the search ends, even when a parameter of that name is typed.
      {"Rust let without a type ends the search", "rust", "fn f(n: i64) { let n = 1; }", "n",
       std::nullopt},
      {"Rust a tuple pattern is passed over", "rust", "fn f(n: i64) { let (n, m) = (1, 2); }", "n",
       "i64"},
      {"Rust two lets: the later wins", "rust", "fn f() { let a: i8 = 1; let a: i16 = 2; }", "a",
       "i16"},
      {"Dart locals are never found", "dart", "void f() { int local = 1; print(local); }", "local",
       std::nullopt},
      // Dart spells a parameter's type as the nodes before its name, without a wrapper node.
      {"Dart typed parameter", "dart", "void f(int count) { print(count); }", "count", "int"},
      {"Dart generic parameter", "dart", "void f(List<String> names) { }", "names", "List<String>"},
      {"Dart nullable parameter", "dart", "void f(String? name) { }", "name", "String?"},
      {"Dart final parameter", "dart", "void f(final double rate) { }", "rate", "double"},
      {"Dart annotated named parameter", "dart", "void f({@deprecated required int n}) { }", "n",
       "int"},
      {"Dart untyped parameter", "dart", "void f(n) { }", "n", std::nullopt},
      {"Dart var parameter", "dart", "void f(var n) { }", "n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto type = declared_type_in_first_function(c.language, c.source, c.lookup);
    // The table's view is copied into a string so that both sides have one type. A row without a
    // type expects nullopt, which an empty string would not equal.
    EXPECT_EQ(type, c.type ? std::optional<std::string>(*c.type) : std::nullopt);
  }
}

// Python belongs here although it has scope tables: having those does not imply a declared-type
// hook.
TEST(DeclaredTypeTest, OtherLanguagesHaveNoLookup) {
  for (const std::string_view name :
       {"python", "javascript", "typescript", "tsx", "php", "fsharp", "go"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(language_support_by_name(name)->declared_type, nullptr);
  }
}

} // namespace
} // namespace kovrix::core::lang
