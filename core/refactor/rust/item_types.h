// What the file's own items say of a value's type, with no inference: the struct or enum a
// literal or a variant builds, and the type a function or an inherent method of the file
// returns. Each answer is given only where the item is the one the name reaches: declared once
// in the file, at module level, in the module of the use or one around it, and without type
// parameters that would leave its type to inference.
#pragma once

#include <tree_sitter/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {

/// The struct or enum `name` names at `from`, as a type a helper beside it can write: declared
/// once in the file, with no generics but lifetimes, in `from`'s module or one around it, and
/// not imported under that name by any `use`. None otherwise.
[[nodiscard]] std::optional<TSNode> rust_file_type(TSNode from, std::string_view name,
                                                   std::string_view source);

/// How a helper's parameter writes a value of the file's type `item` named `name`: `Name`, or
/// `Name<'_, '_>` with one `'_` per lifetime it declares, which the caller's value then fixes.
[[nodiscard]] std::string rust_written_type(TSNode item, std::string_view name,
                                            std::string_view source);

/// The name a type written by `rust_written_type` has (`Sparkline` of `Sparkline<'_>`); empty
/// when its arguments are anything but elided lifetimes.
[[nodiscard]] std::string_view rust_type_name(std::string_view written);

/// The type of the value `path` builds at `from` when it names a variant of an enum of the file
/// (`Msg::Quit`, `Msg::Add(..)`, `Msg::Move { .. }`): the enum's name. None otherwise.
[[nodiscard]] std::optional<std::string> rust_variant_type(TSNode from, std::string_view owner,
                                                           std::string_view variant,
                                                           std::string_view source);

/// The type a call returns at `from`, read from the function's own signature in the file:
/// `owner` empty for a free function, else an inherent associated function or method of the
/// file's type `owner` (`method`: called as `x.f()`, so it must take `self`). `Self` in the
/// signature is written as `owner` would be, and the impl's lifetimes as `'_`. None where the
/// function is not found exactly once, or its return type names the function's own generics or
/// lifetimes, or `impl Trait`.
[[nodiscard]] std::optional<std::string> rust_call_returns(TSNode from, std::string_view owner,
                                                           std::string_view function, bool method,
                                                           std::string_view source);

/// What `.unwrap()` or `.expect(..)` yields of a value of `type`: `T` of `Option<T>`,
/// `Result<T, E>` or `io::Result<T>`; none for any other type.
[[nodiscard]] std::optional<std::string> rust_unwrapped_type(std::string_view type);

/// Whether `item` is declared at the level of its module (not inside a function, an impl or a
/// trait), in a module that holds `from`: what `from` reaches by the item's plain name.
[[nodiscard]] bool rust_module_item_around(TSNode item, TSNode from);

/// The elements of a list at its outer level (`A, B<C, D>, (E, F)`), split at commas and
/// trimmed; none where the brackets do not balance or an element is empty (a trailing comma is
/// allowed).
[[nodiscard]] std::optional<std::vector<std::string_view>>
rust_outer_list_elements(std::string_view inner);

} // namespace kovrix::core::refactor
