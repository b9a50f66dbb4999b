// The C# extract renderer: the shared method becomes the first member of the type that holds the
// copies, with `object` standing in for the types a checker would have to work out.
#pragma once

#include "core/refactor/extract.h"
#include "core/refactor/withheld.h"

namespace kovrix::core::refactor {

/// A private method right after the opening brace of the first site's type, indented one level
/// deeper than the type: static unless the copies use the instance, `unsafe` where a copy sits
/// in an unsafe context. Its parameters take the
/// type every copy's declaration writes (`object` with a TODO comment where that is `var`), by
/// `ref` for a variable in `written` (typed exactly, a `var` local as its value shows) and for a
/// variable the run changes through a member unless its type is shown to be a class. Without
/// `returns`, its return type is `void`, or `object` with a TODO comment when a copy returns a
/// value outside nested functions; the call is "Name(a, ref b);". The locals in `returned` come
/// back to the caller: one as the helper's value ("T x = Name(a);", `var` where the copy wrote
/// it), several through `out` parameters (their declarations in the body become assignments, or
/// go where they have no value; the call is "Name(a, out T x, out var y);"). With `returns`,
/// copies whose every path returns or throws (their end unreachable, as the compiler sees it)
/// keep their returns and the call hands the value on ("return
/// Name(a);", or "Name(a); return;" in a void method, "Name(a);" where every copy ends its
/// method); other copies get a `bool` helper that answers whether the copy returned, each leaving
/// `return;` becoming `return true;` and `return e;` becoming `{ result = e; return true; }` with
/// `out T result` (a name the copies' members do not use), the locals handed back all through
/// `out` parameters, and the call "if (Name(a)) return;" or "if (Name(a, out var result)) return
/// result;" (in a block of its own where two copies share a method). Withheld without sites, when
/// the type has no member list, as `escaping_local` when a returned local is not one plain
/// declaration among the run's own statements with a value (or a later statement of the run `x =
/// ...;`), is a `var` whose value does not show its type, or is used by a nested function or
/// through an address; as `writes_free_name` where `ref` cannot take a written variable
/// (`csharp_written_variable_type`); as `control_exit` for a return from a lambda, anonymous
/// method, accessor, async method or iterator, of a `ref`, or from methods of different return
/// types; as `never_completes` where a copy neither surely completes nor surely returns; as
/// `type_parameter` when a parameter's, a returned local's or the returned value's type names a
/// type parameter of a copy's method (the helper has none), when a copy's code names one, or a
/// parameter's type is not written in a method that has them; as `conditional_region` where a
/// copy or a variable it reads lies under a preprocessor condition; as `local_function` where a
/// copy calls a local function of its method; and as `csharp/helper_facts.h` says:
/// `type_disagrees` (also when a name is a variable of one copy's method and not of another's),
/// `static_context`, `value_type_write`.
[[nodiscard]] Offered<RenderedExtract> render_csharp_extract(const ExtractRenderContext& context);

} // namespace kovrix::core::refactor
