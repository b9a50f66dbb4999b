/*
 * Checks whether Rust functions can be moved out of several files without their names coming to
 * mean something else. definition_free_names collects the names a definition uses but does not
 * bind, and keeps fields, methods and the last segments of called paths apart as members.
 * check_binding_stability judges names across the whole group of files: it returns nothing when
 * they are bound alike everywhere, and otherwise a message about a name that failed. The SiteFiles
 * fixture prepares its input by parsing one source per file and grouping the moved functions
 * across the files.
 */
#include "core/refactor/rust/binding_gates.h"

#include "core/lang/language.h"
#include "core/lang/raw_tree.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {
namespace {

const lang::LanguageProfile& rust() {
  return *lang::language_support_by_name("rust");
}

lang::TreePtr parse(std::string_view source) {
  auto tree = lang::parse_source("rust", rust().grammar(), source);
  EXPECT_TRUE(tree.has_value());
  return std::move(*tree);
}

// Names come out in the set's own order; the expected strings are in byte order, capitals first,
// as in `LIMIT moved`.
std::string joined(const NameSet& names) {
  std::string out;
  for (const auto& n : names)
    out += (out.empty() ? "" : " ") + n;
  return out;
}

/// The site files of a consolidation of the top-level functions `moved` (in that order), one file
/// per source, the canonical first.
struct SiteFiles {
  std::vector<std::string> sources;
  DefinitionGroups groups;
  // Each entry points at a site in `groups`, so a copied SiteFiles would still point into the
  // groups of the one it came from.
  std::vector<ParsedSiteFile> files;

