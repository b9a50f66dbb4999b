// The type of a value the copy's code gets from the workspace's own code, read from the
// declarations rather than inferred: a struct the copy builds, or what a called function or
// method is declared to return. Answered only where every declaration the call's name can reach
// in the copy's crates gives one type, and a helper beside the copy can write that type.
#pragma once

#include "core/refactor/rust/facts.h"
#include "core/refactor/workspace_declarations.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {

/// The type of the local `name` at byte `at` of `function` (in the file `source`), where the
/// binding in scope there is an untyped `let` that binds the name as its whole pattern, or as an
/// element of a tuple pattern, to a value whose type the workspace's declarations say:
/// - `Point { .. }`, `Point::new(..)` and `Point::default()` of a plain struct or enum: `Point`;
/// - `f(..)` and `crate::m::f(..)` (a path through the crate's own modules): the free function's
///   return type;
/// - `Point::f(..)` and `Self::f(..)`: the associated function's, `Self` written as the owner;
/// - `self.m(..)` in an impl of a plain type, `x.m(..)` where `x`'s type is known: the method's;
/// - `.unwrap()`, `.expect(..)` or `?` of one of those: what it yields.
/// None where a declaration of that name in reach returns another type, or one with the
/// function's or impl's own generics, or a type the copy's file cannot write (a reference, a
/// lifetime, a path, `impl`, `dyn`, or a type neither declared nor imported in the file).
[[nodiscard]] std::optional<std::string>
rust_workspace_local_type(TSNode function, std::string_view name, std::uint32_t at,
                          std::string_view source, const WorkspaceDeclarations& declarations,
                          RustCrateScope scope);

/// The type of `value`, an expression in `function` (a struct built, a function or method
/// called, a field read, `?` or `.unwrap()` of those), as the workspace's declarations give it
/// by the rules of `rust_workspace_local_type`, where a helper beside it can write that type.
[[nodiscard]] std::optional<std::string>
rust_workspace_value_type(TSNode function, TSNode value, std::string_view source,
                          const WorkspaceDeclarations& declarations, RustCrateScope scope);

/// `rust_workspace_value_type` as the wider reader of the types the file `source` cannot tell;
/// empty without declarations.
[[nodiscard]] RustWiderTypes rust_workspace_types(std::string_view source,
                                                  const WorkspaceDeclarations* declarations,
                                                  RustCrateScope scope);

/// Whether the bare type name `name`, written at `at` in the file `source`, is the one plain
/// struct or enum of the workspace that `scope` reaches under that name: the file declares it
/// without generics, or brings it in by name from its crate's own modules and from no other
/// crate.
[[nodiscard]] bool rust_names_workspace_type(TSNode at, std::string_view name,
                                             std::string_view source,
                                             const WorkspaceDeclarations& declarations,
                                             RustCrateScope scope);

/// Whether `type`, written at `at` in the file `source`, is one of the standard library's types
/// that are `Copy` (`Duration`, `Instant`, `Ordering`, the `std::net` addresses, `TypeId`, the
/// `NonZero` integers): written by its whole path, or by a name that every `use` of the file
/// bringing it in takes from that path (and at least one does), unaliased.
[[nodiscard]] bool rust_names_std_copy_type(TSNode at, std::string_view type,
                                            std::string_view source);

} // namespace kovrix::core::refactor
