// The content evidence of a live analysis's clusters, kept from one run to the next: it reads
// every member's tokens, and a cluster found again with the same members over files still at
// the versions it was measured at measures the same.
#pragma once

#include "core/detection/cluster.h"
#include "core/detection/storage/file_table.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovrix::core {

/// Used by one thread at a time.
class KeptContentEvidence {
public:
  /// `attach_content_evidence(clusters, files)`, taking the fields the last call gave a cluster
  /// with the same id and members over files at the same versions, and measuring the others (on
  /// all threads); keeps this call's clusters for the next. Logs what that function logs.
  void attach(std::vector<RankedCluster>& clusters, const FileTable& files);

  /// Forgets every kept cluster.
  void clear() { kept_.clear(); }

  /// Clusters whose fields the last `attach` took from the call before.
  [[nodiscard]] std::size_t last_reused() const { return last_reused_; }

private:
  struct Kept {
    std::vector<Fingerprint> members;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> versions; // per member file, ascending
    double agreement = 0.0;
    double rename_consistency = 0.0;
    double literal_share = 0.0;
    bool substance_varies = false;
    std::uint64_t generation = 0; // of the last call that found it
  };
  std::unordered_multimap<std::string, Kept> kept_; // by cluster id
  std::size_t last_reused_ = 0;
  std::uint64_t generation_ = 0;
};

} // namespace kovrix::core
