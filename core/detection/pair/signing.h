// Signing a run's fragments: the signature of every fragment, file by file with one tree signer
// each, as a plain list or as the run's compact table, and the language-neutral signatures.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/lsh.h"
#include "core/detection/pair/run_signatures.h"
#include "core/detection/storage/file_table.h"

#include <cstddef>
#include <span>
#include <vector>

namespace kovrix::core::pairing {

/// The signature of every fragment, index-aligned with `fragments`: `fingerprint_signature` with
/// the fragment's tree (none when its file has no content) and language (none when its file is not
/// analysed).
/// Consecutive fragments of one file share one `TreeSigner`.
[[nodiscard]] std::vector<MinHashSignature>
fingerprint_signatures(std::span<const Fingerprint> fragments, const FileTable& files);

/// The same signatures as `fingerprint_signatures`, held as `RunSignatures`. Borrows
/// `fragments` and `files`. A file whose content carries the signatures of exactly its run of
/// `fragments` is not signed again (unless `min_code_width` exceeds 1); the others are signed on
/// all threads, their codes taking the fewest bytes (1, 2, or 8 for the values themselves) that
/// tell its values apart, and at least `min_code_width`, which changes no result.
[[nodiscard]] RunSignatures compact_fingerprint_signatures(std::span<const Fingerprint> fragments,
                                                           const FileTable& files,
                                                           std::size_t min_code_width = 1);

/// The language-neutral signature of every fragment, index-aligned with `fragments`; a fragment
/// without a language entry or without a tree gets its unique signature.
[[nodiscard]] std::vector<MinHashSignature>
canonical_signatures(std::span<const Fingerprint> fragments, const FileTable& files);

} // namespace kovrix::core::pairing
