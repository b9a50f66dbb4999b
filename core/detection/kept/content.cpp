#include "core/detection/kept/content.h"

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/detection/content.h"

#include <algorithm>

namespace kovrix::core {

namespace {

// The versions of the cluster's member files, ascending by file, into `versions`.
void kept_content_versions(const RankedCluster& cluster, const FileTable& files,
                           std::vector<std::pair<std::uint32_t, std::uint64_t>>& versions) {
  versions.clear();
  for (const Fingerprint& member : cluster.members)
    versions.emplace_back(member.file_id, std::uint64_t{0});
  std::sort(versions.begin(), versions.end());
  versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
  for (auto& [id, version] : versions)
    version = files.version(id);
}

} // namespace

void KeptContentEvidence::attach(std::vector<RankedCluster>& clusters, const FileTable& files) {
  // Entries taken again stay where they are; only the clusters measured now are added, so a
  // run after a small change allocates for what it changed.
  ++generation_;
  std::vector<std::size_t> missing;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> missing_versions;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> versions;
  last_reused_ = 0;
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    RankedCluster& cluster = clusters[k];
    kept_content_versions(cluster, files, versions);
    auto [first, last] = kept_.equal_range(cluster.id);
    for (; first != last; ++first) {
      const Kept& earlier = first->second;
      // An entry serves one cluster of a run, as each cluster measures its own.
      if (earlier.generation != generation_ && earlier.versions == versions &&
          earlier.members == cluster.members)
        break;
    }
    if (first == last) {
      missing.push_back(k);
      missing_versions.push_back(versions);
      continue;
    }
    Kept& earlier = first->second;
    cluster.content_agreement = earlier.agreement;
    cluster.content_rename_consistency = earlier.rename_consistency;
    cluster.content_literal_share = earlier.literal_share;
    cluster.content_substance_varies = earlier.substance_varies;
    earlier.generation = generation_;
    ++last_reused_;
  }

  // Each cluster reads the shared trees and texts and writes only its own fields.
  parallel::for_each_index(
      missing.size(), [&](std::size_t m) { attach_content_evidence(clusters[missing[m]], files); });

  std::erase_if(kept_, [&](const auto& entry) { return entry.second.generation != generation_; });
  for (std::size_t m = 0; m < missing.size(); ++m) {
    const RankedCluster& cluster = clusters[missing[m]];
    Kept entry;
    entry.members = cluster.members;
    entry.versions = std::move(missing_versions[m]);
    entry.agreement = cluster.content_agreement;
    entry.rename_consistency = cluster.content_rename_consistency;
    entry.literal_share = cluster.content_literal_share;
    entry.substance_varies = cluster.content_substance_varies;
    entry.generation = generation_;
    kept_.emplace(cluster.id, std::move(entry));
  }
  log::debug("kovrix_core::content", "content evidence attached",
             {{"cluster_count", static_cast<std::uint64_t>(clusters.size())},
              {"measured", static_cast<std::uint64_t>(missing.size())}});
}

} // namespace kovrix::core
