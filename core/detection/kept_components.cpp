#include "core/detection/kept_components.h"

#include "core/base/parallel.h"
#include "core/detection/kept_refinement.h"

#include <algorithm>
#include <optional>

namespace kovrix::core {

namespace {

std::uint64_t kept_components_mix(std::uint64_t h, std::uint64_t member) {
  h = (h ^ member) * 0x9e3779b97f4a7c15U;
  return h ^ (h >> 31);
}

// The index of each file's first fragment, by file id. A file's fragments are one stretch of
// the run, its fingerprints in full, so the stretches are stepped over rather than read.
std::vector<std::uint64_t> kept_components_first_of_file(std::span<const Fingerprint> fragments,
                                                         const FileTable& files) {
  std::vector<std::uint64_t> first(files.size(), 0);
  for (std::size_t i = 0; i < fragments.size();) {
    const std::uint32_t file = fragments[i].file_id;
    if (file >= first.size())
      first.resize(std::size_t{file} + 1, 0);
    first[file] = i;
    const FileContent* content = files.content(file);
    std::size_t next = i + (content != nullptr ? content->fingerprints.size() : 0);
    // Where the stretch is not the file's fingerprints in full, it is read fragment by fragment.
    if (next <= i || next > fragments.size() || fragments[next - 1].file_id != file ||
        (next < fragments.size() && fragments[next].file_id == file)) {
      next = i + 1;
      while (next < fragments.size() && fragments[next].file_id == file)
        ++next;
    }
    i = next;
  }
  return first;
}

} // namespace

void KeptComponents::take_or_build(std::vector<Component> components,
                                   std::span<const Fingerprint> fragments, SignatureView signatures,
                                   const FileTable& files) {
  // A fragment is named by its file and its place there, which a change elsewhere leaves alone.
  const std::vector<std::uint64_t> first_of_file = kept_components_first_of_file(fragments, files);
  const auto name = [&](std::uint64_t index) {
    const std::uint32_t file = fragments[index].file_id;
    return std::uint64_t{file} << 32 | (index - first_of_file[file]);
  };
  // Entries found again are moved, whole, to their component's place in the next list: a run
  // after a small change allocates for the components it changed only, and drops what is left.
  std::vector<Kept*> entry_of(components.size(), nullptr);
  std::vector<std::uint64_t> hashes(components.size(), 0);
  std::vector<std::uint8_t> out_of_range(components.size(), 0);
  // The names of the components no entry was found for, which a new entry holds.
  std::vector<std::vector<std::uint64_t>> names_of(components.size());
  // Each member is named once: its fragment is a read from anywhere in the run, and the name
  // serves the hash, the comparison with a kept entry and a new entry alike.
  const auto name_all = [&](const Component& component, std::vector<std::uint64_t>& names) {
    names.clear();
    std::uint64_t h = 0xcbf29ce484222325U;
    for (const std::uint64_t index : component) {
      names.push_back(name(index));
      h = kept_components_mix(h, names.back());
    }
    return h;
  };
  // The first kept entry of hash `h` that holds `names` over files still at their versions and
  // that no earlier component of this call took.
  const auto find_entry = [&](std::uint64_t h, const std::vector<std::uint64_t>& names) -> Kept* {
    auto at = std::lower_bound(index_.begin(), index_.end(), std::pair(h, std::size_t{0}));
    for (; at != index_.end() && at->first == h; ++at) {
      Kept& entry = kept_[at->second];
      if (!entry.taken && entry.members == names &&
          std::all_of(entry.versions.begin(), entry.versions.end(), [&](const auto& version) {
            return files.version(version.first) == version.second;
          }))
        return &entry;
    }
    return nullptr;
  };
  // Naming the members reads the whole run out of order, so the components are named and
  // looked up on all threads, and taken in order after: no entry is taken while they look, so
  // each finds the first that matches, which is the one to take unless an equal component
  // before it took it.
  constexpr std::size_t kNamingChunk = 1024;
  parallel::for_each_index(
      (components.size() + kNamingChunk - 1) / kNamingChunk, [&](std::size_t c) {
        std::vector<std::uint64_t> names;
        const std::size_t end = std::min(components.size(), (c + 1) * kNamingChunk);
        for (std::size_t k = c * kNamingChunk; k < end; ++k) {
          const Component& component = components[k];
          if (std::any_of(component.begin(), component.end(),
                          [&](std::uint64_t index) { return index >= fragments.size(); })) {
            out_of_range[k] = 1;
            continue;
          }
          hashes[k] = name_all(component, names);
          entry_of[k] = find_entry(hashes[k], names);
          if (entry_of[k] == nullptr)
            names_of[k] = names;
        }
      });
  std::vector<std::size_t> missing;
  std::vector<std::vector<std::uint64_t>> names_of_missing;
  std::vector<std::uint64_t> names;
  last_reused_ = 0;
  for (std::size_t k = 0; k < components.size(); ++k) {
    if (out_of_range[k] != 0) {
      missing.push_back(k);
      names_of_missing.emplace_back();
      continue;
    }
    if (entry_of[k] != nullptr && entry_of[k]->taken) {
      // An equal component before this one took the entry found: look again, as it stands now.
      name_all(components[k], names);
      entry_of[k] = find_entry(hashes[k], names);
    }
    if (entry_of[k] != nullptr) {
      entry_of[k]->taken = true;
      ++last_reused_;
      continue;
    }
    missing.push_back(k);
    if (names_of[k].empty())
      name_all(components[k], names_of[k]);
    names_of_missing.push_back(std::move(names_of[k]));
  }

  // Each component is built as the iterator builds it alone; components are independent.
  const EmbeddingsByFragment no_embeddings;
  auto built = parallel::map_indices(missing.size(), [&](std::size_t m) {
    RankedClusterIter iter({components[missing[m]]}, fragments, signatures, no_embeddings, &files);
    std::pair<std::vector<RankedCluster>, std::vector<ClusterKeys>> clusters;
    while (auto cluster = iter.next()) {
      ClusterKeys keys;
      keys.weight = cluster->weight;
      keys.file_set_hash = kept_file_set_hash(*cluster);
      if (const auto id = hex_cluster_id(cluster->id)) {
        keys.id = *id;
        keys.numeric_id = true;
      }
      clusters.second.push_back(keys);
      clusters.first.push_back(std::move(*cluster));
    }
    return clusters;
  });
  // The entries in component order; those of components with an index out of range are never
  // found again, so they are left out of the index.
  std::vector<Kept> now(components.size());
  for (std::size_t k = 0; k < components.size(); ++k) {
    if (entry_of[k] != nullptr) {
      now[k] = std::move(*entry_of[k]);
      now[k].taken = false;
    }
  }
  for (std::size_t m = 0; m < missing.size(); ++m) {
    Kept& entry = now[missing[m]];
    entry.members = std::move(names_of_missing[m]);
    for (const std::uint64_t named : entry.members) {
      const auto file = static_cast<std::uint32_t>(named >> 32);
      if (std::none_of(entry.versions.begin(), entry.versions.end(),
                       [file](const auto& version) { return version.first == file; }))
        entry.versions.emplace_back(file, files.version(file));
    }
    entry.clusters = std::move(built[m].first);
    entry.keys = std::move(built[m].second);
  }
  kept_ = std::move(now);
  index_.clear();
  index_.reserve(components.size());
  for (std::size_t k = 0; k < components.size(); ++k) {
    if (out_of_range[k] == 0)
      index_.emplace_back(hashes[k], k);
  }
  std::sort(index_.begin(), index_.end());

  // Each component's clusters, in component order.
  lists_.clear();
  lists_.reserve(kept_.size());
  key_lists_.clear();
  key_lists_.reserve(kept_.size());
  for (const Kept& entry : kept_) {
    lists_.push_back(&entry.clusters);
    key_lists_.push_back(&entry.keys);
  }
}

std::vector<RankedCluster> KeptComponents::build(std::vector<Component> components,
                                                 std::span<const Fingerprint> fragments,
                                                 SignatureView signatures, const FileTable& files) {
  take_or_build(std::move(components), fragments, signatures, files);
  // Sized at once: a list grown by doubling writes each cluster's record up to twice more.
  std::size_t total = 0;
  for (const auto* clusters : lists_)
    total += clusters->size();
  std::vector<RankedCluster> out;
  out.reserve(total);
  for (const auto* clusters : lists_)
    out.insert(out.end(), clusters->begin(), clusters->end());
  return out;
}

std::vector<const RankedCluster*>
KeptComponents::build_in_place(std::vector<Component> components,
                               std::span<const Fingerprint> fragments, SignatureView signatures,
                               const FileTable& files) {
  take_or_build(std::move(components), fragments, signatures, files);
  std::size_t total = 0;
  for (const auto* clusters : lists_)
    total += clusters->size();
  std::vector<const RankedCluster*> out;
  out.reserve(total);
  for (const auto* clusters : lists_)
    for (const RankedCluster& cluster : *clusters)
      out.push_back(&cluster);
  return out;
}

KeptComponents::Ranked KeptComponents::build_ranked_in_place(std::vector<Component> components,
                                                             std::span<const Fingerprint> fragments,
                                                             SignatureView signatures,
                                                             const FileTable& files) {
  std::vector<const RankedCluster*> built =
      build_in_place(std::move(components), fragments, signatures, files);
  std::vector<RankingKey> keys;
  std::vector<std::uint64_t> file_set_hashes;
  keys.reserve(built.size());
  file_set_hashes.reserve(built.size());
  for (const auto* list : key_lists_) {
    for (const ClusterKeys& cluster : *list) {
      if (!cluster.numeric_id)
        break;
      keys.push_back({cluster.weight, cluster.id, keys.size()});
      file_set_hashes.push_back(cluster.file_set_hash);
    }
  }
  Ranked ranked;
  if (keys.size() != built.size()) {
    // An id that is not a number is compared as text, by the ranking itself.
    ranked.clusters = rank_clusters(std::move(built));
    ranked.file_set_hashes.reserve(ranked.clusters.size());
    for (const RankedCluster* cluster : ranked.clusters)
      ranked.file_set_hashes.push_back(kept_file_set_hash(*cluster));
    return ranked;
  }
  // `rank_clusters`' order, sorted from the keys kept beside the clusters.
  sort_ranking_keys(keys);
  ranked.clusters.reserve(keys.size());
  ranked.file_set_hashes.reserve(keys.size());
  for (const RankingKey& key : keys) {
    ranked.clusters.push_back(built[key.at]);
    ranked.file_set_hashes.push_back(file_set_hashes[key.at]);
  }
  return ranked;
}

} // namespace kovrix::core
