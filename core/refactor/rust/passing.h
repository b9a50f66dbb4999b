// How a value reaches a Rust helper, proven from its uses rather than guessed from its type:
// every place the copied statements use a free variable is put in a class, and a mode of
// passing (by value, `&` or `&mut`) is chosen only where every use fits it. A use that fits no
// class the engine knows leaves the variable without a mode, and the extract is withheld.
#pragma once

#include "core/refactor/sites.h"
#include "core/refactor/withheld.h"
#include "core/refactor/workspace_declarations.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {

/// The methods whose declarations the engine can read, by name: each with the type its impl is
/// for (or the trait that declares it) and how it takes its receiver.
struct RustMethodDeclarations {
  struct Method {
    std::string owner; // the last segment of the impl's type or of the trait's name
    bool in_trait = false;
    RustReceiver receiver = RustReceiver::Unknown;
  };
  std::map<std::string, std::vector<Method>, std::less<>> by_name;
  /// Every other file's methods, looked up by name when asked; null: the file's alone.
  const WorkspaceDeclarations* workspace = nullptr;
  /// The crates whose methods of `workspace` the copy's code can call.
  RustCrateScope scope;
};

/// The methods declared in the file that holds `any_node`, in impls and traits, and, with
/// `workspace`, those the files of the crates in `scope` declare: a method the copy calls may be
/// declared anywhere in its crate or in a crate it depends on.
[[nodiscard]] RustMethodDeclarations
rust_method_declarations(TSNode any_node, std::string_view source,
                         const WorkspaceDeclarations* workspace = nullptr,
                         RustCrateScope scope = {});

/// How `method`, called on a value of `receiver_type` (none where the type cannot be read),
/// takes its receiver: from the declarations that may be the one called (of that type and of
/// traits; of any type where the type is not known) together with the standard library's
/// methods that take their receiver the same way on every type that has them. Unknown where
/// nothing names the method, or two candidates disagree: a method of another crate proves nothing.
/// Every question about a receiver goes through here, so that declarations from more files can
/// be handed in without another rule.
[[nodiscard]] RustReceiver rust_method_receiver(const RustMethodDeclarations& declarations,
                                                std::string_view method,
                                                std::optional<std::string_view> receiver_type);

/// The uses of one free variable in a run, by what they need of the value.
struct RustUses {
  /// Uses that work as well through a reference, because Rust dereferences there: a receiver of
  /// a method proven to borrow its receiver, a field, an indexed base, a formatting argument.
  bool through_reference = false;
  /// Uses that need the value itself: an operand, an argument, a binding's value, a loop's or a
  /// match's subject, an element of a tuple or array, a receiver of a method that consumes it
  /// or that is not proven to borrow it.
  bool by_value = false;
  /// `&x` or `*x` taken in the run: through a lent `x` they would mean another type.
  bool borrowed_or_dereferenced = false;
  /// `&mut x` taken in the run.
  bool lent_mutably = false;
  /// A method proven to take `&mut self` called on it or on a part of it, or `&mut` taken of a
  /// part of it: through a reference only a `&mut` serves.
  bool mutating_method = false;
  /// The first method called on it or on a part of it that is not proven to borrow its receiver
  /// (shown in the log): only the value itself is sure to fit it.
  std::optional<std::string> unproven_receiver;
  /// A use that moves the value (or copies it: an argument, an operand of arithmetic, a
  /// binding's value, a receiver of a consuming method) and runs whenever the run runs: the
  /// caller's value ends its life inside the run, as it would inside a helper.
  bool moved_whenever_run = false;
  /// An argument of a macro other than the standard library's formatting, assertion and
  /// collection macros (shown in the log): a use only a copied value is sure to fit.
  std::optional<std::string> inside_macro;
  /// The first use the engine could not put in a class (shown in the log); none when every use
  /// has one.
  std::optional<std::string> unclassified;
};

/// The uses of `name` in the site's statements, up to a binding of the same name by the run
/// itself (after it the name is the run's own local). A binding of it in a nested block, where
/// uses after the block are the caller's again, leaves it unclassified. A method called on it is
/// looked up in the copy's file and, with `workspace`, in the files of the crates in `scope`.
/// With `workspace`, a macro of another crate that `path` (the copy's file) invokes uses its
/// arguments as that crate's table says.
[[nodiscard]] RustUses rust_uses_in_run(const MergeSite& site, std::string_view name,
                                        std::string_view source,
                                        const WorkspaceDeclarations* workspace = nullptr,
                                        RustCrateScope scope = {}, std::string_view path = {});

