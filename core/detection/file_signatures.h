// The MinHash signatures of one file's fragments, made once when the file is fingerprinted and
// kept with its content, so that a run re-signs only the files whose content changed. It holds
// no fragments and knows nothing of runs: `RunSignatures` (pair/run_signatures.h) is the view
// over a run's files.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/lsh.h"
#include "core/lang/shared.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovrix::core {

/// The signatures of a file's fragments, in the order of its fingerprints. A signature that is
/// its fragment's `unique_signature` is not kept (`position` says so). The kept ones are coded
/// together: each slot as a code into the file's distinct values of that slot, since nested
/// fragments share most of their minima. Most slots of a file have a few dozen distinct values,
/// so each slot's codes take just the bits its count of values needs (none where every kept
/// signature agrees), packed one signature after another.
struct FileSignatures {
  /// `position` of a fragment whose signature is its unique signature.
  static constexpr std::uint32_t kUnique = std::numeric_limits<std::uint32_t>::max();
  /// Bytes past the last packed code, so that any code is read with one 8-byte load.
  static constexpr std::size_t kPackedTail = 8;

  /// Per fragment: the index of its signature among the kept ones, or `kUnique`.
  std::vector<std::uint32_t> position;
  /// With `width` 1, slot j of kept signature p is values[value_start[j] + code], the code
  /// taking bits [p * bit_start[128] + bit_start[j], p * bit_start[128] + bit_start[j + 1]) of
  /// `codes` (least significant bit first); with `width` 2 the code is the 2 bytes at
  /// (p * 128 + j) * 2; with `width` 8 the codes are the values.
  std::uint8_t width = 8;
  std::array<std::uint32_t, kMinHashSlots + 1> value_start{};
  std::array<std::uint16_t, kMinHashSlots + 1> bit_start{};
  std::vector<std::uint64_t> values;
  std::vector<std::uint8_t> codes;

  /// Slot `j` of kept signature `kept`.
  [[nodiscard]] std::uint64_t slot(std::size_t kept, std::size_t j) const;
  /// The code of slot `j` of kept signature `kept`, with `width` 1.
  [[nodiscard]] std::uint32_t packed_code(std::size_t kept, std::size_t j) const {
    const std::size_t bit = kept * bit_start[kMinHashSlots] + bit_start[j];
    const auto bits = static_cast<unsigned>(bit_start[j + 1] - bit_start[j]);
    std::uint64_t word = 0;
    std::memcpy(&word, codes.data() + bit / 8, sizeof word);
    if constexpr (std::endian::native == std::endian::big)
      word = std::byteswap(word);
    return static_cast<std::uint32_t>((word >> (bit % 8)) & ((std::uint64_t{1} << bits) - 1));
  }
  /// The codes of slots [first, first + out.size()) of kept signature `kept`, with `width` 1, as
  /// `packed_code` gives them: one load serves the codes of about 57 bits rather than each code
  /// taking its own.
  void packed_codes(std::size_t kept, std::size_t first, std::span<std::uint32_t> out) const {
    std::size_t bit = kept * bit_start[kMinHashSlots] + bit_start[first];
    std::uint64_t word = 0;
    unsigned held = 0; // bits of `word` not yet taken
    for (std::size_t k = 0; k < out.size(); ++k) {
      const auto bits = static_cast<unsigned>(bit_start[first + k + 1] - bit_start[first + k]);
      if (held < bits) {
        std::memcpy(&word, codes.data() + bit / 8, sizeof word);
        if constexpr (std::endian::native == std::endian::big)
          word = std::byteswap(word);
        word >>= bit % 8;
        held = 64 - static_cast<unsigned>(bit % 8);
      }
      out[k] = static_cast<std::uint32_t>(word & ((std::uint64_t{1} << bits) - 1));
      word >>= bits;
      held -= bits;
      bit += bits;
    }
  }
  /// Number of fragments the signatures are of.
  [[nodiscard]] std::size_t fragment_count() const { return position.size(); }
  /// Number of signatures kept.
  [[nodiscard]] std::size_t kept_count() const;
};

/// The signatures of `fragments`, all of one file whose normalised tree is `root`, as
/// `fingerprint_signatures` makes them with `language` (none for a file without one). Codes are
/// packed in bits (`width` 1) unless `min_code_width` asks for 2 bytes, or for 8 (the values
/// themselves), which changes no signature; a slot of more than 65536 values takes 8. The tree is
/// only read during the call.
[[nodiscard]] FileSignatures sign_file_fragments(const lang::AstNode& root,
                                                 std::optional<std::string_view> language,
                                                 std::span<const Fingerprint> fragments,
                                                 std::size_t min_code_width = 1);

/// Lets go of what signing keeps on each thread: its signing buffer (up to 1 MiB) and its shingle
/// memo (about 1.2 MiB). A parallel loop over files keeps them from file to file, and the threads
/// live on after it (the loops' threads are kept, as is a server's analysis thread): the thread
/// that ran such a loop calls this after it, so they do not lie under the phases that follow.
void release_signing_scratch();

} // namespace kovrix::core
