// The Rust extract renderer: the shared function goes right above the function that holds the
// first copy (an associated function when that one is in an impl), typed from the declarations in
// scope, with a placeholder type alias only for the types that cannot be read there.
#pragma once

#include "core/refactor/extract.h"
#include "core/refactor/withheld.h"

namespace kovrix::core::refactor {

/// The helper, inserted at the start of the line of the first site's enclosing function, above
/// that function's doc comments and attributes, at the function's indentation, placed and called
/// as `rust_helper_placement` says, `unsafe` or `const` where the copies run so. Parameters take
/// the types their declarations or plain initialisers give (lent when the type is not copied,
/// lent mutably where the copy changes a `mut` binding); where a type cannot be read it is
/// `KovrixTodo`, aliased once per module at module level with a TODO comment. The call has no ";"
/// only when the copy ends its block with a tail expression, which then stays one. None without
/// sites, outside any function, where the placement refuses, or where the helper could not build
/// once its types are written: the copies use an item local to their function, read different
/// types, change a value the helper could only copy, or move one of unknown type that the
/// caller still reads.
[[nodiscard]] Offered<RenderedExtract> render_rust_extract(const ExtractRenderContext& context);

} // namespace kovrix::core::refactor
