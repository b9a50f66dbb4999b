// What the Rust extract must know about a copy beyond its free names, read from the raw tree
// without a type checker: the items and closures local to its function, the context the copy
// runs in (unsafe, const), the types that can be read plainly, and how the copy uses a free
// variable (writes through it, or leaves it to be read again).
#pragma once

#include "core/refactor/rust/scope_facts.h"
#include "core/refactor/sites.h"
#include "core/refactor/withheld.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {

/// Where a reading of types looks past the copy's file: given the function and a value in it (a
/// struct built, a function or method called, a field read), the type the workspace's
/// declarations give it, written as a helper beside the copy can write it. Empty: the file alone.
using RustWiderTypes = std::function<std::optional<std::string>(TSNode function, TSNode value)>;

/// Why no helper may take the copies' code wherever it goes, whichever refactoring builds it: a
/// macro the copies invoke may leave them (`macro_exit`), a copy begins or ends amid an item's
/// attributes (`split_attributes`), or an item a copy defines, which would move into the
/// helper, is used by the rest of its function (`local_item`). None when none holds. What the
/// helper's place cannot see is `rust_helper_placement`'s to say.
[[nodiscard]] std::optional<Withheld> rust_copies_refusal(std::span<const RustScopeFacts> facts);

/// The qualifiers the helper needs to be called where every copy is: "unsafe " when every copy
/// runs in an unsafe block or an unsafe fn, "const " when a copy is in a const fn, both in the
/// order Rust writes them; empty otherwise.
[[nodiscard]] std::string rust_helper_qualifiers(std::span<const MergeSite> sites,
                                                 std::string_view source);

/// The type of `name` as read at byte `at` of `function`, from the binding in scope there (a
/// shadowing `let` hides the one it shadows): its written type (a typed `let`, a parameter), or
/// the type of its initialiser where it is plain to read (a comparison or boolean operation, a
/// literal whose type is fixed, a cast, a field of a struct of the file, `format!`, `.len()`...).
/// None where only inference could tell, or no binding of it is in scope. With `wider`, a value
/// the file cannot type is asked of it.
[[nodiscard]] std::optional<std::string> rust_known_type(TSNode function, std::string_view name,
                                                         std::uint32_t at, std::string_view source,
                                                         const RustWiderTypes* wider = nullptr);

/// The type of the field a field expression (`p.stdout`, `self.len`) reads, where its value's type
/// is known and names a struct of the file declared without generics; none otherwise (`wider`
/// types the value it reads, as for `rust_known_type`).
[[nodiscard]] std::optional<std::string> rust_field_type(TSNode field_expression, TSNode function,
                                                         std::string_view source,
                                                         const RustWiderTypes* wider = nullptr);

/// Whether the statements may change the value `name` holds without assigning it: a field or
/// element of it assigned, `&mut` taken of it, it written to by `write!`, and with
/// `method_calls` also a method called on it or on a part of it (which may take `&mut self`).
[[nodiscard]] bool rust_run_writes_through(std::span<const TSNode> statements,
                                           std::string_view name, std::string_view source,
                                           bool method_calls);

/// Whether the copy's function reads `name` again once the copy has run: after the copy
/// (other copies included), anywhere in a loop around the copy, or in the copy itself on the
/// loop's next turn when the loop does not bind `name` afresh.
[[nodiscard]] bool rust_read_again(const MergeSite& site, std::string_view name,
                                   std::string_view source);

/// Whether `function` has type or const parameters of its own, named or written as `impl Trait`
/// in a parameter's type: the type of a value inside it may name one, which no helper beside it
/// can.
[[nodiscard]] bool rust_function_is_generic(TSNode function, std::string_view source);

/// The generic parameters every copy's function declares, as a helper beside them repeats them
/// so that the types and names the copies share keep their meaning.
struct RustCarriedGenerics {
  std::string parameters;             // "<'a, T: Clone + 'a, const N: usize>"
  std::string where_clause;           // "where T: Debug", or empty
  std::vector<std::string> arguments; // what the call names, in order: "T", "N"
  std::vector<std::string> lifetimes; // what the call leaves to inference: "'a"
};

/// The generics to carry: none when the functions declare no generic parameter, declare
/// different ones (parameters or `where` clause, white space aside), or ones a helper elsewhere
/// could not repeat (an attribute, a comment, a macro's metavariable, `Self`, `impl Trait` in a
/// parameter's type, which no call can name).
[[nodiscard]] std::optional<RustCarriedGenerics>
rust_carried_generics(std::span<const MergeSite> sites, std::string_view source);

/// Whether the value `name` is bound to in `function` borrows from `self`: its initialiser
/// mentions `self` (`mutably`: and takes a `&mut` or calls a `_mut` method).
[[nodiscard]] bool rust_binding_borrows_self(TSNode function, std::string_view name,
                                             std::string_view source, bool mutably);

/// The type `Self` is in `function`: that of the impl around it, when written as a plain name
/// with no generics of the impl's own; empty otherwise.
[[nodiscard]] std::string rust_impl_self_type(TSNode function, std::string_view source);

} // namespace kovrix::core::refactor
