/*
 * Checks the syntax tree queries that decide whether a marked run of statements can move into a
 * shared helper: which names it takes from outside, which it declares, and what forbids the move.
 * Snippets carry ⟦ ⟧ around each copy; parse_annotated turns them into text, tree and ranges, and
 * helper_sites_of turns the ranges into sites whose statements are walked. A node gives offsets,
 * not text, so the text is passed beside it and has to match the parse; two tests break that
 * pairing on purpose.
 */
#include "core/refactor/tree_helpers.h"

#include "tests/core/refactor/annotated_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::AnnotatedSource;
using testing::parse_annotated;

// EXPECT is used because googletest's ASSERT macros return without a value, which a function with
// a result cannot do. After a failure the test goes on with empty tables.
RefactorTables tables_of(const AnnotatedSource& src) {
  const auto tables = refactor_tables(*src.language);
  EXPECT_TRUE(tables.has_value());
  return tables.value_or(RefactorTables{});
}

// Needs a language whose scope_tables is not null, since the pointer is dereferenced here. On
// failure the list is empty, so check its size before taking sites[0].
std::vector<MergeSite> helper_sites_of(const AnnotatedSource& src) {
  auto sites = statement_runs(src.root(), src.ranges, *src.language->scope_tables);
  EXPECT_TRUE(sites.has_value()) << "the marked ranges are not statement runs";
  return sites.value_or(std::vector<MergeSite>{});
}

// An unordered_set has no fixed iteration order, so its names are sorted before they are compared
// with a list.
std::vector<std::string> sorted(const std::unordered_set<std::string>& names) {
  std::vector<std::string> out(names.begin(), names.end());
  std::sort(out.begin(), out.end());
  return out;
}

using Names = std::vector<std::string>;

