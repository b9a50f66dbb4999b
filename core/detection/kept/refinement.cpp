#include "core/detection/kept/refinement.h"

#include "core/base/log.h"
#include "core/detection/cluster/merge.h"
#include "core/detection/cluster/subsume.h"

#include <algorithm>
#include <bit>
#include <type_traits>

namespace kovrix::core {

namespace {

// A list's cluster at a position, whether the list holds the clusters or where they are held.
const RankedCluster& kept_refinement_at(const std::vector<RankedCluster>& clusters, std::size_t i) {
  return clusters[i];
}
const RankedCluster& kept_refinement_at(const std::vector<const RankedCluster*>& clusters,
                                        std::size_t i) {
  return *clusters[i];
}

// The groups of two or more clusters by `key_of(cluster, key)` (which fills `key`), each a list
// of positions in ascending order; the groups in order of their first position. Clusters are
// sorted by a hash of their key rather than each key held in a map: most clusters are alone, and
// a list of a run's clusters is too long for an allocation or two apiece. `hashes` holds each
// cluster's `cluster::FileIdsHash` of its key, or is empty for them to be worked out here.
template <typename Clusters, typename KeyOf>
std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::size_t>>>
kept_refinement_groups(const Clusters& clusters, const KeyOf& key_of,
                       std::span<const std::uint64_t> hashes = {}) {
  std::vector<std::uint32_t> key;
  std::vector<std::pair<std::size_t, std::size_t>> by_hash; // hash, position
  by_hash.reserve(clusters.size());
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (!hashes.empty()) {
      by_hash.emplace_back(static_cast<std::size_t>(hashes[i]), i);
      continue;
    }
    key_of(kept_refinement_at(clusters, i), key);
    by_hash.emplace_back(cluster::FileIdsHash{}(key), i);
  }
  std::sort(by_hash.begin(), by_hash.end());
  std::vector<std::pair<std::vector<std::uint32_t>, std::vector<std::size_t>>> groups;
  for (std::size_t first = 0; first < by_hash.size();) {
    std::size_t last = first + 1;
    while (last < by_hash.size() && by_hash[last].first == by_hash[first].first)
      ++last;
    if (last - first >= 2) {
      // Keys of one hash are told apart exactly; positions come in ascending order.
      const std::size_t begin = groups.size();
      for (std::size_t at = first; at < last; ++at) {
        key_of(kept_refinement_at(clusters, by_hash[at].second), key);
        std::size_t g = begin;
        while (g < groups.size() && groups[g].first != key)
          ++g;
        if (g == groups.size())
          groups.emplace_back(key, std::vector<std::size_t>{});
        groups[g].second.push_back(by_hash[at].second);
      }
    }
    first = last;
  }
  std::erase_if(groups, [](const auto& group) { return group.second.size() < 2; });
  std::sort(groups.begin(), groups.end(),
            [](const auto& x, const auto& y) { return x.second.front() < y.second.front(); });
  return groups;
}

void kept_refinement_file_set(const RankedCluster& cluster, std::vector<std::uint32_t>& files) {
  files.clear();
  for (const Fingerprint& member : cluster.members)
    files.push_back(member.file_id);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
}

void kept_refinement_file_multiset(const RankedCluster& cluster,
                                   std::vector<std::uint32_t>& files) {
  files.clear();
  for (const Fingerprint& member : cluster.members)
    files.push_back(member.file_id);
  std::sort(files.begin(), files.end());
}

// The places in the list of the clusters of the groups worked out again, ascending.
template <typename Groups>
std::vector<std::size_t> kept_refinement_places(const Groups& groups,
                                                const std::vector<std::size_t>& again) {
  std::vector<std::size_t> places;
  for (const std::size_t g : again)
    places.insert(places.end(), groups[g].second.begin(), groups[g].second.end());
  std::sort(places.begin(), places.end());
  return places;
}

// The clusters whose flag is unset, in their order.
std::vector<RankedCluster> kept_refinement_unflagged(std::vector<RankedCluster>& clusters,
                                                     const std::vector<std::uint8_t>& flags) {
  std::vector<RankedCluster> out;
  out.reserve(clusters.size());
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (flags[i] == 0)
      out.push_back(std::move(clusters[i]));
  }
  return out;
}

} // namespace

std::uint64_t kept_file_set_hash(const RankedCluster& cluster) {
  std::vector<std::uint32_t> files;
  kept_refinement_file_set(cluster, files);
  return cluster::FileIdsHash{}(files);
}

