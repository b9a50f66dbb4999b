// The signer of one file's tree: every fragment of the file signed from one pass over its
// streams. Its working parts are in tree_signer_impl.h.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/lsh.h"
#include "core/lang/shared.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace kovrix::core::lsh {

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

} // namespace kovrix::core::lsh
