// The Rust merge helper: a free function placed above the function that holds the canonical
// copy (and above that function's attributes).
#pragma once

#include "core/refactor/merge_render.h"

#include <optional>

namespace kovrix::core::refactor {

/// The helper for the context's copies; none without sites, when the canonical copy's last
/// statement does not end with ";" (a tail expression is its block's value, which a call
/// statement would drop), or when the canonical copy lies in no function.
[[nodiscard]] std::optional<RenderedHelper> render_rust_merge(const MergeRenderContext& context);

} // namespace kovrix::core::refactor
