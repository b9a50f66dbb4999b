// The Rust extract renderer: the shared function goes right above the function that holds the
// first copy, with a placeholder type alias standing in for the types a checker would work out.
#pragma once

#include "core/refactor/extract.h"

#include <optional>

namespace kovrix::core::refactor {

/// A free function (with the `KovrixTodo` alias and its TODO comment) inserted at the start of the
/// line of the first site's enclosing function, above that function's attributes, at the
/// function's indentation. The call ends with ";" only when the first copy does, so a copy that
/// ends in a tail expression stays one. None without sites or outside any function.
[[nodiscard]] std::optional<RenderedExtract>
render_rust_extract(const ExtractRenderContext& context);

} // namespace kovrix::core::refactor
