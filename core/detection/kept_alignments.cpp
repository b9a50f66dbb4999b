/*
 * Aligns clusters one by one and keeps each result, so that a later call works only on those it
 * has no match for. A match needs the same id and `min_nodes`, an equal input cluster and the same
 * versions of its members' files. Matches leave `kept_` in cluster order, the rest are aligned in
 * parallel, and `kept_` is then rebuilt from this call's clusters alone.
 */
#include "core/detection/kept_alignments.h"

#include "core/base/parallel.h"
#include "core/detection/cluster/align.h"

#include <algorithm>

namespace kovrix::core {

namespace {

std::vector<std::pair<std::uint32_t, std::uint64_t>>
kept_alignment_versions(const RankedCluster& cluster, const FileTable& files) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> versions;
  for (const Fingerprint& member : cluster.members) {
    if (std::none_of(versions.begin(), versions.end(),
                     [&](const auto& version) { return version.first == member.file_id; }))
      versions.emplace_back(member.file_id, files.version(member.file_id));
  }
  // Ordered by file id, so equal sets of files and versions compare equal whatever order the
  // members came in: members in files 7, 3, 7 give one pair for 3, then one for 7.
  std::sort(versions.begin(), versions.end());
  return versions;
}

} // namespace

std::vector<RankedCluster> KeptAlignments::align(std::vector<RankedCluster> clusters,
                                                 const FileTable& files, std::uint64_t min_nodes,
                                                 std::size_t* changed) {
  std::vector<Kept> now(clusters.size());
  std::vector<std::size_t> missing;
  last_reused_ = 0;
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    Kept& entry = now[k];
    entry.min_nodes = min_nodes;
    entry.versions = kept_alignment_versions(clusters[k], files);
    auto [first, last] = kept_.equal_range(clusters[k].id);
    for (; first != last; ++first) {
      const Kept& earlier = first->second;
      if (earlier.min_nodes == min_nodes && earlier.versions == entry.versions &&
          earlier.cluster == clusters[k])
        break;
    }
    if (first == last) {
      missing.push_back(k);
      continue;
    }
    // The alignment is moved out, so the entry has to be erased as well: an equal cluster later in
    // the list would otherwise match an entry already emptied.
    entry.aligned = std::move(first->second.aligned);
    entry.changed = first->second.changed;
    kept_.erase(first);
    ++last_reused_;
  }

  // Each cluster aligns on its own: the list's alignment is the concatenation of its clusters'.
  auto made = parallel::map_indices(missing.size(), [&](std::size_t m) {
    std::size_t one = 0;
    auto aligned = cluster::align_copied_runs({clusters[missing[m]]}, files, min_nodes, &one);
    return std::pair(std::move(aligned), one > 0);
  });
  for (std::size_t m = 0; m < missing.size(); ++m) {
    now[missing[m]].aligned = std::move(made[m].first);
    now[missing[m]].changed = made[m].second;
  }

  std::vector<RankedCluster> out;
  std::size_t count = 0;
  kept_.clear();
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    // Copied rather than moved, since the entry holds its alignment for the next call.
    out.insert(out.end(), now[k].aligned.begin(), now[k].aligned.end());
    // Counts clusters, not what the aligner reports for each: reports of 0, 2 and 5 add up to 2.
    count += now[k].changed ? 1U : 0U;
    now[k].cluster = std::move(clusters[k]);
    std::string id = now[k].cluster.id;
    kept_.emplace(std::move(id), std::move(now[k]));
  }
  if (changed != nullptr)
    *changed = count;
  return out;
}

} // namespace kovrix::core