/// Where a type's name is looked up beyond the copy's file: the workspace's declarations and
/// the crates the copy's code reaches. Without declarations, the file alone.
struct RustTypeReach {
  const WorkspaceDeclarations* declarations = nullptr;
  RustCrateScope scope;
};

/// The bounds written on the type parameter `name` of the items around `any_node`, in its
/// declaration and in `where` clauses, each as written (`Fn(u8) -> u8`, `Copy`).
[[nodiscard]] std::vector<std::string> rust_generic_bounds(std::string_view name, TSNode any_node,
                                                           std::string_view source);

/// Whether a value of `type` is copied when passed: numbers, `bool`, `char`, `()`, shared
/// references, raw pointers, types of the file that derive `Copy`, type parameters of an item
/// around `any_node` bounded by `Copy`, and, with `reach`, the one plain type of the workspace
/// the name resolves to (`rust_names_workspace_type`) where it derives `Copy`.
[[nodiscard]] bool rust_type_is_copy(std::string_view type, TSNode any_node,
                                     std::string_view source, RustTypeReach reach = {});

/// Whether dropping a value of `type` runs no code but freeing memory, so that ending its life
/// earlier (by moving it into a helper) changes nothing the caller's later code runs under:
/// copied types, references, the standard library's strings, paths, boxes, options and
/// collections of such values, tuples and arrays of them, and structs and enums of the file
/// made of them with no `Drop` impl. False for a guard, a file, a reader and any type not read.
[[nodiscard]] bool rust_type_drop_is_plain(std::string_view type, TSNode any_node,
                                           std::string_view source, RustTypeReach reach = {});

/// Whether no value of `type` can hold a borrow of the caller's data: no reference, lifetime or
/// trait object in it, and every type named is a number, `bool`, `char`, one of the standard
/// library's owning types (strings, paths, boxes, options, collections) or `Copy` types, or a
/// struct or enum of the file or the workspace that takes no lifetime or type parameter.
[[nodiscard]] bool rust_type_holds_no_borrow(std::string_view type, TSNode any_node,
                                             std::string_view source, RustTypeReach reach = {});

/// A borrow taken from a value before a copy and used inside the copy or after it.
struct RustHeldBorrow {
  std::string by; // the local, or the loop, that holds it
  /// Only read through: proven to be a shared borrow, which a shared borrow or a copy of the
  /// value can live beside. A borrow not proven shared is taken to be mutable.
  bool shared = false;
};

/// A local of the copy's function, bound before the copy, that borrows from `name` or from a
/// field or element of it and is used inside the copy or after it, or a loop around the copy
/// that walks something borrowed from it: passing `name` by `&mut` (or moving it) would conflict
/// with that borrow, and passing it by `&` too where the borrow is mutable. None when there is
/// none; locals whose type is a plain number or `bool` hold no borrow. With several, a mutable
/// one is answered first.
[[nodiscard]] std::optional<RustHeldBorrow>
rust_borrow_held_across(const MergeSite& site, std::string_view name, std::string_view source,
                        const WorkspaceDeclarations* workspace = nullptr,
                        RustCrateScope scope = {});

/// Whether `child` is the last of `block`'s named children and a value that runs no code: a
/// literal, or a local read as the block's value.
[[nodiscard]] bool rust_is_inert_tail(TSNode child, TSNode block);

/// Whether nothing but drops runs between the end of the copy and the end of `name`'s scope,
/// in the order they ran: the copy ends the block that binds `name` (a literal, or a local read
/// as the block's value, may follow), and no other local of that block is bound between `name`
/// and the copy. Moving `name` into a helper then ends its life where it ended.
[[nodiscard]] bool rust_run_ends_scope_of(const MergeSite& site, std::string_view name,
                                          std::string_view source);

/// Why `name`, a value of a copied type, cannot be handed to a helper as a copy: a use the
/// engine cannot classify, or a change the copies make to it (`&mut` taken, a field or element
/// assigned through a `mut` binding) that their function reads afterwards, which the helper
/// would make to its own copy only. None when a copy serves.
[[nodiscard]] std::optional<Withheld>
rust_copy_refusal(std::span<const MergeSite> sites, std::string_view name, std::string_view source);

} // namespace kovrix::core::refactor
