// The Rust extract renderer: the shared function goes right above the function that holds the
// first copy (an associated function when that one is in an impl), typed from the declarations in
// scope, with a placeholder type alias only for the types that cannot be read there.
#pragma once

#include "core/refactor/extract.h"

#include <optional>

namespace kovrix::core::refactor {

/// The helper, inserted at the start of the line of the first site's enclosing function, above
/// that function's doc comments and attributes, at the function's indentation, placed and called
/// as `rust_helper_placement` says. Parameters take their declared types (lent when the type is
/// not copied); where a type cannot be read it is `KovrixTodo`, aliased once per module at module
/// level with a TODO comment. The call has no ";" only when the copy ends its block with a tail
/// expression, which then stays one. None without sites, outside any function, or where the
/// placement refuses.
[[nodiscard]] std::optional<RenderedExtract>
render_rust_extract(const ExtractRenderContext& context);

} // namespace kovrix::core::refactor
