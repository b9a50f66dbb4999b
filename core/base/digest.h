// One-shot BLAKE3 digests of byte strings and their spellings. The caches' file names, report
// ids, source digests and token values all come from here, so a value never has two hashers
// that could drift apart.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core {

/// BLAKE3 of the bytes (32 bytes, the default output length).
[[nodiscard]] std::array<std::uint8_t, 32> blake3_digest(std::string_view bytes);
/// BLAKE3 of the bytes as 64 lower-case hex digits.
[[nodiscard]] std::string blake3_hex(std::string_view bytes);
/// The first 8 bytes of the BLAKE3 of the bytes, read little-endian.
[[nodiscard]] std::uint64_t blake3_u64(std::string_view bytes);

/// Two lower-case hex digits per byte, in order.
[[nodiscard]] std::string hex_digits(std::span<const std::uint8_t> bytes);

} // namespace kovrix::core
