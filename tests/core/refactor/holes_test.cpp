/*
 * Checks how the texts of a hole are read and counted, and how the matched-position counter
 * behaves at its upper limit. Two holes count as one substitution when their text lists agree in
 * length, order and text; byte offsets play no part.
 */
#include "core/refactor/holes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace kovrix::core::refactor {
namespace {

TEST(HolesTest, CountDistinctSubstitutions) {
  struct Case {
    const char* name;
    std::vector<Substitution> substitutions;
    std::size_t expected;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"equal texts at three holes count once", {{"1", "2"}, {"1", "2"}, {"1", "2"}}, 1},
      {"the same texts in another order count twice", {{"1", "2"}, {"2", "1"}}, 2},
      {"a longer list differs", {{"a", "b"}, {"a", "b", "c"}}, 2},
      {"texts compare position by position", {{"ab", ""}, {"a", "b"}}, 2},
      {"repeats apart from each other", {{"x", "y"}, {"p", "q"}, {"x", "y"}, {"p", "q"}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(count_distinct_substitutions(c.substitutions), c.expected);
  }
}

TEST(HolesTest, SubstitutionOfAHoleIsItsTextsInSiteOrder) {
  // The second hole differs from the first in its offsets alone, the third in the order of its
  // texts. The lists are therefore 1, 2 twice and 2, 1 once, which makes two distinct
  // substitutions.
  const Hole first{{{"1", 10, 11}, {"2", 40, 41}}, "__literal__"};
  const Hole elsewhere{{{"1", 20, 21}, {"2", 50, 51}}, "__literal__"};
  const Hole swapped{{{"2", 30, 31}, {"1", 60, 61}}, "__literal__"};
  EXPECT_EQ(substitution_of(first), (Substitution{"1", "2"}));
  const std::vector<Substitution> substitutions = {
      substitution_of(first), substitution_of(elsewhere), substitution_of(swapped)};
  EXPECT_EQ(count_distinct_substitutions(substitutions), 2u);
}

TEST(HolesTest, MatchedPositionsSaturate) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Starting one below the maximum, the first call reaches it and the second must leave it there
  // instead of wrapping to 0.
  Residual residual{{}, kMax - 1};
  residual.add_matched_position();
  EXPECT_EQ(residual.matched_positions, kMax);
  residual.add_matched_position();
  EXPECT_EQ(residual.matched_positions, kMax);
}

} // namespace
} // namespace kovrix::core::refactor
