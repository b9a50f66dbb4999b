/*
 * Builds one fingerprint whose hash is told apart by a single byte.
 */
#include "tests/support/fingerprint_builder.h"

namespace kovrix::testing {

core::Fingerprint fragment(std::uint8_t hash_byte, std::uint32_t file, std::uint64_t start,
                           std::uint64_t end, std::uint64_t nodes) {
  // Zeroes the remaining bytes, so equality rests on hash_byte alone.
  core::FingerprintHash hash{};
  hash[0] = hash_byte;
  return core::make_fingerprint(hash, start, end, nodes, file);
}

} // namespace kovrix::testing
