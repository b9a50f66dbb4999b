// A look at how deeply a JSON text nests, before any value is built from it: copying, writing
// or destroying a value recurses once per level, so a message of a few hundred kilobytes of
// brackets would exhaust a thread's stack long before it exhausted memory.
#pragma once

#include <cstddef>
#include <string_view>

namespace kovrix::lsp {

/// The deepest nesting of arrays and objects a message may have; no request of this server
/// comes near it.
inline constexpr std::size_t kMaxJsonDepth = 128;

/// False when `text` opens more than `limit` arrays or objects inside one another. Brackets
/// inside strings (escapes included) do not count; the text need not be valid JSON. One pass,
/// no recursion, no allocation.
[[nodiscard]] bool json_nesting_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

} // namespace kovrix::lsp
