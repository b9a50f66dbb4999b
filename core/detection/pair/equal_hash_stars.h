// Stars of fragments with equal hashes: the groups whose members are certainly alike, found by
// sorting on the hash's leading bytes rather than by comparing hashes.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/pair/stars.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kovrix::core::pairing {

/// The stars of the groups of fragments with equal hashes, sorted and unique.
[[nodiscard]] std::vector<FragmentPair>
equal_hash_star_pairs(std::span<const Fingerprint> fingerprints,
                      std::span<const std::uint32_t> star_classes);

/// The stars of the groups of `unique` fragments (indices into `fragments`) with equal hash and
/// byte range, sorted and unique: the fragments whose unique signatures are equal.
[[nodiscard]] std::vector<FragmentPair>
unique_signature_stars(std::span<const Fingerprint> fragments, std::vector<std::uint64_t> unique,
                       std::span<const std::uint32_t> star_classes);

} // namespace kovrix::core::pairing
