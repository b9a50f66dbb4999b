// Statements that never normalise alike, for building runs of a chosen length.
#pragma once

#include <string>

namespace kovrix::testing {

/// The right-hand side of statement `i` (below 64): six terms, each a plain name or a call as
/// the bits of `i` say, so no two statements of a run normalise alike. Every name starts with
/// `prefix`.
[[nodiscard]] std::string distinct_expression(int i, const std::string& prefix);

} // namespace kovrix::testing