template <typename Clusters>
std::vector<std::uint8_t>
KeptSubsumption::dropped_of(Clusters& clusters, std::span<const std::uint64_t> file_set_hashes) {
  ++generation_;
  const auto groups = kept_refinement_groups(clusters, kept_refinement_file_set, file_set_hashes);
  std::vector<std::uint8_t> dropped(clusters.size(), 0);
  const auto shape_of = [&](const std::vector<std::size_t>& positions) {
    Kept shape;
    for (const std::size_t i : positions) {
      const RankedCluster& cluster = kept_refinement_at(clusters, i);
      shape.signals.push_back(std::bit_cast<std::uint64_t>(cluster.structural));
      shape.signals.push_back(std::bit_cast<std::uint64_t>(cluster.embedding_cos));
      shape.sizes.push_back(cluster.members.size());
      for (const Fingerprint& member : cluster.members)
        shape.members.push_back({member.start_byte, member.end_byte, member.file_id});
    }
    return shape;
  };
  // Whether a kept group is `positions` as they are now, read in place.
  const auto same_shape = [&](const Kept& kept, const std::vector<std::size_t>& positions) {
    if (kept.sizes.size() != positions.size())
      return false;
    std::size_t member = 0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const RankedCluster& cluster = kept_refinement_at(clusters, positions[k]);
      if (kept.sizes[k] != cluster.members.size() ||
          kept.signals[2 * k] != std::bit_cast<std::uint64_t>(cluster.structural) ||
          kept.signals[2 * k + 1] != std::bit_cast<std::uint64_t>(cluster.embedding_cos))
        return false;
      for (const Fingerprint& m : cluster.members) {
        if (!(kept.members[member++] == Range{m.start_byte, m.end_byte, m.file_id}))
          return false;
      }
    }
    return true;
  };
  std::vector<std::size_t> again; // groups worked out again
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& [files, positions] = groups[g];
    const auto found = kept_.find(files);
    if (found != kept_.end() && found->second.generation != generation_ &&
        same_shape(found->second, positions)) {
      found->second.generation = generation_;
      for (std::size_t k = 0; k < positions.size(); ++k)
        dropped[positions[k]] = found->second.dropped[k];
      ++last_reused_;
      continue;
    }
    again.push_back(g);
  }

  // The groups are independent, so the groups worked out again are subsumed together, apart
  // from the rest, in their order in the list. Clusters held here lend themselves to the part
  // and are handed back; clusters held elsewhere are copied.
  const std::vector<std::size_t> places = kept_refinement_places(groups, again);
  std::vector<RankedCluster> part;
  part.reserve(places.size());
  for (const std::size_t i : places) {
    if constexpr (std::is_same_v<Clusters, std::vector<RankedCluster>>)
      part.push_back(std::move(clusters[i]));
    else
      part.push_back(*clusters[i]);
  }
  const std::vector<std::uint8_t> part_dropped = cluster::subsumed_clusters(part);
  for (std::size_t k = 0; k < places.size(); ++k) {
    dropped[places[k]] = part_dropped[k];
    if constexpr (std::is_same_v<Clusters, std::vector<RankedCluster>>)
      clusters[places[k]] = std::move(part[k]);
  }

  std::erase_if(kept_, [&](const auto& entry) { return entry.second.generation != generation_; });
  for (const std::size_t g : again) {
    const auto& [files, positions] = groups[g];
    Kept entry = shape_of(positions);
    entry.generation = generation_;
    for (const std::size_t i : positions)
      entry.dropped.push_back(dropped[i]);
    kept_.insert_or_assign(files, std::move(entry));
  }
  return dropped;
}

std::vector<RankedCluster> KeptSubsumption::subsume(std::vector<RankedCluster> clusters) {
  last_reused_ = 0;
  // Each decision is logged as it is made: with those logs wanted, every group is worked out.
  if (log::enabled(log::Level::Debug, "kovrix_core::cluster::subsume")) {
    kept_.clear();
    return cluster::subsume_clusters(std::move(clusters));
  }
  const std::vector<std::uint8_t> dropped = dropped_of(clusters);
  return kept_refinement_unflagged(clusters, dropped);
}

