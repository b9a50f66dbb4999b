// The C# merge helper: a private static method that becomes the first member of the type that
// holds the copies, with trailing parameters that calls may leave out when they pass the default.
#pragma once

#include "core/refactor/merge_render.h"

#include <optional>

namespace kovrix::core::refactor {

/// The helper for the context's copies; none without sites or when the canonical site's type
/// has no body to insert the helper into.
[[nodiscard]] std::optional<RenderedHelper> render_csharp_merge(const MergeRenderContext& context);

} // namespace kovrix::core::refactor
