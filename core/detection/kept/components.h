// The ranked clusters of a live analysis's components, kept from one run to the next: a
// component found again with the same members, all in files still at the version it was built
// from, gives the same clusters, so only the components a change touched are built again.
#pragma once

#include "core/detection/cluster.h"
#include "core/detection/fingerprint.h"
#include "core/detection/pair.h"
#include "core/detection/storage/file_table.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kovrix::core {

/// Used by one thread at a time.
class KeptComponents {
public:
  /// The clusters `RankedClusterIter` makes of `components`, in its order, taking those of a
  /// component kept from the last call and building the rest; keeps this call's components for
  /// the next. `fragments` are the run's, each file's fingerprints in full and in order.
  [[nodiscard]] std::vector<RankedCluster> build(std::vector<Component> components,
                                                 std::span<const Fingerprint> fragments,
                                                 SignatureView signatures, const FileTable& files);

  /// `build`, answering where each cluster is held rather than a copy of it: in what is kept
  /// here for the next call. The clusters stay there, unchanged, until the next call or `clear`.
  /// Most of a large run's clusters are dropped by subsumption, so only the survivors need ever
  /// be copied.
  [[nodiscard]] std::vector<const RankedCluster*>
  build_in_place(std::vector<Component> components, std::span<const Fingerprint> fragments,
                 SignatureView signatures, const FileTable& files);

  /// The clusters of `build_in_place`, ranked as `rank_clusters` ranks them, each with its
  /// `kept_file_set_hash`: worked out once, when the cluster is built, rather than on each call.
  struct Ranked {
    std::vector<const RankedCluster*> clusters;
    std::vector<std::uint64_t> file_set_hashes;
  };
  [[nodiscard]] Ranked build_ranked_in_place(std::vector<Component> components,
                                             std::span<const Fingerprint> fragments,
                                             SignatureView signatures, const FileTable& files);

  /// Forgets every kept component.
  void clear() {
    kept_.clear();
    index_.clear();
    lists_.clear();
    key_lists_.clear();
  }

  /// Components taken from the last call by the last `build`.
  [[nodiscard]] std::size_t last_reused() const { return last_reused_; }

private:
  // What ranking and subsumption read of a cluster, worked out when it is built: the clusters
  // are read from all over memory, these in the order they are kept.
  struct ClusterKeys {
    double weight = 0.0;
    std::uint64_t id = 0; // the id's 16 hex digits as a number; ids compare so as numbers
    std::uint64_t file_set_hash = 0;
    bool numeric_id = false; // whether the id is 16 lower-case hex digits
  };
  struct Kept {
    std::vector<std::uint64_t> members; // file id << 32 | position in the file's fingerprints
    std::vector<std::pair<std::uint32_t, std::uint64_t>> versions; // per member file
    std::vector<RankedCluster> clusters;
    std::vector<ClusterKeys> keys; // per cluster
    bool taken = false;            // by a component of the call under way
  };
  // Names a fragment by its file and its place there.
  class Namer;
  // What a call found of its components among the kept entries.
  struct Lookup;

  // Takes the clusters of the components kept from the last call and builds the rest; after it
  // `lists_` holds each component's clusters, in component order.
  void take_or_build(std::vector<Component> components, std::span<const Fingerprint> fragments,
                     SignatureView signatures, const FileTable& files);
  // The first kept entry of hash `hash` that holds `names` over files still at their versions
  // and that no earlier component of this call took.
  [[nodiscard]] Kept* find_entry(std::uint64_t hash, const std::vector<std::uint64_t>& names,
                                 const FileTable& files);
  // Names each component's members and finds the entry it would take, on all threads.
  [[nodiscard]] Lookup look_up(const std::vector<Component>& components,
                               std::span<const Fingerprint> fragments, const FileTable& files,
                               const Namer& namer);
  // Takes the entries found, in component order, and notes the components to build anew.
  void take_found(const std::vector<Component>& components, const Namer& namer,
                  const FileTable& files, Lookup& lookup);
  // The clusters of each component of `missing`, as entries without members.
  [[nodiscard]] static std::vector<Kept> build_missing(const std::vector<Component>& components,
                                                       std::span<const std::size_t> missing,
                                                       std::span<const Fingerprint> fragments,
                                                       SignatureView signatures,
                                                       const FileTable& files);
  // Keeps the entries taken and those `built` for the next call, in component order.
  void keep(Lookup& lookup, std::vector<Kept> built, const FileTable& files);
  // Points `lists_` and `key_lists_` at the kept entries.
  void list_clusters();

  // The last call's components, in its order.
  std::vector<Kept> kept_;
  // Per entry of a component with every index in range, the hash of its members and its place,
  // ascending.
  std::vector<std::pair<std::uint64_t, std::size_t>> index_;
  std::vector<const std::vector<RankedCluster>*> lists_;
  std::vector<const std::vector<ClusterKeys>*> key_lists_; // each list's keys
  std::size_t last_reused_ = 0;
};

} // namespace kovrix::core
