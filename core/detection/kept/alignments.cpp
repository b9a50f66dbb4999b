#include "core/detection/kept/alignments.h"

#include "core/base/parallel.h"
#include "core/detection/cluster/align.h"

#include <algorithm>
#include <tuple>

namespace kovrix::core {

namespace {

// The cluster's files with their versions, ascending by file.
void kept_alignment_versions(const RankedCluster& cluster, const FileTable& files,
                             std::vector<std::pair<std::uint32_t, std::uint64_t>>& versions) {
  versions.clear();
  for (const Fingerprint& member : cluster.members) {
    if (std::none_of(versions.begin(), versions.end(),
                     [&](const auto& version) { return version.first == member.file_id; }))
      versions.emplace_back(member.file_id, files.version(member.file_id));
  }
  std::sort(versions.begin(), versions.end());
}

// Clusters looked up or copied per task: each is a handful of allocations.
constexpr std::size_t kAlignChunk = 256;

} // namespace

std::vector<RankedCluster> KeptAlignments::align(std::vector<RankedCluster> clusters,
                                                 const FileTable& files, std::uint64_t min_nodes,
                                                 std::size_t* changed) {
  std::vector<Kept> now(clusters.size());
  // Each cluster's files and the kept entry equal to it are looked for on all threads, and the
  // entries taken in order after: none is taken while they look, so each finds the first that
  // matches, which is the one to take unless an equal cluster before it took it.
  std::vector<std::size_t> keys(clusters.size());
  std::vector<Kept*> found(clusters.size(), nullptr);
  const auto find_entry = [&](std::size_t k, const Versions& versions) -> Kept* {
    auto at = std::lower_bound(index_.begin(), index_.end(), std::pair(keys[k], std::size_t{0}));
    for (; at != index_.end() && at->first == keys[k]; ++at) {
      Kept& earlier = kept_[at->second];
      if (!earlier.taken && earlier.min_nodes == min_nodes && earlier.versions == versions &&
          earlier.came_in() == clusters[k])
        return &earlier;
    }
    return nullptr;
  };
  parallel::for_each_index((clusters.size() + kAlignChunk - 1) / kAlignChunk, [&](std::size_t c) {
    Versions versions;
    for (std::size_t k = c * kAlignChunk; k < std::min(clusters.size(), (c + 1) * kAlignChunk);
         ++k) {
      keys[k] = std::hash<std::string>{}(clusters[k].id);
      kept_alignment_versions(clusters[k], files, versions);
      found[k] = find_entry(k, versions);
    }
  });
  std::vector<std::size_t> missing;
  last_reused_ = 0;
  Versions versions;
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    Kept* earlier = found[k];
    if (earlier != nullptr && earlier->taken) {
      kept_alignment_versions(clusters[k], files, versions);
      earlier = find_entry(k, versions);
    }
    now[k].min_nodes = min_nodes;
    if (earlier == nullptr) {
      kept_alignment_versions(clusters[k], files, now[k].versions);
      missing.push_back(k);
      continue;
    }
    // Taken whole: its files are at the versions it holds.
    earlier->taken = true;
    now[k].versions = std::move(earlier->versions);
    now[k].aligned = std::move(earlier->aligned);
    now[k].changed = earlier->changed;
    now[k].as_it_came = earlier->as_it_came;
    ++last_reused_;
  }

  // Each cluster aligns on its own: the list's alignment is the concatenation of its clusters'.
  auto made = parallel::map_indices(missing.size(), [&](std::size_t m) {
    std::size_t one = 0;
    const RankedCluster& cluster = clusters[missing[m]];
    auto aligned = cluster::align_copied_runs({cluster}, files, min_nodes, &one);
    const bool as_it_came = aligned.size() == 1 && aligned.front() == cluster;
    return std::tuple(std::move(aligned), one > 0, as_it_came);
  });
  for (std::size_t m = 0; m < missing.size(); ++m) {
    now[missing[m]].aligned = std::move(std::get<0>(made[m]));
    now[missing[m]].changed = std::get<1>(made[m]);
    now[missing[m]].as_it_came = std::get<2>(made[m]);
  }

  // Most clusters align as they came: those are handed on as they came, their kept alignment
  // standing for them too; only the others are copied.
  std::size_t total = 0;
  for (const Kept& entry : now)
    total += entry.aligned.size();
  std::vector<RankedCluster> out;
  out.reserve(total);
  std::size_t count = 0;
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    count += now[k].changed ? 1U : 0U;
    if (now[k].as_it_came) {
      out.push_back(std::move(clusters[k]));
    } else {
      out.insert(out.end(), now[k].aligned.begin(), now[k].aligned.end());
      now[k].cluster = std::move(clusters[k]);
    }
  }
  // The entries are kept in one list, found by the hash of their id: no allocation apiece.
  kept_ = std::move(now);
  index_.clear();
  index_.reserve(keys.size());
  for (std::size_t k = 0; k < keys.size(); ++k)
    index_.emplace_back(keys[k], k);
  std::sort(index_.begin(), index_.end());
  if (changed != nullptr)
    *changed = count;
  return out;
}

} // namespace kovrix::core
