// The subsumption and merging of a live analysis's clusters, kept from one run to the next. Both
// only ever relate clusters of one group (subsumption: clusters over the same set of files;
// merging: over the same files occurrence for occurrence), and a group's outcome follows from its
// own clusters in their order alone. So a group found again as it was (for merging: its files
// still at the version it was merged at) has the outcome it had, and only the groups a change
// touched are worked out again. A group of one cluster is never touched by either.
#pragma once

#include "core/detection/cluster.h"
#include "core/detection/cluster/file_ids_hash.h"
#include "core/detection/storage/file_table.h"

#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovrix::core {

/// The hash subsumption groups a cluster by: `cluster::FileIdsHash` of its files' ids, ascending
/// and each once.
[[nodiscard]] std::uint64_t kept_file_set_hash(const RankedCluster& cluster);

/// Used by one thread at a time.
class KeptSubsumption {
public:
  /// `cluster::subsume_clusters(clusters)`, taking the outcome of each group of clusters found
  /// again from the last call; keeps this call's groups for the next.
  [[nodiscard]] std::vector<RankedCluster> subsume(std::vector<RankedCluster> clusters);
  /// The same of clusters held elsewhere, ranked: only the survivors are copied. Given each
  /// cluster's `kept_file_set_hash`, in list order, a cluster alone over its files is never read;
  /// a hash only gathers clusters, their files decide a group.
  [[nodiscard]] std::vector<RankedCluster>
  subsume(std::vector<const RankedCluster*> clusters,
          std::span<const std::uint64_t> file_set_hashes = {});

  /// Forgets every kept group.
  void clear() { kept_.clear(); }

  /// Groups taken from the last call by the last `subsume`.
  [[nodiscard]] std::size_t last_reused() const { return last_reused_; }

private:
  // What subsumption reads of a member: its file and range.
  struct Range {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t file = 0;

    friend bool operator==(const Range&, const Range&) = default;
  };
  struct Kept {
    std::vector<std::uint64_t> signals; // per cluster: the bits of structural and embedding_cos
    std::vector<std::size_t> sizes;     // per cluster: its member count
    std::vector<Range> members;         // all clusters' members, in order
    std::vector<std::uint8_t> dropped;  // per cluster
    std::uint64_t generation = 0;
  };
  // Which clusters of the list are dropped, group by group; keeps this call's groups.
  // With `file_set_hashes` empty, each cluster's is worked out here.
  template <typename Clusters>
  std::vector<std::uint8_t> dropped_of(Clusters& clusters,
                                       std::span<const std::uint64_t> file_set_hashes = {});

  std::unordered_map<std::vector<std::uint32_t>, Kept, cluster::FileIdsHash> kept_;
  std::uint64_t generation_ = 0;
  std::size_t last_reused_ = 0;
};

/// Used by one thread at a time.
class KeptMerges {
public:
  /// `cluster::merge_shifted_clusters(clusters, files, merges)`, taking the outcome of each
  /// group of clusters found again from the last call; keeps this call's groups for the next.
  [[nodiscard]] std::vector<RankedCluster>
  merge(std::vector<RankedCluster> clusters, const FileTable& files, std::size_t* merges = nullptr);

  /// Forgets every kept group.
  void clear() { kept_.clear(); }

  /// Groups taken from the last call by the last `merge`.
  [[nodiscard]] std::size_t last_reused() const { return last_reused_; }

private:
  struct Kept {
    std::vector<RankedCluster> clusters;                           // as they came in
    std::vector<std::pair<std::uint32_t, std::uint64_t>> versions; // per file
    std::vector<std::uint8_t> merged_away;
    std::vector<std::pair<std::size_t, RankedCluster>> merged; // place in the group, cluster
    std::size_t merges = 0;
    std::uint64_t generation = 0;
  };
  std::unordered_map<std::vector<std::uint32_t>, Kept, cluster::FileIdsHash> kept_;
  std::uint64_t generation_ = 0;
  std::size_t last_reused_ = 0;
};

/// The kept groups of a live analysis's refinement: subsumption, merging, and subsumption again
/// after merges and alignment.
struct KeptRefinement {
  KeptSubsumption subsumed;
  KeptMerges merged;
  KeptSubsumption subsumed_again;

  void clear() {
    subsumed.clear();
    merged.clear();
    subsumed_again.clear();
  }
};

} // namespace kovrix::core
