// The C# extract renderer: the shared method becomes the first member of the type that holds the
// copies, with `object` standing in for the types a checker would have to work out.
#pragma once

#include "core/refactor/extract.h"
#include "core/refactor/withheld.h"

namespace kovrix::core::refactor {

/// A private method right after the opening brace of the first site's type, indented one level
/// deeper than the type: static unless the copies use the instance. Its parameters take the
/// type every copy's declaration writes (`object` with a TODO comment where that is `var`), by
/// `ref` for a variable the run changes through a member unless its type is shown to be a class;
/// its return type is `void`, or `object` with a TODO comment when a copy returns a value outside
/// nested functions. The call is "Name(a, ref b);". Withheld without sites, when the type has no
/// member list, and as `csharp/helper_facts.h` says: `type_disagrees` (also when a name is a
/// variable of one copy's method and not of another's), `static_context`, `value_type_write`.
[[nodiscard]] Offered<RenderedExtract> render_csharp_extract(const ExtractRenderContext& context);

} // namespace kovrix::core::refactor
