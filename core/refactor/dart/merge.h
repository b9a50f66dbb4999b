// The Dart merge helper: a void function placed on the line above the function that holds the
// canonical copy.
#pragma once

#include "core/refactor/merge_render.h"

#include <optional>

namespace kovrix::core::refactor {

/// The helper for the context's copies; none without sites or when the canonical copy lies in
/// no function.
[[nodiscard]] std::optional<RenderedHelper> render_dart_merge(const MergeRenderContext& context);

} // namespace kovrix::core::refactor
