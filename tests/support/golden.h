// Exact-output checks against files under tests/golden/. With KOVRIX_UPDATE_GOLDEN=1 in the
// environment the check rewrites the file instead; read the git diff afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kovrix::testing {

/// Compares `actual` with the bytes of KOVRIX_GOLDEN_DIR/`relative_path`. On a mismatch the
/// failure names the file, the first differing line and both texts.
[[nodiscard]] ::testing::AssertionResult matches_golden(std::string_view relative_path,
                                                        std::string_view actual);

} // namespace kovrix::testing
