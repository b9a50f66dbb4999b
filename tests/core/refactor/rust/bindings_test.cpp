/*
 * Checks which names Rust patterns bind, where those names are in scope, and whether each name
 * that a copied range reads can be accounted for. The tables hold Rust source, which
 * parse_annotated turns into a tree, a plain text and the byte ranges marked by ⟦ and ⟧. The
 * binding sites collected from the tree are flattened into one string for comparison, inspected
 * step by step, or handed on to the scope lookup. The check for unresolved reads starts from the
 * marked copies instead, together with the parameter names a helper would get. Order matters
 * throughout: sites and names are compared in the sequence in which they come back.
 */
#include "core/refactor/rust/bindings.h"

#include "core/lang/language.h"
#include "tests/core/refactor/annotated_source.h"
#include "tests/core/refactor/extract_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

using testing::parse_annotated;

// Gives each form the label used in the expected strings. The switch has no default branch, so a
// compiler that warns about unhandled enumerators can point at a form added later. Until such a
// form has its label it prints as "?", which no expected string contains, so the comparison fails
// instead of passing by chance.
std::string_view form_name(RustBindingForm form) {
  switch (form) {
  case RustBindingForm::Let:
    return "let";
  case RustBindingForm::LetElse:
    return "let_else";
  case RustBindingForm::Parameter:
    return "parameter";
  case RustBindingForm::ClosureParameter:
    return "closure_parameter";
  case RustBindingForm::MatchArm:
    return "match_arm";
  case RustBindingForm::LetCondition:
    return "let_condition";
  case RustBindingForm::For:
    return "for";
  }
  return "?";
}

// Every binding site of the source as "form(names)", each name with its mode: "ref x",
// "ref mut x", "mut x".
std::string bindings_summary(std::string_view source_text) {
  const auto source = parse_annotated("rust", source_text);
  std::string out;
  for (const RustBindingSite& site : rust_binding_sites(source.root(), source.text)) {
    // The result is still empty only at the first site, because each site adds at least its form
    // and a pair of parentheses. That makes the emptiness test enough to place the separators.
    out += out.empty() ? "" : " ";
    // A site that binds nothing is printed too, as `match_arm()`. A `_ => {}` arm therefore shows
    // up in the summary, and an arm that the collector skipped would be noticed.
    out += std::string(form_name(site.form)) + "(";
    bool first = true;
    for (const RustBinding& binding : site.bindings) {
      out += first ? "" : " ";
      first = false;
      // The mode is tested ahead of the mutable flag, so a binding by reference prints as `ref` or
      // `ref mut` whatever its flag says. A plain `mut a` falls through to the last branch and
      // gives `parameter(mut a)`.
      if (binding.mode == RustBindingMode::Ref)
        out += "ref ";
      else if (binding.mode == RustBindingMode::RefMut)
        out += "ref mut ";
      else if (binding.mutable_binding)
        out += "mut ";
      out += binding.name;
    }
    out += ")";
  }
  return out;
}

// One row of Rust source and the summary expected for it, character for character.
struct BindingFormCase {
  std::string_view name;
  std::string_view source;
  std::string_view bindings;
};

