/*
 * Compares the project's BLAKE3 output functions byte for byte with the blake3 library on the same
 * random inputs. One test forces each way of computing that the processor supports; the other
 * takes the way picked by default, along with the 64-byte function. Both stop comparing after five
 * failing inputs, so a broken way does not flood the log.
 */
#include "core/detection/lsh/blake3_output.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kovrix::core {
namespace {

// BLAKE3 output can be any length, and a shorter output is the beginning of a longer one.
std::vector<std::uint8_t> library_output(std::span<const std::uint8_t> input, std::size_t length) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, input.data(), input.size());
  std::vector<std::uint8_t> out(length);
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// Inputs of every length from empty to past one 1,024-byte chunk (block edges, the one-chunk
// limit, and the library's share beyond it), a few random byte strings of each.
std::vector<std::vector<std::uint8_t>> sample_inputs() {
  // The fixed seed gives both tests the same 3,303 inputs, three for each of 1,101 lengths, so a
  // failure can be repeated.
  std::mt19937 random(/*seed=*/1234);
  std::vector<std::vector<std::uint8_t>> inputs;
  for (std::size_t length = 0; length <= 1100; ++length) {
    for (int k = 0; k < 3; ++k) {
      std::vector<std::uint8_t> input(length);
      for (auto& byte : input)
        byte = static_cast<std::uint8_t>(random());
      inputs.push_back(std::move(input));
    }
  }
  return inputs;
}

TEST(Blake3OutputTest, EveryWayMatchesTheLibraryForEveryLength) {
  struct Way {
    std::string name;
    Blake3OutputWay way;
  };
  const std::vector<Way> ways = {{"library", Blake3OutputWay::Library},
                                 {"8 lanes", Blake3OutputWay::Lanes8},
                                 {"16 lanes", Blake3OutputWay::Lanes16}};
  const auto inputs = sample_inputs();
  bool any_own_way = false;
  for (const Way& w : ways) {
    if (!blake3_output_way_supported(w.way))
      continue;
    // Remembers whether anything but the library way was compared.
    any_own_way = any_own_way || w.way != Blake3OutputWay::Library;
    SCOPED_TRACE(w.name);
    std::size_t failures = 0;
    for (const auto& input : inputs) {
      std::array<std::uint8_t, kBlake3OutputBytes> out;
      // A known filler keeps bytes that a way fails to write from passing as the previous input's
      // output.
      out.fill(0xA5);
      blake3_output_1024_by(w.way, input, out);
      const auto expected = library_output(input, kBlake3OutputBytes);
      if (!std::equal(out.begin(), out.end(), expected.begin())) {
        ADD_FAILURE() << "input of " << input.size() << " bytes";
        // Leaves only the loop over inputs; the next way is still tried, with its own count.
        if (++failures == 5)
          break;
      }
    }
  }
  // The library way has to be there on every processor, as the others depend on instruction sets.
  EXPECT_TRUE(blake3_output_way_supported(Blake3OutputWay::Library));
  // Comes last, so the library way has been compared before the test is reported as skipped.
  if (!any_own_way)
    GTEST_SKIP() << "this processor has neither AVX2 nor AVX-512F";
}

TEST(Blake3OutputTest, PickedWayAndFirstBlockMatchTheLibrary) {
  std::size_t failures = 0;
  for (const auto& input : sample_inputs()) {
    std::array<std::uint8_t, kBlake3OutputBytes> wide;
    blake3_output_1024(input, wide);
    std::array<std::uint8_t, kBlake3BlockBytes> first;
    blake3_output_64(input, first);
    const auto expected = library_output(input, kBlake3OutputBytes);
    const bool wide_ok = std::equal(wide.begin(), wide.end(), expected.begin());
    // The 64 bytes are checked against the start of the 1,024-byte output, which spares a second
    // library call.
    const bool first_ok = std::equal(first.begin(), first.end(), expected.begin());
    // One failure covers both outputs of an input, so the limit of five counts inputs.
    if (!wide_ok || !first_ok) {
      ADD_FAILURE() << "input of " << input.size() << " bytes: 1,024 bytes "
                    << (wide_ok ? "equal" : "differ") << ", 64 bytes "
                    << (first_ok ? "equal" : "differ");
      if (++failures == 5)
        break;
    }
  }
}

} // namespace
} // namespace kovrix::core
