#include "core/base/digest.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kovrix::core {
namespace {

// Cache file names, report ids and token values are these values: any change to them orphans
// every cache on disk and renames every cluster.
TEST(DigestTest, Blake3SpellingsKeepTheirValues) {
  struct Case {
    std::string_view bytes;
    std::string hex;
    std::uint64_t first_eight;
  };
  for (const Case& c : {
           Case{"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
                0xa6a1f9f5b94913afULL},
           Case{"a\xff"
                "b",
                "2739ddca802c7403dbcd80c1d096e2a82d5843703eeaef72e048dc034f1ac55b",
                0x03742c80cadd3927ULL},
       }) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(blake3_hex(c.bytes), c.hex);
    EXPECT_EQ(hex_digits(blake3_digest(c.bytes)), c.hex);
    EXPECT_EQ(blake3_u64(c.bytes), c.first_eight);
  }
}

TEST(DigestTest, HexDigitsAreTwoLowerCaseDigitsPerByte) {
  const std::array<std::uint8_t, 5> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x7c};
  EXPECT_EQ(hex_digits(bytes), "000fa0ff7c");
  EXPECT_EQ(hex_digits({}), "");
}

} // namespace
} // namespace kovrix::core
