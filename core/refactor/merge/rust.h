// The Rust side of a merge: the helper (an associated function of the impl that holds the
// canonical copy, or a free function above its enclosing function), and the Rust rules on what a
// parameter can carry without a type checker.
#pragma once

#include "core/refactor/merge_render.h"

#include <tree_sitter/api.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {

/// The helper for the context's copies, placed and called as `rust_helper_placement` says; none
/// without sites, when the canonical copy's last statement does not end with ";" (a tail
/// expression is its block's value, which a call statement would drop), or where the placement
/// refuses (no enclosing function, a trait, `self` not borrowed).
[[nodiscard]] std::optional<RenderedHelper> render_rust_merge(const MergeRenderContext& context);

/// Why the parameters cannot be passed as written: a type naming the enclosing function's own
/// generic parameters or lifetimes, or a type whose value would move into the helper (only
/// primitives and references are passed as they are). None when all can.
[[nodiscard]] std::optional<std::string>
rust_merge_parameter_refusal(std::span<const HelperParameter> parameters,
                             const MergeSite& canonical, std::string_view source);

/// The type of an integer literal read from its suffix or its place (an index or a bound of an
/// indexing range is a `usize`, the value of a typed `let` has that type); none when only type
/// inference could tell.
[[nodiscard]] std::optional<std::string> rust_integer_literal_type(TSNode literal,
                                                                   std::string_view source);

} // namespace kovrix::core::refactor
