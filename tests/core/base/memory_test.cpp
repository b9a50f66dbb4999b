#include "core/base/memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace kovrix::core::memory {
namespace {

// Under AddressSanitizer the sanitizer's allocator serves every block and glibc's counts and
// hand-back see none of them.
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
// Freed small blocks stay resident in the arena that served them; the hand-back sees them as
// held and returns them only past both bounds.
TEST(MemoryTest, FreedResidentBlocksAreHandedBackOnlyPastBothBounds) {
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kHeld = std::size_t{96} << 20;
  // A block allocated after them keeps them off the top of the heap, which the allocator
  // would shrink by itself.
  std::unique_ptr<char[]> plug;
  {
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(kHeld / kBlock);
    for (std::size_t i = 0; i < kHeld / kBlock; ++i) {
      blocks.emplace_back(new char[kBlock]);
      std::memset(blocks.back().get(), 1, kBlock);
    }
    plug.reset(new char[kBlock]);
  }
  const HeldMemory kept =
      release_free_memory_held_beyond(std::numeric_limits<std::size_t>::max(), 1);
  EXPECT_FALSE(kept.released);
  EXPECT_GE(kept.held_free, kHeld / 2);

  const HeldMemory handed = release_free_memory_held_beyond(std::size_t{32} << 20, 1);
  EXPECT_TRUE(handed.released);
  const HeldMemory after =
      release_free_memory_held_beyond(std::numeric_limits<std::size_t>::max(), 1);
  EXPECT_LT(after.held_free, kHeld / 2);
}
#endif

} // namespace
} // namespace kovrix::core::memory
