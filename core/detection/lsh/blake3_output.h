// The first kibibyte of the plain (unkeyed) BLAKE3 extendable output (XOF) of a short input, with
// its sixteen 64-byte output blocks worked out side by side in vector lanes. Not a general BLAKE3:
// there is no keyed mode, no streaming, and inputs longer than one 1,024-byte chunk are left to
// the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kovrix::core {

inline constexpr std::size_t kBlake3BlockBytes = 64;
inline constexpr std::size_t kBlake3OutputBytes = 16 * kBlake3BlockBytes;

/// Writes the first 1,024 bytes of the BLAKE3 extendable output of `input` to `out`: the very
/// bytes the library's finalize gives for that length, for any input. Picks the widest way this
/// processor has once, on first use. Thread-safe.
void blake3_output_1024(std::span<const std::uint8_t> input,
                        std::span<std::uint8_t, kBlake3OutputBytes> out);

/// The first 64 bytes of the same output (one output block, one compression). Thread-safe.
void blake3_output_64(std::span<const std::uint8_t> input,
                      std::span<std::uint8_t, kBlake3BlockBytes> out);

/// The ways `blake3_output_1024` can work: the library one block at a time, or this module's own
/// compression with eight (AVX2) or sixteen (AVX-512F) output blocks per pass.
enum class Blake3OutputWay : std::uint8_t { Library, Lanes8, Lanes16 };

/// Whether this build and processor can run `way`; the library always can.
[[nodiscard]] bool blake3_output_way_supported(Blake3OutputWay way);

/// `blake3_output_1024` by the given way, which must be supported; a way of our own still leaves
/// inputs longer than one chunk to the library. For tests and benchmarks.
void blake3_output_1024_by(Blake3OutputWay way, std::span<const std::uint8_t> input,
                           std::span<std::uint8_t, kBlake3OutputBytes> out);

} // namespace kovrix::core
