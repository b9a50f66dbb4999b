// The Rust side of a merge: the helper (an associated function of the impl that holds the
// canonical copy, or a free function above its enclosing function), and the Rust rules on what a
// parameter can carry without a type checker.
#pragma once

#include "core/refactor/merge_render.h"

#include <tree_sitter/api.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {

/// The helper for the context's copies, placed and called as `rust_helper_placement` says over
/// the context's `rust_facts`; none without sites, when the canonical copy's last statement does
/// not end with ";" (a tail expression is its block's value, which a call statement would drop),
/// or where the placement refuses (no enclosing function, a trait, `self` not borrowed, no facts
/// for every site).
[[nodiscard]] std::optional<RenderedHelper> render_rust_merge(const MergeRenderContext& context);

/// Why the parameters cannot be passed as written: a type naming the enclosing function's own
/// generic parameters or lifetimes, or a type whose value would move into the helper (only
/// primitives and references are passed as they are). None when all can.
[[nodiscard]] std::optional<std::string>
rust_merge_parameter_refusal(std::span<const HelperParameter> parameters,
                             const MergeSite& canonical, std::string_view source);

/// The type of a number literal (integer or floating) read from its suffix or its place (an
/// integer that indexes or bounds an indexing range is a `usize`, the value of a typed `let` has
/// that type, an argument of a non-generic function of this file has its parameter's type);
/// none when only type inference could tell.
[[nodiscard]] std::optional<std::string> rust_number_literal_type(TSNode literal,
                                                                  std::string_view source);

/// The type of the parameter that stands for a differing literal, given its node at every copy
/// (in site order; the first is the copy the helper body is made of): each literal's own type
/// by its kind, prefix and suffix (`&'static [u8; N]` for a byte string of N bytes, `u8` for a
/// byte, `&'static ::core::ffi::CStr` for a C string), and a number's by
/// `rust_number_literal_type`. Byte strings of different lengths share `&'static [u8]` only where
/// the helper hands the literal on as such a slice. Or the refusal: a literal in a pattern (a
/// parameter would bind a name there instead of matching), where a constant is needed, among a
/// macro's tokens (but within an argument of a formatting or assertion macro other than its format
/// string), or whose type the copies disagree on or only inference could tell.
[[nodiscard]] std::expected<std::string, std::string>
rust_literal_parameter_type(std::span<const TSNode> literals, std::string_view source);

} // namespace kovrix::core::refactor
