// The C# merge helper: a private method that becomes the first member of the type that holds
// the copies, static unless they use the instance, with trailing parameters that calls may
// leave out when they pass the default and `ref` parameters for structs the copies change.
#pragma once

#include "core/refactor/merge_render.h"
#include "core/refactor/withheld.h"

#include <optional>

namespace kovrix::core::refactor {

/// Why no C# helper can stand for the copies, or none: a copy reads a variable of its method
/// that no parameter passes it (`type_disagrees`: the name is a field at the canonical copy),
/// the copies use the instance and one sits in a static member (`static_context`), or a variable a
/// parameter stands for is changed through a member where it cannot be shown to be a class or
/// passed by `ref`
/// (`value_type_write`).
[[nodiscard]] std::optional<Withheld> csharp_merge_refusal(const MergeRenderContext& context);

/// The helper for the context's copies; none without sites, when the canonical site's type has
/// no body to insert the helper into, or where `csharp_merge_refusal` refuses.
[[nodiscard]] std::optional<RenderedHelper> render_csharp_merge(const MergeRenderContext& context);

} // namespace kovrix::core::refactor
