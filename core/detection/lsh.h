// MinHash signatures of fingerprints: the token streams read from a fragment's normalised tree
// (with or without imports, or as cross-language canonical tokens), their 5-token shingles, and
// the 128-slot minimum hashes. Banding signatures into candidate pairs lives elsewhere.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/lsh/token_streams.h"
#include "core/lang/shared.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovrix::core {

inline constexpr std::size_t kMinHashSlots = 128;
inline constexpr std::size_t kShingleLength = 5;

/// 128 unsigned 64-bit minimum hashes of one fragment; slots compare as unsigned integers.
struct MinHashSignature {
  std::array<std::uint64_t, kMinHashSlots> slots{};

  friend bool operator==(const MinHashSignature&, const MinHashSignature&) = default;
};

namespace detail {
/// The slot-wise minimum of `sig` and `values`, once by each way of folding this build has and
/// the processor runs (plain, and vectors of four or eight slots where it has them).
[[nodiscard]] std::vector<MinHashSignature> fold_min_each_way(const MinHashSignature& sig,
                                                              const MinHashSignature& values);
} // namespace detail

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

/// Signs many fingerprints of one file's tree with the results of `fingerprint_signature` and
/// `canonical_signature`, without reading each fragment's stream anew. A fragment's stream is a
/// contiguous range of the file's pre-order stream (with or without imports), so every shingle
/// of the file is hashed once and a signature is a range minimum over shingle positions; a
/// fragment nested in a left-out import subtree goes the plain way. Holds about 1 KiB per
/// distinct shingle of the file and 1/4 KiB per token; the tree must outlive the signer.
class TreeSigner {
public:
  TreeSigner(const lang::AstNode& root, std::optional<std::string_view> language);
  ~TreeSigner();
  TreeSigner(TreeSigner&&) noexcept;
  TreeSigner& operator=(TreeSigner&&) noexcept;

  /// Equals `fingerprint_signature`(fingerprint, root, language).
  [[nodiscard]] MinHashSignature signature(const Fingerprint& fingerprint);
  /// `signature` of every fragment into `out` (as long as `fragments`). The fragments signed
  /// from their whole subtree are signed together in one pass over the tree, which holds no
  /// per-token table.
  void signatures(std::span<const Fingerprint> fragments, std::span<MinHashSignature> out);
  /// As above, but where a fragment's signature is its `unique_signature` for want of a stream
  /// long enough, sets `unique` (as long as `fragments`) to 1 there and leaves `out` alone, as
  /// the caller only wants to know; elsewhere sets it to 0 (and then the signature may still be
  /// the unique one: `is_unique_signature` tells). May run on several threads at once, each
  /// with fragments and outputs of its own.
  void signatures(std::span<const Fingerprint> fragments, std::span<MinHashSignature> out,
                  std::span<std::uint8_t> unique);
  /// Makes a large tree's `signatures` of subtrees of many thousands of nodes cheap, at the cost
  /// of hashing every shingle of the file once (on all threads outside a parallel loop) and a
  /// KiB per thousand nodes: for a caller about to sign most of the file's fragments. Nothing
  /// for a smaller tree; signatures are the same either way. Call before any `signatures`.
  void prepare_large_subtrees();
  /// Equals `canonical_signature`(fingerprint, root, language).
  [[nodiscard]] MinHashSignature canonical(const Fingerprint& fingerprint);

private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace kovrix::core
