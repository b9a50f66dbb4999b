// The aligned copies of a live analysis's clusters, kept from one run to the next: aligning reads
// every pair's parents' children and hashes their subtrees, and a cluster found again, equal in
// every field, over files still at the version it was aligned at, aligns the same way.
#pragma once

#include "core/detection/cluster.h"
#include "core/detection/storage/file_table.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::core {

/// Used by one thread at a time.
class KeptAlignments {
public:
  /// `cluster::align_copied_runs` of `clusters`, taking what the last call made of a cluster
  /// found again and aligning the others (on all threads); keeps this call's clusters for the
  /// next. `changed` as there.
  [[nodiscard]] std::vector<RankedCluster> align(std::vector<RankedCluster> clusters,
                                                 const FileTable& files, std::uint64_t min_nodes,
                                                 std::size_t* changed = nullptr);

  /// Forgets every kept cluster.
  void clear() {
    kept_.clear();
    index_.clear();
  }

  /// Clusters taken from the last call by the last `align`.
  [[nodiscard]] std::size_t last_reused() const { return last_reused_; }

private:
  using Versions = std::vector<std::pair<std::uint32_t, std::uint64_t>>; // per file, ascending
  struct Kept {
    RankedCluster cluster; // as it came, unless it aligned as it came (then `aligned` holds it)
    std::uint64_t min_nodes = 0;
    Versions versions;
    std::vector<RankedCluster> aligned;
    bool changed = false;
    bool as_it_came = false; // whether `aligned` is the cluster alone, unchanged
    bool taken = false;      // by a cluster of the call under way

    [[nodiscard]] const RankedCluster& came_in() const {
      return as_it_came ? aligned.front() : cluster;
    }
  };
  std::vector<Kept> kept_;
  // Per kept entry, the hash of its cluster's id and its place, ascending: the id itself is
  // compared with the rest of the cluster.
  std::vector<std::pair<std::size_t, std::size_t>> index_;
  std::size_t last_reused_ = 0;
};

} // namespace kovrix::core
