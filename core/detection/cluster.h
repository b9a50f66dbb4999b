// Clusters: surviving candidate pairs closed transitively into components, each component
// thinned to one occurrence per overlapping family of ranges, scored and ranked worst first.
// Pruning nested clusters (cluster/subsume) and content evidence (content) come afterwards.
#pragma once

#include "core/detection/cluster/closure.h"
#include "core/detection/cluster/ranking.h"
#include "core/detection/fingerprint.h"
#include "core/detection/lsh.h"
#include "core/detection/pair.h"
#include "core/detection/storage/file_table.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core {

// Closing pairs and ranking clusters are this stage's steps too.
using cluster::close_pairs;
using cluster::Component;
using cluster::filter_and_close_pairs;
using cluster::log_ranked_clusters_built;
using cluster::rank_clusters;

/// The embedding vector of each embedded fragment, by fragment index, as the provider gave it.
using EmbeddingsByFragment = std::map<std::uint64_t, std::vector<float>>;

/// One group of copies: the detection engine's output record.
struct RankedCluster {
  std::string id;                   ///< 16 lower-case hex digits of the smallest member hash
  std::vector<Fingerprint> members; ///< in fragment-index order
  double content_agreement = 1.0;
  double content_rename_consistency = 0.0;
  double content_literal_share = 0.0;
  bool content_substance_varies = false;
  double weight = 0.0;
  double structural = 0.0;
  double token_jaccard = 0.0;
  double embedding_cos = 0.0;

  /// Builds a cluster with its weight and id; the content fields start at 1.0, 0.0, 0.0, false.
  [[nodiscard]] static RankedCluster create(std::vector<Fingerprint> members, double structural,
                                            double token_jaccard, double embedding_cos);

  friend bool operator==(const RankedCluster&, const RankedCluster&) = default;
};

/// 16 lower-case hex digits of the hash's first 8 bytes, byte 0 first.
[[nodiscard]] std::string short_hex_id(const FingerprintHash& hash);

/// Cosine similarity of two embeddings in single precision (fused multiply-add for the dot
/// product), clamped to [0, 1]; a vector of norm at most the f32 epsilon counts as zero.
[[nodiscard]] double cosine_similarity(std::span<const float> x, std::span<const float> y);

/// The component's occurrences: per file, one fragment per family of overlapping ranges, ascending
/// by index. Of a family, the members whose hash also occurs in another file of the component are
/// preferred (all members when none has such a copy); of those the longest range, the first in
/// (start, end descending, index) order among equals. Out-of-range indices are ignored.
[[nodiscard]] std::vector<std::uint64_t> cluster_members(std::span<const Fingerprint> fingerprints,
                                                         std::span<const std::uint64_t> component);

/// The occurrences of one component split into copies of one size, given each occurrence's
/// normalised node count and byte span: no member of a part is more than `kSizeMismatchRatio`
/// times another in either measure. Closure can chain pairs across that ratio (a fragment pairs
/// with a region, the region with a longer one). Each part holds the occurrences within the
/// ratio of its representative, the largest (by nodes, then bytes) not yet placed, so every
/// occurrence has a part. Parts hold positions, ascending; they come out largest representative
/// first.
[[nodiscard]] std::vector<std::vector<std::size_t>>
size_parts(std::span<const std::uint64_t> nodes, std::span<const std::uint64_t> spans);

/// Builds clusters in component order, every component on all analysis threads at the first call.
/// Holds views of the fragments, the signatures used for token Jaccard, the embeddings and the
/// trees: all must outlive the iterator.
///
/// Each family of overlapping members in one file gives one occurrence, represented by the member
/// `cluster_members` keeps (its hash, signature and embedding). With the trees, an occurrence
/// covers the family's region: the keeper joined with the family's other candidates (those with
/// an exact copy elsewhere when the keeper has one) that are runs of the same parent overlapping
/// or touching it, and with the next family's region when it continues the same run of children.
/// Without the trees it is the keeper's own range. Two occurrences count as structurally equal
/// when they share a fragment hash (for single fragments: equal hashes). A component whose
/// occurrences differ in size beyond the survival filter's ratio gives one cluster per part of
/// `size_parts` with at least two occurrences.
class RankedClusterIter {
public:
  RankedClusterIter(std::vector<Component> components, std::span<const Fingerprint> fingerprints,
                    SignatureView signatures, const EmbeddingsByFragment& embeddings,
                    const FileTable* files = nullptr);

  /// The next cluster: of the current component's parts, then of the next component with at
  /// least two members; none when exhausted.
  [[nodiscard]] std::optional<RankedCluster> next();
  /// Every cluster `next` has still to give, in its order.
  [[nodiscard]] std::vector<RankedCluster> rest();

private:
  void build_all();

  std::vector<Component> components_;
  bool built_started_ = false;
  std::vector<std::vector<RankedCluster>> built_; // the clusters of each component
  std::size_t next_built_ = 0;
  std::size_t next_in_built_ = 0;
  std::span<const Fingerprint> fingerprints_;
  SignatureView signatures_;
  const EmbeddingsByFragment* embeddings_;
  const FileTable* files_;
};

} // namespace kovrix::core