// An or-pattern lists a name once for each alternative: `(x, 1) | (1, x)` expects `match_arm(x
// x)`, with no merging. In the row of constants, `MAX`, `LIMIT` and `Color::Red` refer to existing
// items, so its five arms give five empty pairs of parentheses.
const BindingFormCase kBindingFormCases[] = {
    {"a let binds its name", "fn f() { let x = 1; }", "let(x)"},
    {"a let-else binds the names of its pattern",
     "fn f(o: Option<u8>) { let Some(v) = o else { return }; }", "parameter(o) let_else(v)"},
    {"function parameters, with `mut` and a tuple pattern", "fn f(mut a: u8, (b, c): (u8, u8)) {}",
     "parameter(mut a) parameter(b c)"},
    {"closure parameters, typed and untyped", "fn f() { let g = |x, (y, z): (u8, u8)| x + y + z; }",
     "let(g) closure_parameter(x) closure_parameter(y z)"},
    {"struct-field shorthand with ref, ref mut, mut and the rest",
     "fn f(s: S) { match s { S::A { n, ref b, ref mut c, mut d, .. } => {} } }",
     "parameter(s) match_arm(n ref b ref mut c mut d)"},
    {"a field with a pattern of its own binds that pattern's names",
     "fn f(s: S) { let S { a: x, b: (y, _) } = s; }", "parameter(s) let(x y)"},
    {"an @ binding binds the whole and the parts",
     "fn f(o: Option<u8>) { match o { whole @ Some(inner) => {} n @ None => {} } }",
     "parameter(o) match_arm(whole inner) match_arm(n)"},
    {"an or-pattern binds each alternative's names",
     "fn f(p: (u8, u8)) { match p { (x, 1) | (1, x) => {} _ => {} } }",
     "parameter(p) match_arm(x x) match_arm()"},
    {"slices bind their elements and a captured rest",
     "fn f(v: &[u8]) { match v { [first, .., last] => {} [head, rest @ ..] => {} _ => {} } }",
     "parameter(v) match_arm(first last) match_arm(head rest) match_arm()"},
    {"nested tuples, tuple structs and references",
     "fn f(p: &(u8, W)) { let &(a, W(inner, ref mut r)) = p; }",
     "parameter(p) let(a inner ref mut r)"},
    {"constants, unit variants, paths and range bounds bind nothing",
     "fn f(o: Option<u8>) { match o { None => {} Some(MAX) => {} Some(1..=LIMIT) => {} "
     "Some(Color::Red) => {} _ => {} } }",
     "parameter(o) match_arm() match_arm() match_arm() match_arm() match_arm()"},
    {"if-let and a let chain bind each condition's names",
     "fn f(x: Option<u8>, y: Option<u8>) { if let Some(a) = x && let Some(b) = y {} }",
     "parameter(x) parameter(y) let_condition(a) let_condition(b)"},
    {"while-let binds its pattern",
     "fn f(mut stack: Vec<u8>) { while let Some(top) = stack.pop() {} }",
     "parameter(mut stack) let_condition(top)"},
    {"a for loop binds its pattern",
     "fn f(v: Vec<u8>) { for (i, item) in v.iter().enumerate() {} }", "parameter(v) for(i item)"},
    {"a match guard reads, and binds nothing",
     "fn f(o: Option<u8>, limit: u8) { match o { Some(x) if x > limit => {} _ => {} } }",
     "parameter(o) parameter(limit) match_arm(x) match_arm()"},
};

TEST(RustBindingsTest, EachFormBindsTheNamesOfItsPattern) {
  for (const auto& c : kBindingFormCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bindings_summary(c.source), c.bindings);
  }
}

// Follows the steps that lead from the matched value down to a name. `n` takes one step, the field
// `n` of `Src::A`. `x` in `inner: Wrap(x, ..)` takes two, the second being element 0 of `Wrap`.
TEST(RustBindingsTest, ShorthandBindingsKnowTheirFieldAndVariant) {
  const auto source = parse_annotated("rust", "fn f(s: Src) { match s { Src::A { n, ref mut name, "
                                              "inner: Wrap(x, ..) } => {} } }");
  const auto sites = rust_binding_sites(source.root(), source.text);
  // The parameter `s` is the first site and the single match arm the second, hence index 1 below.
  // The sizes are asserted before indexing, since a shorter list would be read past its end.
  ASSERT_EQ(sites.size(), 2U);
  const auto& bindings = sites[1].bindings;
  ASSERT_EQ(bindings.size(), 3U);
  ASSERT_EQ(bindings[0].steps.size(), 1U);
  EXPECT_EQ(bindings[0].steps[0].kind, RustPatternStep::Kind::Field);
  EXPECT_EQ(bindings[0].steps[0].path, "Src::A");
  EXPECT_EQ(bindings[0].steps[0].field, "n");
  EXPECT_EQ(bindings[1].mode, RustBindingMode::RefMut);
  ASSERT_EQ(bindings[2].steps.size(), 2U);
  EXPECT_EQ(bindings[2].steps[1].kind, RustPatternStep::Kind::Element);
  EXPECT_EQ(bindings[2].steps[1].path, "Wrap");
  EXPECT_EQ(bindings[2].steps[1].index, 0U);
}

