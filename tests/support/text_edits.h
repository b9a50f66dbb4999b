// Applies an editor's text edits the way an editor does, to check what an edit would leave.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace kovrix::testing {

/// `text` with each LSP TextEdit of `edits` (an array; each range in the text as it stands
/// after the edits before it) applied in order.
[[nodiscard]] std::string apply_text_edits(std::string text, const nlohmann::json& edits);

} // namespace kovrix::testing
