// How a value reaches a Rust helper, proven from its uses rather than guessed from its type:
// every place the copied statements use a free variable is put in a class, and a mode of
// passing (by value, `&` or `&mut`) is chosen only where every use fits it. A use that fits no
// class the engine knows leaves the variable without a mode, and the extract is withheld.
#pragma once

#include "core/refactor/sites.h"
#include "core/refactor/withheld.h"

#include <tree_sitter/api.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {

/// The uses of one free variable in a run, by what they need of the value.
struct RustUses {
  /// Uses that work as well through a reference, because Rust dereferences there: a method
  /// receiver (of a method that borrows its receiver), a field, an indexed base, a formatting
  /// argument.
  bool through_reference = false;
  /// Uses that need the value itself: an operand, an argument, a binding's value, a loop's or a
  /// match's subject, an element of a tuple or array, a receiver of a method that consumes it.
  bool by_value = false;
  /// `&x` or `*x` taken in the run: through a lent `x` they would mean another type.
  bool borrowed_or_dereferenced = false;
  /// `&mut x` taken in the run.
  bool lent_mutably = false;
  /// An argument of a macro other than the standard library's formatting, assertion and
  /// collection macros (shown in the log): a use only a copied value is sure to fit.
  std::optional<std::string> inside_macro;
  /// The first use the engine could not put in a class (shown in the log); none when every use
  /// has one.
  std::optional<std::string> unclassified;
};

/// The uses of `name` in the site's statements, up to a binding of the same name by the run
/// itself (after it the name is the run's own local). A binding of it in a nested block, where
/// uses after the block are the caller's again, leaves it unclassified.
[[nodiscard]] RustUses rust_uses_in_run(const MergeSite& site, std::string_view name,
                                        std::string_view source);

/// Whether a value of `type` is copied when passed: numbers, `bool`, `char`, `()`, shared
/// references, raw pointers, and types of the file that derive `Copy`.
[[nodiscard]] bool rust_type_is_copy(std::string_view type, TSNode any_node,
                                     std::string_view source);

/// A local of the copy's function, bound before the copy, that borrows from `name` and is used
/// inside the copy or after it: passing `name` by `&mut` (or moving it) would conflict with that
/// borrow. None when there is none; locals whose type is a plain number or `bool` hold no borrow.
[[nodiscard]] std::optional<std::string>
rust_borrow_held_across(const MergeSite& site, std::string_view name, std::string_view source);

/// Why `name`, a value of a copied type, cannot be handed to a helper as a copy: a use the
/// engine cannot classify, or a change the copies make to it (`&mut` taken, a field or element
/// assigned through a `mut` binding) that their function reads afterwards, which the helper
/// would make to its own copy only. None when a copy serves.
[[nodiscard]] std::optional<Withheld>
rust_copy_refusal(std::span<const MergeSite> sites, std::string_view name, std::string_view source);

} // namespace kovrix::core::refactor
