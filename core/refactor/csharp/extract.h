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
/// nested functions. The call is "Name(a, ref b);". The locals in `returned` come back to the
/// caller: one as the helper's value ("T x = Name(a);", `var` where the copy wrote it), several
/// through `out` parameters (their declarations in the body become assignments, or go where
/// they have no value; the call is "Name(a, out T x, out var y);"). Withheld without sites, when
/// the type has no member list, as `escaping_local` when a returned local is not one plain
/// declaration among the run's own statements with a value (or a later statement of the run `x =
/// ...;`), is a `var` whose value does not show its type, or is used by a nested function or
/// through an address; as `type_parameter` when a parameter's or a returned local's type names a
/// type parameter of a copy's method (the helper has none); and as `csharp/helper_facts.h` says:
/// `type_disagrees` (also when a name is a variable of one copy's method and not of another's),
/// `static_context`, `value_type_write`.
[[nodiscard]] Offered<RenderedExtract> render_csharp_extract(const ExtractRenderContext& context);

} // namespace kovrix::core::refactor
