/*
 * Applies edits one by one to a growing copy of the text, turning each line and character position
 * into a byte offset first.
 */
#include "tests/support/text_edits.h"

#include "core/refactor/positions.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace kovrix::testing {

std::string apply_text_edits(std::string text, const nlohmann::json& edits) {
  for (const auto& edit : edits) {
    // Captures text by reference, so positions are resolved against the result of the earlier
    // edits.
    const auto offset = [&](const nlohmann::json& p) {
      return core::refactor::position_to_byte_offset(text, p["line"], p["character"]);
    };
    const std::uint64_t start = offset(edit["range"]["start"]);
    const std::uint64_t end = offset(edit["range"]["end"]);
    text.replace(start, end - start, edit["newText"].get<std::string>());
  }
  return text;
}

} // namespace kovrix::testing
