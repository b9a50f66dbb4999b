/*
 * Runs the BLAKE3 library's init, update and finalize sequence in one function, from which the hex
 * and integer forms are derived.
 */
#include "core/base/digest.h"

#include <blake3.h>

namespace kovrix::core {

std::array<std::uint8_t, 32> blake3_digest(std::string_view bytes) {
  // Stops the build if the library's default output length ever differs from the array size.
  static_assert(BLAKE3_OUT_LEN == 32);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return digest;
}

std::string blake3_hex(std::string_view bytes) {
  return hex_digits(blake3_digest(bytes));
}

std::uint64_t blake3_u64(std::string_view bytes) {
  const auto digest = blake3_digest(bytes);
  std::uint64_t value = 0;
  // Byte 7 goes in first and byte 0 ends lowest, so 01 02 then six zeros gives 0x0201 on any host.
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | digest[static_cast<std::size_t>(i)];
  return value;
}

std::string hex_digits(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    // High nibble first: 0xAF becomes "af".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

} // namespace kovrix::core