std::vector<RankedCluster>
KeptSubsumption::subsume(std::vector<const RankedCluster*> clusters,
                         std::span<const std::uint64_t> file_set_hashes) {
  last_reused_ = 0;
  if (log::enabled(log::Level::Debug, "kovrix_core::cluster::subsume")) {
    kept_.clear();
    std::vector<RankedCluster> copies;
    copies.reserve(clusters.size());
    for (const RankedCluster* cluster : clusters)
      copies.push_back(*cluster);
    return cluster::subsume_clusters(std::move(copies));
  }
  const std::vector<std::uint8_t> dropped = dropped_of(clusters, file_set_hashes);
  std::vector<RankedCluster> out;
  out.reserve(static_cast<std::size_t>(std::count(dropped.begin(), dropped.end(), 0)));
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (dropped[i] == 0)
      out.push_back(*clusters[i]);
  }
  return out;
}

std::vector<RankedCluster> KeptMerges::merge(std::vector<RankedCluster> clusters,
                                             const FileTable& files, std::size_t* merges) {
  last_reused_ = 0;
  // Merges are logged in group order: with those logs wanted, every group is worked out.
  if (log::enabled(log::Level::Debug, "kovrix_core::cluster::merge")) {
    kept_.clear();
    return cluster::merge_shifted_clusters(std::move(clusters), files, merges);
  }
  ++generation_;
  const auto groups = kept_refinement_groups(clusters, kept_refinement_file_multiset);
  const auto versions_of = [&](const std::vector<std::uint32_t>& multiset) {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> versions;
    for (std::size_t k = 0; k < multiset.size(); ++k) {
      if (k == 0 || multiset[k] != multiset[k - 1])
        versions.emplace_back(multiset[k], files.version(multiset[k]));
    }
    return versions;
  };
  std::vector<std::uint8_t> merged_away(clusters.size(), 0);
  std::size_t count = 0;
  std::vector<std::size_t> again;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& [multiset, positions] = groups[g];
    const auto found = kept_.find(multiset);
    if (found != kept_.end() && found->second.generation != generation_ &&
        found->second.clusters.size() == positions.size() &&
        found->second.versions == versions_of(multiset) &&
        std::equal(positions.begin(), positions.end(), found->second.clusters.begin(),
                   [&](std::size_t i, const RankedCluster& kept) { return clusters[i] == kept; })) {
      Kept& entry = found->second;
      entry.generation = generation_;
      for (std::size_t k = 0; k < positions.size(); ++k)
        merged_away[positions[k]] = entry.merged_away[k];
      for (const auto& [place, merged] : entry.merged)
        clusters[positions[place]] = merged;
      count += entry.merges;
      ++last_reused_;
      continue;
    }
    again.push_back(g);
  }

  // The groups are independent, so the groups worked out again are merged together, apart from
  // the rest, in their order in the list.
  const std::vector<std::size_t> places = kept_refinement_places(groups, again);
  std::vector<RankedCluster> part;
  part.reserve(places.size());
  for (const std::size_t i : places)
    part.push_back(clusters[i]);
  std::vector<std::uint8_t> part_merged_away;
  count += cluster::merge_shifted_clusters_in_place(part, files, part_merged_away);

  std::erase_if(kept_, [&](const auto& entry) { return entry.second.generation != generation_; });
  std::vector<std::size_t> place_in_part(clusters.size(), 0);
  for (std::size_t k = 0; k < places.size(); ++k)
    place_in_part[places[k]] = k;
  for (const std::size_t g : again) {
    const auto& [multiset, positions] = groups[g];
    Kept entry;
    entry.generation = generation_;
    entry.versions = versions_of(multiset);
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const std::size_t i = positions[k];
      const std::size_t at = place_in_part[i];
      entry.clusters.push_back(clusters[i]);
      entry.merged_away.push_back(part_merged_away[at]);
      if (part_merged_away[at] == 0 && !(part[at] == clusters[i]))
        entry.merged.emplace_back(k, part[at]);
    }
    // A merge replaces one cluster of the group and takes another away: the count is the
    // number taken away.
    entry.merges = static_cast<std::size_t>(
        std::count(entry.merged_away.begin(), entry.merged_away.end(), std::uint8_t{1}));
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const std::size_t i = positions[k];
      merged_away[i] = part_merged_away[place_in_part[i]];
      clusters[i] = std::move(part[place_in_part[i]]);
    }
    kept_.insert_or_assign(multiset, std::move(entry));
  }
  if (merges != nullptr)
    *merges = count;

  return kept_refinement_unflagged(clusters, merged_away);
}

} // namespace kovrix::core
