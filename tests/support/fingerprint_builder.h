// Hand-built fingerprints for tests of pairing and clustering.
#pragma once

#include "core/detection/fingerprint.h"

#include <cstdint>

namespace kovrix::testing {

/// A fingerprint over [start, end) of `file` whose hash is zero but for its first byte, so equal
/// `hash_byte`s mean equal hashes.
[[nodiscard]] core::Fingerprint fragment(std::uint8_t hash_byte, std::uint32_t file,
                                         std::uint64_t start, std::uint64_t end,
                                         std::uint64_t nodes = 50);

} // namespace kovrix::testing