TEST(RustBindingsTest, TheBindingInScopeIsTheInnermostThatReachesTheRead) {
  const auto source = parse_annotated("rust", R"(fn f(x: u8) {
    let y = x;
    for x in 0..y {
        ⟦x⟧;
    }
    ⟦x⟧;
    if let Some(z) = Some(1) {
    } else {
        ⟦z⟧;
    }
}
)");
  ASSERT_EQ(source.ranges.size(), 3U);
  const auto sites = rust_binding_sites(source.root(), source.text);
  // A read is located by its start byte alone. The parameter `x` and the loop's `x` both reach the
  // first read, and the loop's wins as the inner one; past the loop's closing brace only the
  // parameter is left.
  const auto in_loop = rust_binding_in_scope(sites, "x", source.ranges[0].start_byte);
  ASSERT_TRUE(in_loop.has_value());
  EXPECT_EQ(in_loop->site->form, RustBindingForm::For);
  const auto after_loop = rust_binding_in_scope(sites, "x", source.ranges[1].start_byte);
  ASSERT_TRUE(after_loop.has_value());
  EXPECT_EQ(after_loop->site->form, RustBindingForm::Parameter);
  // The else branch does not see what the if-let bound.
  EXPECT_FALSE(rust_binding_in_scope(sites, "z", source.ranges[2].start_byte).has_value());
}

// One annotated source with the parameter names a helper would take, and the refusal that must
// come back. No value means that every read in the copy resolves.
struct UnresolvedCase {
  std::string_view name;
  std::string_view annotated;
  std::vector<std::string> parameters;
  std::optional<Withheld> withheld;
};

// The first two rows share their source and differ only in the parameters: with `n` and `loud`
// nothing is withheld, with `n` alone `loud` is reported. In the macro row `k` comes out of
// `bind!(k)`, so no pattern in the text declares it.
const UnresolvedCase kUnresolvedCases[] = {
    {"shorthand bindings around the copy are its parameters",
     R"(pub enum Src { A { n: u32, loud: bool } }
pub fn f(src: Src) {
    match src {
        Src::A { n, loud } => {
            ⟦println!("{} {}", n, loud);⟧
        }
    }
}
)",
     {"n", "loud"},
     std::nullopt},
    {"a shorthand binding left out of the parameters is said, not dropped",
     R"(pub enum Src { A { n: u32, loud: bool } }
pub fn f(src: Src) {
    match src {
        Src::A { n, loud } => {
            ⟦println!("{} {}", n, loud);⟧
        }
    }
}
)",
     {"n"},
     Withheld{"binding_scope", "loud is bound around the copy but no parameter"}},
    {"a local a macro binds resolves to nothing the engine can name",
     R"(macro_rules! bind {
    ($n:ident) => {
        let $n: u32 = 5;
    };
}
pub fn f() {
    bind!(k);
    ⟦println!("{}", k);⟧
}
)",
     {},
     Withheld{"unresolved_name", "k"}},
    {"items, imports, the prelude and a macro's own pattern names resolve",
     R"(use std::cmp::max;
const LIMIT: u32 = 3;
fn helper() -> u32 { 1 }
pub fn f(o: Option<u32>) {
    ⟦let top = max(LIMIT, helper());
    let hit = matches!(o, Some(v) if v > top);
    println!("{} {:?}", hit, None::<u8>);⟧
}
)",
     {"o"},
     std::nullopt},
    {"named format arguments, another macro's tokens, closures and nested functions resolve",
     R"(pub fn f(v: u32) {
    ⟦println!("{x} {}", v, x = 1);
    log::info!(target: "kovrix", "{}", v);
    let double = |k: u32| k * 2;
    fn triple(k: u32) -> u32 {
        k * 3
    }
    let s = Point { x: double(v), y: triple(v) };⟧
}
)",
     {"v"},
     std::nullopt},
};

TEST(RustBindingsTest, EveryReadResolvesOrTheCopyIsWithheldWithAReason) {
  for (const auto& c : kUnresolvedCases) {
    SCOPED_TRACE(c.name);
    const auto source = parse_annotated("rust", c.annotated);
    const auto sites = testing::sites_of(source);
    // Without any site the check below could return no refusal although it had looked at no read,
    // and rows expecting that would pass for nothing.
    ASSERT_FALSE(sites.empty());
    EXPECT_EQ(rust_unresolved_read(sites, c.parameters, source.text), c.withheld);
  }
}

} // namespace
} // namespace kovrix::core::refactor
