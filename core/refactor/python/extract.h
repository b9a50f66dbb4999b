// The Python extract renderer: the shared function is defined at module level, just before the
// top-level statement that holds the first copy.
#pragma once

#include "core/refactor/extract.h"
#include "core/refactor/withheld.h"

namespace kovrix::core::refactor {

/// A `def` at the start of the line of the top-level statement around the first copy. A copy
/// inside a function keeps its own (deeper) indentation; a module-level copy is indented by four
/// spaces per line. The call is "name(a, b)" with no indentation and no line end, since it
/// replaces the statements only. The helper hands back `context.returned` (in a module or class
/// body, every name the copy binds there), ending in "return x, y", and the call becomes
/// "x, y = name(a, b)". None without sites or statements, for copies inside a class that use a
/// private name (`__name`), which Python mangles with the class's name only there, and
/// (`escaping_local`) when a name to hand back may be unbound at the copy's end, is deleted or
/// declared global in it, would be left unset by an exception a `try` or `with` around the copy
/// catches, or is closed over by a function the copy makes; and (`qualified_name`) for a
/// module-level copy that defines a function or class, whose qualified name would change.
[[nodiscard]] Offered<RenderedExtract> render_python_extract(const ExtractRenderContext& context);

} // namespace kovrix::core::refactor
