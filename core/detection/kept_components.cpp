#include "core/detection/kept_components.h"

#include "core/base/parallel.h"

#include <algorithm>
#include <optional>

namespace kovrix::core {

namespace {

std::uint64_t kept_components_hash(std::span<const std::uint64_t> members) {
  std::uint64_t h = 0xcbf29ce484222325U;
  for (const std::uint64_t member : members) {
    h = (h ^ member) * 0x9e3779b97f4a7c15U;
    h ^= h >> 31;
  }
  return h;
}

} // namespace

std::vector<RankedCluster> KeptComponents::build(std::vector<Component> components,
                                                 std::span<const Fingerprint> fragments,
                                                 SignatureView signatures, const FileTable& files) {
  // A fragment is named by its file and its place there, which a change elsewhere leaves alone.
  std::unordered_map<std::uint32_t, std::uint64_t> first_of_file;
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (i == 0 || fragments[i].file_id != fragments[i - 1].file_id)
      first_of_file.emplace(fragments[i].file_id, i);
  }
  std::vector<Kept> now(components.size());
  std::vector<std::uint64_t> hashes(components.size());
  std::vector<std::size_t> missing;
  last_reused_ = 0;
  for (std::size_t k = 0; k < components.size(); ++k) {
    Kept& entry = now[k];
    for (const std::uint64_t index : components[k]) {
      if (index >= fragments.size()) {
        entry.members.push_back(~std::uint64_t{0} - index);
        continue;
      }
      const std::uint32_t file = fragments[index].file_id;
      entry.members.push_back(std::uint64_t{file} << 32 | (index - first_of_file.at(file)));
      if (std::none_of(entry.versions.begin(), entry.versions.end(),
                       [file](const auto& version) { return version.first == file; }))
        entry.versions.emplace_back(file, files.version(file));
    }
    hashes[k] = kept_components_hash(entry.members);
    auto [first, last] = kept_.equal_range(hashes[k]);
    for (; first != last; ++first) {
      if (first->second.members == entry.members && first->second.versions == entry.versions)
        break;
    }
    if (first == last) {
      missing.push_back(k);
      continue;
    }
    entry.clusters = std::move(first->second.clusters);
    kept_.erase(first);
    ++last_reused_;
  }

  // Each component is built as the iterator builds it alone; components are independent.
  const EmbeddingsByFragment no_embeddings;
  auto built = parallel::map_indices(missing.size(), [&](std::size_t m) {
    RankedClusterIter iter({components[missing[m]]}, fragments, signatures, no_embeddings, &files);
    std::vector<RankedCluster> clusters;
    while (auto cluster = iter.next())
      clusters.push_back(std::move(*cluster));
    return clusters;
  });
  for (std::size_t m = 0; m < missing.size(); ++m)
    now[missing[m]].clusters = std::move(built[m]);

  std::vector<RankedCluster> out;
  kept_.clear();
  for (std::size_t k = 0; k < components.size(); ++k) {
    out.insert(out.end(), now[k].clusters.begin(), now[k].clusters.end());
    kept_.emplace(hashes[k], std::move(now[k]));
  }
  return out;
}

} // namespace kovrix::core