// The statements of the one marked site; free names in order of first use, declared names
// sorted.
TEST(TreeHelpersTest, FreeVariablesAndDeclarations) {
  struct Case {
    std::string_view name;
    std::string_view language;
    std::string_view source;
    Names free;
    Names declared;
  };
  // Parameters of lambdas, nested functions and comprehensions stay out of `declared`, while names
  // in a Rust loop or match pattern are listed. In `b = [y := g(v) for v in data]` the for clause
  // goes first: data is read and v bound before g(v) is seen, which leaves data and g free, in
  // this order, and b and y declared.
  const Case cases[] = {
      // A callee may be a delegate variable; only the method's own variables are kept later.
      {"a C# callee is read like any name; the declared local is not free",
       "csharp",
       "class A { void M(int x) { ⟦var y = x + 1; Use(y);⟧ } }",
       {"x", "Use"},
       {"y"}},
      {"a C# member name is not a read, its object and arguments are",
       "csharp",
       "class A { void M() { ⟦a.b(c);⟧ } }",
       {"a", "c"},
       {}},
      {"a C# lambda binds its parameter in its own scope",
       "csharp",
       "class A { void M() { ⟦Func<int, int> f = z => z + k;⟧ } }",
       {"k"},
       {"f"}},
      {"C# assignment is a write, not a binding",
       "csharp",
       "class A { void M() { ⟦x = x + 1;⟧ } }",
       {"x"},
       {}},
      {"Rust: a let reads its value first, a loop body reads after its pattern",
       "rust",
       "fn f(w: Vec<i32>) { ⟦let v = w; for i in v { total += i; }⟧ }",
       {"w", "total"},
       {"i", "v"}},
      {"Rust: a match arm's value is read after its pattern binds",
       "rust",
       "fn f() { ⟦match o { Some(n) => n + m, _ => d };⟧ }",
       {"o", "m", "d"},
       {"n"}},
      {"Python: a name read before its binding is free",
       "python",
       "⟦y = x\nx = 1⟧\n",
       {"x"},
       {"x", "y"}},
      {"Python: a called function is a read",
       "python",
       "def f(x):\n    ⟦print(x)⟧\n",
       {"print", "x"},
       {}},
      {"Python: the for clause of a comprehension is walked first",
       "python",
       "⟦a = [f(x) for x in xs]⟧\n",
       {"xs", "f"},
       {"a"}},
      {"Python: an assignment expression binds around the comprehension",
       "python",
       "⟦b = [y := g(v) for v in data]⟧\n",
       {"data", "g"},
       {"b", "y"}},
      {"Python: a lambda's default is read outside its parameters",
       "python",
       "⟦h = lambda p, q=r: p + q + s⟧\n",
       {"r", "s"},
       {"h"}},
      {"Python: a nested function binds its name outside and its parameters inside",
       "python",
       "⟦x = 1\ndef g(a):\n    return a + z⟧\n",
       {"z"},
       {"g", "x"}},
      {"Python: an attribute target reads its object", "python", "⟦o.f = v⟧\n", {"v", "o"}, {}},
      {"Dart: a function expression binds its parameter",
       "dart",
       "void m(int a) { ⟦var b = a + 1; final f = (int z) => z + b + k;⟧ }",
       {"a", "k"},
       {"b", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated(c.language, c.source);
    const auto tables = tables_of(src);
    const auto sites = helper_sites_of(src);
    // Several statements inside one pair of marks make one site. ASSERT also guards the index
    // below, and ends the whole test, not just the row.
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(free_variables(sites[0].statements, src.text, tables), c.free);
    // The two results may overlap: `y = x` followed by `x = 1` reads x before binding it, so x is
    // both free and declared.
    EXPECT_EQ(sorted(span_declarations(sites[0].statements, src.text, tables)), c.declared);
  }
}

// A C# copy is passed the method's own variables it reads: a delegate parameter it calls is
// one, a method it calls is not.
TEST(TreeHelpersTest, ACSharpCopyReadsTheDelegateItCallsButNotAMethod) {
  const auto src = parse_annotated(
      "csharp", "class A { void M(System.Action<int> f, int x) { ⟦f(x); Use(x);⟧ } }");
  const auto sites = helper_sites_of(src);
  ASSERT_EQ(sites.size(), 1u);
  // free_variables keeps `Use`, as the first C# row above shows; the site version drops it because
  // M has no variable of that name. The order is still that of first use.
  EXPECT_EQ(site_free_variables(sites[0], src.text, tables_of(src)), (Names{"f", "x"}));
}

TEST(TreeHelpersTest, SpanWriteReason) {
  // A helper gets its own copy of a by-value parameter. With x at 5, `x = x + 1` moved into a
  // helper that takes x would make the helper's x 6 and leave the caller's at 5, so a write to a
  // free name has to stop the move.
  const std::string written = "is written inside the span — a parameter copy would absorb the "
                              "mutation";
  struct Case {
    std::string_view name;
    std::string_view language;
    std::string_view source;
    std::optional<std::string> reason;
  };
  // Only a write to the variable itself counts: `x.Count = 1` changes a member. In `(a, x) = (1,
  // 2)` both names are written and the reason names a, the first. In Python `print(x)` makes x
  // free, yet the later `x = 1` binds x rather than writing it. The nonlocal message names the
  // tree's node kind, not the source text.
  const Case cases[] = {
      {"C# assignment", "csharp", "class A { void M() { ⟦x = x + 1;⟧ } }", "free `x` " + written},
      {"C# increment", "csharp", "class A { void M() { ⟦x++; Go(x);⟧ } }", "free `x` " + written},
      {"C# ref argument", "csharp", "class A { void M() { ⟦Foo(ref x);⟧ } }",
       "free `x` " + written},
      {"C# tuple target", "csharp", "class A { void M() { ⟦(a, x) = (1, 2);⟧ } }",
       "free `a` " + written},
      {"C# member write", "csharp", "class A { void M() { ⟦x.Count = 1;⟧ } }", std::nullopt},
      {"C# plain argument", "csharp", "class A { void M() { ⟦Foo(x);⟧ } }", std::nullopt},
      {"Rust compound assignment in a loop body", "rust",
       "fn f(w: Vec<i32>) { ⟦let v = w; for i in v { total += i; }⟧ }", "free `total` " + written},
      {"Python augmented assignment", "python", "def f():\n    ⟦x += 1⟧\n", "free `x` " + written},
      {"Python plain assignment binds", "python", "def f():\n    ⟦print(x)\n    x = 1⟧\n",
       std::nullopt},
      {"a nonlocal statement wins over an earlier write", "python",
       "def f():\n    ⟦x += 1\n    nonlocal q⟧\n",
       "the span declares `nonlocal_statement` — relocating it would break the binding"},
      {"Dart assignment", "dart", "void m() { ⟦a = a + 1;⟧ }", "free `a` " + written},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated(c.language, c.source);
    const auto tables = tables_of(src);
    const auto sites = helper_sites_of(src);
    ASSERT_FALSE(sites.empty());
    const auto free = free_variables(sites[0].statements, src.text, tables);
    EXPECT_EQ(span_write_reason(sites, free, src.text, tables.scope_tables), c.reason);
  }
}

TEST(TreeHelpersTest, EscapingLocalReason) {
  // Moving the span takes the declaration along, so a later read in the method would be left
  // without its variable.
  const std::string read_after = "declared inside the span is read after it";
  struct Case {
    std::string_view name;
    std::string_view language;
    std::string_view source;
    std::optional<std::string> reason;
  };
  // Plain code counts only after the span and inside the same function, so `Use(y)` in N() does
  // not. A read in a second marked copy is skipped, since that copy declares its own y. A Python
  // nested function counts even above the span, because its body runs when called, which may be
  // after y is set; a `nonlocal y` in it is enough without a read.
  const Case cases[] = {
      {"C# local read after the span", "csharp",
       "class A { void M() { ⟦int y = 1; Go(y);⟧ Use(y); } }", "local `y` " + read_after},
      {"C# local read only before the span", "csharp",
       "class A { void M() { Use(y); ⟦int y = 1; Go(y);⟧ } }", std::nullopt},
      {"C# local read in another method", "csharp",
       "class A { void M() { ⟦int y = 1; Go(y);⟧ } void N() { Use(y); } }", std::nullopt},
      {"C# name after the span only as a member name", "csharp",
       "class A { void M() { ⟦int y = 1; Go(y);⟧ o.y = 2; } }", std::nullopt},
      {"reads inside another copy are ignored", "csharp",
       "class A { void M() { ⟦int y = 1; Go(y);⟧ ⟦int y = 1; Go(y);⟧ } }", std::nullopt},
      {"but not a read after the last copy", "csharp",
       "class A { void M() { ⟦int y = 1; Go(y);⟧ ⟦int y = 1; Go(y);⟧ Go(y); } }",
       "local `y` " + read_after},
      {"C# pattern variable read after the span", "csharp",
       "class A { void M(object o) { ⟦if (!(o is string y)) y = \"\";⟧ Use(y); } }",
       "local `y` " + read_after},
      {"C# var pattern variable read after the span", "csharp",
       "class A { void M(object o) { ⟦bool b = o is var y;⟧ Use(y); } }",
       "local `y` " + read_after},
      {"C# deconstructed variable read after the span", "csharp",
       "class A { void M((int, int) p) { ⟦var (x, y) = p;⟧ Use(y); } }", "local `y` " + read_after},
      {"C# out variable read after the span", "csharp",
       "class A { void M(string s) { ⟦int.TryParse(s, out var y);⟧ Use(y); } }",
       "local `y` " + read_after},
      {"Rust local read after the span", "rust", "fn f() { ⟦let y = 1; g(y);⟧ h(y); }",
       "local `y` " + read_after},
      {"Python nested function before the span reads its local", "python",
       "def f():\n    def g():\n        return y\n    ⟦y = 1\n    print(y)⟧\n",
       "local `y` " + read_after},
      {"Python nested function declaring the local nonlocal", "python",
       "def f():\n    def g():\n        nonlocal y\n    ⟦y = 1\n    print(y)⟧\n",
       "local `y` " + read_after},
      {"Python nested function reading something else", "python",
       "def f():\n    def g():\n        return z\n    ⟦y = 1\n    print(y)⟧\n", std::nullopt},
      {"Python module-level copy read later in the module", "python", "⟦y = 1⟧\nprint(y)\n",
       "local `y` " + read_after},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto src = parse_annotated(c.language, c.source);
    const auto tables = tables_of(src);
    const auto sites = helper_sites_of(src);
    // Without this check, rows that expect no reason could pass though no span was looked at.
    ASSERT_FALSE(sites.empty());
    EXPECT_EQ(escaping_local_reason(sites, src.text, tables), c.reason);
  }
}

TEST(TreeHelpersTest, FirstReasonInWalkOrder) {
  // Without nested functions the walk only goes after the span, and the later read of a later
  // child is seen first: children are pushed in source order and popped last first.
  const auto src = parse_annotated("rust", "fn f() { ⟦let a = 1; let b = 2;⟧ g(a); g(b); }");
  EXPECT_EQ(escaping_local_reason(helper_sites_of(src), src.text, tables_of(src)),
            "local `b` declared inside the span is read after it");
}

// x is a prefix of both written names, so comparing by prefix would report it. One name is written
// by assignment, the other by an increment.
TEST(TreeHelpersTest, IsWrittenInComparesWholeNames) {
  const auto src = parse_annotated("csharp", "class A { void M() { ⟦xs = 1; x2++;⟧ } }");
  const auto sites = helper_sites_of(src);
  ASSERT_EQ(sites.size(), 1u);
  const auto writes = src.language->scope_tables->write_positions;
  EXPECT_TRUE(is_written_in(sites[0].statements, "xs", src.text, writes));
  EXPECT_TRUE(is_written_in(sites[0].statements, "x2", src.text, writes));
  EXPECT_FALSE(is_written_in(sites[0].statements, "x", src.text, writes));
}

TEST(TreeHelpersTest, ChildrenWithFieldsKeepsNamedChildrenAndTheirFields) {
  const auto src = parse_annotated("rust", "fn f(a: u8) -> u8 { a }");
  const TSNode function = ts_node_named_child(src.root(), 0);
  std::vector<std::string> got;
  // Keywords and punctuation such as `fn` and `->` are unnamed nodes and do not appear. A child
  // without a field would show as `-`.
  for (const auto& child : children_with_fields(function))
    got.push_back(std::string(child.field.value_or("-")) + ":" + ts_node_type(child.node));
  EXPECT_EQ(got, (Names{"name:identifier", "parameters:parameters", "return_type:primitive_type",
                        "body:block"}));
}

TEST(TreeHelpersTest, NodeTexts) {
  const auto src = parse_annotated("csharp", "class A { void M(int x) { } }");
  // Byte 17 is the `i` of `int`, and the parameter covers bytes 17 to 21. Text cut to 18 bytes
  // therefore ends inside the node, and byte 19, broken further down, is the `t`.
  const auto parameter = lang::innermost_node_of_kind(src.root(), 17, 17, "parameter");
  ASSERT_TRUE(parameter);
  EXPECT_EQ(node_text(*parameter, src.text), "int x");
  EXPECT_EQ(node_field_text(*parameter, "type", src.text), "int");
  // A field the node does not have gives nullopt, not an empty string.
  EXPECT_EQ(node_field_text(*parameter, "body", src.text), std::nullopt);
  // A source shorter than the tree, or a slice that is not UTF-8, has no text.
  EXPECT_EQ(node_text(*parameter, std::string_view(src.text).substr(0, 18)), std::nullopt);
  std::string broken = src.text;
  broken[19] = '\xff';
  EXPECT_EQ(node_text(*parameter, broken), std::nullopt);
}

TEST(TreeHelpersTest, InvalidUtf8IdentifierIsNeitherBoundNorFree) {
  auto src = parse_annotated("python", "⟦y = x\nz = y⟧\n");
  const auto tables = tables_of(src);
  const auto sites = helper_sites_of(src);
  ASSERT_EQ(sites.size(), 1u);
  src.text[0] = '\xff'; // the binding of y now has no text
  // One byte replaced one byte, so the offsets from the parse still fit. The first statement reads
  // x but binds nothing, so the y in `z = y` becomes free; with intact text only x would be.
  EXPECT_EQ(free_variables(sites[0].statements, src.text, tables), (Names{"x", "y"}));
}

TEST(TreeHelpersTest, RefactorTablesOnlyForLanguagesWithScopeTables) {
  // Tables have to exist exactly where scope_tables is set. Walking the registry checks a newly
  // registered language without a new row.
  for (const auto* language : lang::language_registry()) {
    SCOPED_TRACE(language->name);
    EXPECT_EQ(refactor_tables(*language).has_value(), language->scope_tables != nullptr);
  }
}

} // namespace
} // namespace kovrix::core::refactor
