/*
 * Fills in the content evidence of clusters in place, measuring only those whose id, members and
 * file versions match no entry of the last call. A match has its four figures copied from the
 * entry, and the others are measured in parallel. `kept_` is then refilled from the finished
 * clusters, so an entry that goes unmatched in one call is gone by the next.
 */
#include "core/detection/kept_content.h"

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/detection/content.h"

#include <algorithm>

namespace kovrix::core {

namespace {

std::vector<std::pair<std::uint32_t, std::uint64_t>>
kept_content_versions(const RankedCluster& cluster, const FileTable& files) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> versions;
  versions.reserve(cluster.members.size());
  // Each id goes in with version 0 so that repeats are equal and `unique` drops them: members in
  // files 5, 2, 5 leave 2 and 5, and the table is asked once for each.
  for (const Fingerprint& member : cluster.members)
    versions.emplace_back(member.file_id, std::uint64_t{0});
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  for (auto& [id, version] : versions)
    version = files.version(id);
  return versions;
}

} // namespace

void KeptContentEvidence::attach(std::vector<RankedCluster>& clusters, const FileTable& files) {
  std::vector<Kept> now(clusters.size());
  std::vector<std::size_t> missing;
  last_reused_ = 0;
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    RankedCluster& cluster = clusters[k];
    Kept& entry = now[k];
    entry.versions = kept_content_versions(cluster, files);
    auto [first, last] = kept_.equal_range(cluster.id);
    for (; first != last; ++first) {
      const Kept& earlier = first->second;
      if (earlier.versions == entry.versions && earlier.members == cluster.members)
        break;
    }
    if (first == last) {
      missing.push_back(k);
      continue;
    }
    cluster.content_agreement = first->second.agreement;
    cluster.content_rename_consistency = first->second.rename_consistency;
    cluster.content_literal_share = first->second.literal_share;
    cluster.content_substance_varies = first->second.substance_varies;
    // The two member lists are equal, so the old one is taken over without a copy; its entry is
    // then erased, and no later cluster is compared with what is left.
    entry.members = std::move(first->second.members);
    kept_.erase(first);
    ++last_reused_;
  }

  // Each cluster reads the shared trees and texts and writes only its own fields.
  parallel::for_each_index(missing.size(), [&](std::size_t m) {
    // The indices in `missing` are distinct, so no two calls write to the same cluster or entry.
    RankedCluster& cluster = clusters[missing[m]];
    attach_content_evidence(cluster, files);
    now[missing[m]].members = cluster.members;
  });

  kept_.clear();
  kept_.reserve(clusters.size());
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    Kept& entry = now[k];
    // Reused and newly measured figures are both in the clusters by now, so one pass fills the
    // entries of either kind.
    entry.agreement = clusters[k].content_agreement;
    entry.rename_consistency = clusters[k].content_rename_consistency;
    entry.literal_share = clusters[k].content_literal_share;
    entry.substance_varies = clusters[k].content_substance_varies;
    kept_.emplace(clusters[k].id, std::move(entry));
  }
  log::debug("kovrix_core::content", "content evidence attached",
             {{"cluster_count", static_cast<std::uint64_t>(clusters.size())},
              {"measured", static_cast<std::uint64_t>(missing.size())}});
}

} // namespace kovrix::core
