// Counting a marker in rendered output, for tests that check how often a piece appears.
#pragma once

#include <cstddef>
#include <string_view>

namespace kovrix::testing {

/// Non-overlapping occurrences of `needle` (not empty) in `text`.
[[nodiscard]] std::size_t count_of(std::string_view text, std::string_view needle);

} // namespace kovrix::testing
