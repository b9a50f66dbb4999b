// MinHash signatures of fingerprints: the token streams read from a fragment's normalised tree
// (with or without imports, or as cross-language canonical tokens), their 5-token shingles, and
// the 128-slot minimum hashes. The streams, the shingles' values and the signer of a whole tree
// live in lsh/; banding signatures into candidate pairs lives elsewhere.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/lsh/token_streams.h"
#include "core/lang/shared.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovrix::core {

using lsh::Token;

inline constexpr std::size_t kMinHashSlots = 128;
inline constexpr std::size_t kShingleLength = 5;

/// 128 unsigned 64-bit minimum hashes of one fragment; slots compare as unsigned integers.
struct MinHashSignature {
  std::array<std::uint64_t, kMinHashSlots> slots{};

  friend bool operator==(const MinHashSignature&, const MinHashSignature&) = default;
};

/// Lets go of the calling thread's memo of shingle values (a thousand shingles' 1 KiB each),
/// which signing keeps from fragment to fragment and makes again when it next signs.
void release_shingle_memo();

/// Five consecutive tokens of a stream.
using Shingle = std::array<Token, kShingleLength>;

/// The signature of one fingerprint; `tree` is the root of its file's tree (none when the file
/// has none, which yields the unique signature).
[[nodiscard]] MinHashSignature fingerprint_signature(const Fingerprint& fingerprint,
                                                     std::optional<lang::AstNode> tree,
                                                     std::optional<std::string_view> language);

/// The signature over canonical tokens, for comparisons across languages.
[[nodiscard]] MinHashSignature canonical_signature(const Fingerprint& fingerprint,
                                                   std::optional<lang::AstNode> tree,
                                                   std::optional<std::string_view> language);

/// MinHash of the stream's shingles; fewer than 5 tokens give the unique signature.
[[nodiscard]] MinHashSignature minhash_signature(std::span<const Token> tokens,
                                                 const Fingerprint& fingerprint);

/// Slot-wise minimum over the shingles' hashes; all slots at the u64 maximum when empty.
[[nodiscard]] MinHashSignature minhash_update(std::span<const Shingle> shingles);

/// A signature derived from the fingerprint's hash and byte range alone, so that it agrees with
/// no other fragment's signature by chance.
[[nodiscard]] MinHashSignature unique_signature(const Fingerprint& fingerprint);

/// True when `signature` equals `unique_signature(fingerprint)`; most signatures are told apart
/// by their first eight slots, which cost one block of output.
[[nodiscard]] bool is_unique_signature(const MinHashSignature& signature,
                                       const Fingerprint& fingerprint);

} // namespace kovrix::core
