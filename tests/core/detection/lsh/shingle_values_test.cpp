// Folding shingle values into a signature, by every way this build has.
#include "core/detection/lsh/shingle_values.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>

namespace kovrix::core::lsh {
namespace {

TEST(SignatureTest, EveryWayOfFoldingTakesTheUnsignedMinimum) {
  // Values either side of the top bit, equal ones, and the extremes: a signed compare, or a
  // lane taken from the wrong side, shows in some slot.
  std::mt19937_64 random(7);
  MinHashSignature sig;
  MinHashSignature values;
  for (std::size_t k = 0; k < kMinHashSlots; ++k) {
    sig.slots[k] = random();
    values.slots[k] = k % 5 == 0 ? sig.slots[k] : random();
  }
  sig.slots[1] = std::numeric_limits<std::uint64_t>::max();
  values.slots[2] = std::numeric_limits<std::uint64_t>::max();
  sig.slots[3] = 0;
  values.slots[4] = 0;
  sig.slots[6] = std::uint64_t{1} << 63;
  values.slots[6] = (std::uint64_t{1} << 63) - 1;
  MinHashSignature expected;
  for (std::size_t k = 0; k < kMinHashSlots; ++k)
    expected.slots[k] = std::min(sig.slots[k], values.slots[k]);
  const auto folds = fold_min_each_way(sig, values);
  ASSERT_FALSE(folds.empty());
  for (std::size_t way = 0; way < folds.size(); ++way)
    EXPECT_EQ(folds[way], expected) << "way " << way;
}

} // namespace
} // namespace kovrix::core::lsh