  SiteFiles(std::vector<std::string> texts, const std::vector<std::string>& moved)
      : sources(std::move(texts)) {
    // The trees stay here while their nodes are read, and move into `files` only once every group
    // is filled.
    std::vector<lang::TreePtr> trees;
    for (const auto& source : sources)
      trees.push_back(parse(source));
    for (const auto& name : moved) {
      auto& group = groups.emplace_back();
      for (std::size_t k = 0; k < sources.size(); ++k)
        for (const TSNode item : lang::named_children(ts_tree_root_node(trees[k].get()))) {
          const auto site = definition_site(item, ts_node_start_byte(item), ts_node_end_byte(item),
                                            sources[k], "src/f" + std::to_string(k) + ".rs");
          // An item without a site is passed over, and the first match ends the search, so a group
          // gets at most one entry per file.
          if (site && site->name == name) {
            group.push_back(*site);
            break;
          }
        }
      // `groups[g][k]` is taken to be moved function g in file k. A file without that function
      // would shift the later entries, so each file must have given one.
      EXPECT_EQ(group.size(), sources.size()) << name;
    }
    // Group 0 supplies each file's `site`, so with several moved functions the definition of the
    // first one stands for the file.
    for (std::size_t k = 0; k < sources.size(); ++k)
      files.push_back(
          ParsedSiteFile{.site = &groups[0][k], .tree = std::move(trees[k]), .source = sources[k]});
  }
};

TEST(BindingGatesTest, FreeAndMemberNamesOfADefinition) {
  struct Case {
    std::string_view name;
    std::string_view source; // the definition is the first top-level item
    // The definition's own name is in each of these lists, here as `moved`, while primitive types
    // such as `i32` are in none.
    std::string_view free;
    std::string_view members;
  };
  // In `geometry::norm(p.x)` only `geometry` is free, as `norm` and `x` are looked up inside
  // something else. A struct pattern is treated differently: in `Shape::Rect { w, ref h, .. }`
  // both path segments are free, while `w` and `h` are bound by the pattern.
  const Case cases[] = {
      {"parameters, locals, closure, match and loop bindings are bound",
       "pub fn moved(xs: &[i32]) -> i32 {\n"
       "    let mut total = 0;\n"
       "    for x in xs { total += x; }\n"
       "    let add = |a: i32, b| a + b;\n"
       "    match total { 0 => 0, n => add(n, LIMIT) }\n"
       "}\n",
       "LIMIT moved", ""},
      {"a path's first segment is free, its last a member; fields are members",
       "fn moved(p: &Point) -> f64 { geometry::norm(p.x) * units::scale() }\n",
       "Point geometry moved units", "norm scale x"},
      {"type parameters and their bounds are not free; other types are",
       "pub fn moved<T: Summary, U>(t: T, w: Wrapper<U>) -> Output { t.sum(w) }\n",
       "Output Wrapper moved", "sum"},
      {"names a struct pattern binds by field shorthand are bound",
       "fn moved(s: Shape) -> u32 {\n"
       "    match s { Shape::Rect { w, ref h, .. } => w + *h, _ => LIMIT }\n"
       "}\n",
       "LIMIT Rect Shape moved", ""},
      {"macro names and the identifiers of their arguments are free",
       "fn moved() { println!(\"{}\", count); }\n", "count moved println", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source(c.source);
    auto tree = parse(source);
    const TSNode item = lang::named_children(ts_tree_root_node(tree.get())).front();
    // Moving the owner leaves the tree itself in place, so `item`, taken before the move, is still
    // readable below.
    const ParsedSiteFile file{.site = nullptr, .tree = std::move(tree), .source = source};
    const auto got = definition_free_names(file, ts_node_start_byte(item), ts_node_end_byte(item),
                                           rust().binding_sites);
    ASSERT_TRUE(std::holds_alternative<FreeNames>(got)) << std::get<std::string>(got);
    EXPECT_EQ(joined(std::get<FreeNames>(got).free), c.free);
    EXPECT_EQ(joined(std::get<FreeNames>(got).members), c.members);
  }
}

TEST(BindingGatesTest, ARangeOutsideTheTreeHasNoDefinitionNode) {
  const std::string source = "fn a() {}\n";
  const ParsedSiteFile file{.site = nullptr, .tree = parse(source), .source = source};
  // The source is 10 bytes long, so a range ending at 40 fits no node.
  const auto got = definition_free_names(file, 5, 40, rust().binding_sites);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_EQ(std::get<std::string>(got), "definition node unavailable");
}

TEST(BindingGatesTest, NamesMustBindAlikeInEverySiteFile) {
  // The names here are bound inside the function or come with the language: `Vec`, `Option`,
  // `Some` and `Ok` are in the prelude, and `format!`, `println!` and `vec!` are standard macros.
  // `first` is bound by `if let` and `n` by a match arm.
  const std::string self_contained =
      "pub fn moved(xs: &[i32], flag: bool) -> Option<Vec<String>> {\n"
      "    let mut out = Vec::new();\n"
      "    for x in xs {\n"
      "        let f = |y: i32| y + 1;\n"
      "        match f(*x) { 0 => {} n => out.push(format!(\"{}\", n)) }\n"
      "    }\n"
      "    if let Some(first) = out.first() { println!(\"{}\", first); }\n"
      "    let v: Vec<u8> = vec![1, 2];\n"
      "    if flag { Some(out) } else { let _ = v; Ok::<u8, u8>(1).ok(); None }\n"
      "}\n";
  const std::string calls_helper = "pub fn moved() -> i32 { helper(2) }\n";
  const std::string helper = "fn helper(x: i32) -> i32 { x * 2 }\n";
  struct Case {
    std::string_view name;
    std::string canonical;
    std::string duplicate;
    std::string_view refusal; // empty: binding-stable
    std::vector<std::string> moved = {"moved"};
  };
  // Outside the language's own names, a free name passes if every file defines it once at top
  // level with the same code apart from layout, or imports it by the same declaration. Imports are
  // compared as written: `use std::collections::{HashMap}` brings in the same type as the form
  // without braces and is still refused. A nested item outweighs a matching helper: `limit` is
  // defined alike in both files, yet a struct field of that name in one of them causes a refusal.
  // `u32` loses its pass as a primitive once a file defines such a type.
  const Case cases[] = {
      {"locals, prelude names, primitives and standard macros pass", self_contained,
       "// the copy\n" + self_contained, ""},
      {"a helper defined identically at top level in every file passes", calls_helper + helper,
       helper + "\n" + calls_helper, ""},
      {"a helper whose indentation differs still passes", calls_helper + helper,
       calls_helper + "fn helper(x: i32) -> i32 {\n    x * 2\n}\n", ""},
      {"a helper's own free names are judged in turn",
       calls_helper + "fn helper(x: i32) -> i32 { frob(x) }\n",
       calls_helper + "fn helper(x: i32) -> i32 { frob(x) }\n",
       "`frob` cannot be proven binding-stable across the duplicate files (v1 gate, issue #279)"},
      {"a helper in the canonical file only", calls_helper + helper, calls_helper,
       "`helper` is not defined exactly once in every duplicate file — the moved reference would "
       "re-bind (issue #279)"},
      {"a helper defined twice in one file", calls_helper + helper, calls_helper + helper + helper,
       "`helper` is not defined exactly once in every duplicate file — the moved reference would "
       "re-bind (issue #279)"},
      {"a helper with another body", calls_helper + helper,
       calls_helper + "fn helper(x: i32) -> i32 { x * 3 }\n",
       "`helper` is defined differently across the duplicate files — the moved reference would "
       "re-bind (issue #279)"},
      {"a type imported by the same declaration passes",
       "use std::collections::HashMap;\npub fn moved() -> HashMap<u8, u8> { HashMap::new() }\n",
       "use std::collections::HashMap;\n\npub fn moved() -> HashMap<u8, u8> { HashMap::new() }\n",
       ""},
      {"a type imported through another declaration",
       "use std::collections::HashMap;\npub fn moved() -> HashMap<u8, u8> { HashMap::new() }\n",
       "use std::collections::{HashMap};\npub fn moved() -> HashMap<u8, u8> { HashMap::new() }\n",
       "`use` declarations binding `HashMap` differ across the duplicate files (issue #279)"},
      {"an alias binds the name differently",
       "use std::collections::HashMap;\npub fn moved() -> HashMap<u8, u8> { HashMap::new() }\n",
       "use std::collections::BTreeMap as HashMap;\npub fn moved() -> HashMap<u8, u8> { "
       "HashMap::new() }\n",
       "`use` declarations binding `HashMap` differ across the duplicate files (issue #279)"},
      {"an unknown name with a glob import anywhere", "pub fn moved(r: &mut dyn Read) {}\n",
       "use std::io::*;\npub fn moved(r: &mut dyn Read) {}\n",
       "`Read` may be bound by a glob `use …::*` — not mechanically decidable (v1 gate, issue "
       "#279)"},
      {"a macro outside the table without a glob import", "pub fn moved() { panic!(\"no\") }\n",
       "pub fn moved() { panic!(\"no\") }\n",
       "`panic` cannot be proven binding-stable across the duplicate files (v1 gate, issue #279)"},
      {"a struct type the function takes is judged like a value name",
       "pub fn moved(p: Point) -> i32 { 0 }\n", "pub fn moved(p: Point) -> i32 { 0 }\n",
       "`Point` cannot be proven binding-stable across the duplicate files (v1 gate, issue #279)"},
      {"a primitive type at the head of a path is bound everywhere",
       "pub fn moved(b: u8) -> u32 { u32::from(b) + i64::MAX as u32 }\n",
       "pub fn moved(b: u8) -> u32 { u32::from(b) + i64::MAX as u32 }\n", ""},
      {"a file's own type named like a primitive is judged as a definition",
       "pub fn moved(b: u8) -> u32 { u32::from(b) }\n",
       "struct u32;\npub fn moved(b: u8) -> u32 { u32::from(b) }\n",
       "`u32` is not defined exactly once in every duplicate file — the moved reference would "
       "re-bind (issue #279)"},
      {"type parameters and their bounds are not judged",
       "pub fn moved<T: Clone>(x: T) -> T { x }\n", "pub fn moved<T: Clone>(x: T) -> T { x }\n",
       ""},
      {"a method name that an impl block of a site file mentions",
       "pub fn moved(s: &str) -> usize { s.frob() }\n",
       "struct S;\nimpl S { fn frob(&self) -> usize { 1 } }\npub fn moved(s: &str) -> usize { "
       "s.frob() }\n",
       "`frob` may resolve to an impl-defined method the move would re-bind (v1 gate, issue #279)"},
      {"a free name that is also a struct field",
       "pub fn moved() -> i32 { limit() }\nfn limit() -> i32 { 1 }\n",
       "struct Cfg { limit: i32 }\npub fn moved() -> i32 { limit() }\nfn limit() -> i32 { 1 }\n",
       "`limit` matches a definition nested inside another item (impl/mod/enum) — resolution is "
       "not mechanically decidable (v1 gate, issue #279)"},
      {"a free name that is also an enum variant", "pub fn moved() -> i32 { Idle }\n",
       "enum State { Idle }\npub fn moved() -> i32 { Idle }\n",
       "`Idle` matches a definition nested inside another item (impl/mod/enum) — resolution is "
       "not mechanically decidable (v1 gate, issue #279)"},
      {"the smallest failing name is reported", "pub fn moved() { zeta(); alpha(); }\n",
       "pub fn moved() { zeta(); alpha(); }\n",
       "`alpha` cannot be proven binding-stable across the duplicate files (v1 gate, issue #279)"},
      // beta is accepted first; its own free names are judged before gamma, largest first.
      {"an accepted helper's names are judged right after it",
       "pub fn moved() { beta(); gamma(); }\nfn beta() { undefined_x(); }\n",
       "pub fn moved() { beta(); gamma(); }\nfn beta() { undefined_x(); }\n",
       "`undefined_x` cannot be proven binding-stable across the duplicate files (v1 gate, issue "
       "#279)"},
      {"the moved names themselves are never judged",
       "pub fn even(n: u32) -> bool { n == 0 || odd(n - 1) }\npub fn odd(n: u32) -> bool { n != 0 "
       "&& even(n - 1) }\n",
       "pub fn even(n: u32) -> bool { n == 0 || odd(n - 1) }\npub fn odd(n: u32) -> bool { n != 0 "
       "&& even(n - 1) }\n",
       "",
       {"even", "odd"}},
  };
  // In the row with `beta`, `gamma` has no definition either, so naming `undefined_x` shows that
  // the names of an accepted helper come before the remaining ones. By contrast, `zeta` and
  // `alpha` both come from the moved function, and the smaller one is reported.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SiteFiles site_files({c.canonical, c.duplicate}, c.moved);
    // These names are exempt from judgement: each definition counts its own name as free, and
    // `even` and `odd` also call each other.
    const NameSet moved(c.moved.begin(), c.moved.end());
    const auto got =
        check_binding_stability(site_files.groups, site_files.files, rust().binding_sites, moved);
    // No value means that no name was refused, which the table writes as an empty string.
    EXPECT_EQ(got.value_or(""), c.refusal);
  }
}

} // namespace
} // namespace kovrix::core::refactor
