/*
 * Feeds type texts to rust_unwrapped_type and compares the result with the inner value type, or
 * with no result when the text is not accepted. Matching is on the exact text, so a trailing space
 * or an unbalanced bracket is refused.
 */
#include "core/refactor/rust/item_types.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kovrix::core::refactor {
namespace {

struct UnwrapCase {
  std::string_view type;
  // Empty means refusal. With nested brackets the split is at the outer comma, so `HashMap<String,
  // Vec<u8>>` comes out whole.
  std::optional<std::string> yields;
};

TEST(RustUnwrappedTypeTest, TakesTheValueOutOfOptionAndResultOnly) {
  const UnwrapCase cases[] = {
      {"Option<u32>", "u32"},
      {"Result<Config, String>", "Config"},
      {"Result<HashMap<String, Vec<u8>>, (u8, u8)>", "HashMap<String, Vec<u8>>"},
      {"std::result::Result<[u8; 4], Error>", "[u8; 4]"},
      {"io::Result<usize>", "usize"},
      // A crate's own one-argument `Result` may put its argument anywhere.
      {"Result<Config>", std::nullopt},
      {"Result<A, B, C>", std::nullopt},
      {"Optional<u32>", std::nullopt},
      {"Option<u32> ", std::nullopt},
      {"Option<>", std::nullopt},
      {"Option<a>b>", std::nullopt},
      {"Vec<Option<u32>>", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rust_unwrapped_type(c.type), c.yields) << c.type;
}

} // namespace
} // namespace kovrix::core::refactor
