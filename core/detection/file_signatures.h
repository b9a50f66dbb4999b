// The MinHash signatures of one file's fragments, made once when the file is fingerprinted and
// kept with its content, so that a run re-signs only the files whose content changed. It holds
// no fragments and knows nothing of runs: `RunSignatures` (pair.h) is the view over a run's files.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/lsh.h"
#include "core/lang/shared.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovrix::core {

/// The signatures of a file's fragments, in the order of its fingerprints. A signature that is
/// its fragment's `unique_signature` is not kept (`position` says so). The kept ones are coded
/// together: each slot as a code into the file's distinct values of that slot, since nested
/// fragments share most of their minima and a code is then mostly one byte.
struct FileSignatures {
  /// `position` of a fragment whose signature is its unique signature.
  static constexpr std::uint32_t kUnique = std::numeric_limits<std::uint32_t>::max();

  /// Per fragment: the index of its signature among the kept ones, or `kUnique`.
  std::vector<std::uint32_t> position;
  /// With `width` 1 or 2, slot j of kept signature p is values[value_start[j] + code], the code
  /// being the `width` bytes at (p * 128 + j) * width; with `width` 8 the codes are the values.
  std::uint8_t width = 8;
  std::array<std::uint32_t, kMinHashSlots + 1> value_start{};
  std::vector<std::uint64_t> values;
  std::vector<std::uint8_t> codes;

  /// Slot `j` of kept signature `kept`.
  [[nodiscard]] std::uint64_t slot(std::size_t kept, std::size_t j) const;
  /// Number of fragments the signatures are of.
  [[nodiscard]] std::size_t fragment_count() const { return position.size(); }
};

/// The signatures of `fragments`, all of one file whose normalised tree is `root`, as
/// `fingerprint_signatures` makes them with `language` (none for a file without one). Codes take
/// the fewest bytes (1, 2, or 8 for the values themselves) that tell a slot's values apart, and
/// at least `min_code_width`, which changes no signature. The tree is only read during the call.
[[nodiscard]] FileSignatures sign_file_fragments(const lang::AstNode& root,
                                                 std::optional<std::string_view> language,
                                                 std::span<const Fingerprint> fragments,
                                                 std::size_t min_code_width = 1);

/// Lets go of the calling thread's signing buffer. A parallel loop over files keeps each
/// thread's buffer (up to 1 MiB) from file to file; the thread that ran such a loop calls this
/// after it, since that thread lives on (a server's analysis thread) and would hold its buffer.
void release_signing_buffer();

} // namespace kovrix::core
