// Every way Rust code binds a name, in one table: the forms that introduce names (`let` and
// let-else, function and closure parameters, match arms, `if let` and `while let` with their
// chains, `for`) and, inside their patterns, each pattern kind with what it binds. What a copy
// reads then resolves to a binding inside it, one around it, or an item, and a name that
// resolves to none of them is said, never dropped. Reads the raw tree-sitter tree; no types.
#pragma once

#include "core/refactor/rust/crate_macros.h"
#include "core/refactor/sites.h"
#include "core/refactor/tree_helpers.h"
#include "core/refactor/withheld.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {

/// The syntax that introduces a name.
enum class RustBindingForm : std::uint8_t {
  Let,              // `let p = v;`
  LetElse,          // `let p = v else { .. };`
  Parameter,        // a function's parameter
  ClosureParameter, // `|p| ..`, `|p: T| ..`
  MatchArm,         // `p => ..`, `p if guard => ..`
  LetCondition,     // `if let`, `while let`, each `let` of a chain, an if-let guard
  For,              // `for p in v { .. }`
};

/// How a binding holds its part of the matched value.
enum class RustBindingMode : std::uint8_t {
  Value,  // `x`, `mut x`: the part itself (moved or copied)
  Ref,    // `ref x`: `&` to the part
  RefMut, // `ref mut x`: `&mut` to the part
};

/// One step from a pattern's root to a bound name: where in the matched value the name sits.
struct RustPatternStep {
  enum class Kind : std::uint8_t {
    Field,   // field `field` of the struct or struct variant `path` (`S { field, .. }`)
    Element, // element `index` of the tuple struct or tuple variant `path` (`S(_, x)`)
    Tuple,   // element `index` of a tuple (`(_, x)`)
    Deref,   // the value behind a reference (`&x`, `&mut x`)
    Slice,   // an element or a subslice of a slice or array (`[x, ..]`)
  };
  Kind kind = Kind::Field;
  std::string path; // the struct or variant as written (`Src::A`); empty for the others
  std::string field;
  std::size_t index = 0;
};

/// A name a pattern binds.
struct RustBinding {
  std::string name;
  /// The leaf that spells it: an `identifier` or a `shorthand_field_identifier`.
  TSNode leaf{};
  RustBindingMode mode = RustBindingMode::Value;
  /// `mut x`, `mut` in a field shorthand: the binding itself may be assigned.
  bool mutable_binding = false;
  /// From the pattern's root to the name; empty when the name is the whole pattern (`x`,
  /// `mut x`, `ref x`, `x @ ..`).
  std::vector<RustPatternStep> steps;
};

/// The parts of a pattern, a leaf that binds its text or a subtree that reads (a constant or a
/// range bound, a path, a guard, a type), as the free-variable walk must treat them (also a
/// parameter, a closure's parameter list or a match arm's pattern with its guard), in source order.
/// A plain identifier binds unless it starts with an upper-case letter below the pattern's root:
/// `None`, `MAX`, `Red` there name a constant, a unit struct or a unit variant, as Rust's naming
/// convention has them.
[[nodiscard]] std::vector<PatternPart> rust_pattern_parts(TSNode pattern, std::string_view source);

/// The names `pattern` binds, in source order, each with its mode and place. An or-pattern
/// lists each alternative's bindings.
[[nodiscard]] std::vector<RustBinding> rust_pattern_bindings(TSNode pattern,
                                                             std::string_view source);

/// A node that binds names, with where they are visible.
struct RustBindingSite {
  RustBindingForm form = RustBindingForm::Let;
  /// The node of the form (`let_declaration`, `parameter`, `match_arm`, `let_condition`,
  /// `for_expression`, or the closure's `closure_parameters` for an untyped closure parameter).
  TSNode site{};
  TSNode pattern{};
  /// Bytes in which the names are in scope: the rest of the block after a `let`, a function's
  /// or closure's body, an arm's guard and value, the rest of a let chain with the branch or
  /// loop body it guards, a loop's body.
  SiteRange scope;
  std::vector<RustBinding> bindings;
};

/// Every binding site in `root`'s subtree (`root` included), in pre-order.
[[nodiscard]] std::vector<RustBindingSite> rust_binding_sites(TSNode root, std::string_view source);

/// The site and binding `name` is read from at byte `at`: of the sites whose scope holds `at`
/// and that bind `name`, the one that starts last (a shadowing binding hides the one it
/// shadows). None when no binding of `sites` reaches `at`.
struct RustBindingInScope {
  const RustBindingSite* site = nullptr;
  const RustBinding* binding = nullptr;
};
[[nodiscard]] std::optional<RustBindingInScope>
rust_binding_in_scope(const std::vector<RustBindingSite>& sites, std::string_view name,
                      std::uint64_t at);

/// Whether `name`, read where `at` is and bound by no pattern around it, names an item the
/// engine can point to: an item of the file, a name a `use` brings in (a glob import may bring
/// any), an extern crate, a generic const parameter, a name an item-level macro invocation
/// spells (`thread_local!`), or a name of the prelude.
[[nodiscard]] bool rust_names_item(TSNode at, std::string_view name, std::string_view source);

/// Why the copies' reads do not resolve to `parameters` and items: each read of a name, taken
/// at its place, reaches a binding inside the copy, one around it (which must be a parameter),
/// or none. A read that reaches none must name an item (`rust_names_item`) or stand among the
/// tokens of a macro that does not evaluate them as expressions (that macro's own);
/// otherwise `unresolved_name`. A binding around a copy that is no parameter, or a parameter
/// no read of any copy takes from around it, is `binding_scope`. None when every read of every
/// copy resolves.
/// A token of a quoting macro of another crate (`quote!`), resolved through `macros`, that
/// reads no variable is no read at all.
[[nodiscard]] std::optional<Withheld> rust_unresolved_read(std::span<const MergeSite> sites,
                                                           std::span<const std::string> parameters,
                                                           std::string_view source,
                                                           const RustMacroResolution& macros = {});

/// Whether the site's statements mention `name`, where a variable could be read, only as tokens
/// that a quoting macro of another crate (`quote! { name }`), resolved through `macros`, takes
/// as they stand: no variable of that name is read, so a helper needs none.
[[nodiscard]] bool rust_only_quoted(const MergeSite& site, std::string_view name,
                                    std::string_view source, const RustMacroResolution& macros);

} // namespace kovrix::core::refactor
