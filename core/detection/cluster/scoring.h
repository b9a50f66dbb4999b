// Scoring a group of occurrences: the structural, token and embedding signals, each its mean
// over all pairs of occurrences, and the ranked cluster the occurrences make.
#pragma once

#include "core/detection/cluster.h"
#include "core/detection/cluster/occurrences.h"

#include <span>
#include <vector>

namespace kovrix::core::cluster {

/// The embedding scaled to norm 1 in single precision; all zeros when its norm is at most the
/// f32 epsilon.
[[nodiscard]] std::vector<float> normalised(std::span<const float> v);

/// The cosine of two normalised embeddings (fused multiply-add for the dot product), clamped to
/// [0, 1].
[[nodiscard]] double cosine_of_normalised(std::span<const float> x, std::span<const float> y);

/// The cluster of a set of at least two occurrences. Two occurrences count as structurally equal
/// when they share a fragment hash: for single fragments that is hash equality, for regions an
/// exact copy of some part of each. Each signal is its mean over all pairs of occurrences. A
/// region keeps its keeper's hash (and so the cluster its id) but reports its own range.
[[nodiscard]] RankedCluster occurrences_cluster(std::span<const Fingerprint> fingerprints,
                                                std::vector<Occurrence> occurrences,
                                                SignatureView signatures,
                                                const EmbeddingsByFragment& embeddings);

} // namespace kovrix::core::cluster
