// The C# extract renderer: the shared method becomes the first member of the type that holds the
// copies, with `object` standing in for the types a checker would have to work out.
#pragma once

#include "core/refactor/extract.h"
#include "core/refactor/withheld.h"

namespace kovrix::core::refactor {

/// A `private static` method right after the opening brace of the first site's type, indented one
/// level deeper than the type; its parameters are `object` with a TODO comment, its return type
/// `void`, or `object` with a TODO comment when a copy returns a value outside nested functions.
/// The call is "Name(a, b);". None without sites or when the type has no member list.
[[nodiscard]] Offered<RenderedExtract> render_csharp_extract(const ExtractRenderContext& context);

} // namespace kovrix::core::refactor
