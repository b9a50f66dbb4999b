#include "core/detection/kept/components.h"

#include "core/base/parallel.h"
#include "core/detection/cluster/ranking.h"
#include "core/detection/kept/refinement.h"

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

// Names a fragment by its file and its place there, which a change elsewhere leaves alone.
class KeptComponents::Namer {
public:
  Namer(std::span<const Fingerprint> fragments, const FileTable& files)
      : fragments_(fragments), first_of_file_(kept_components_first_of_file(fragments, files)) {}

  [[nodiscard]] std::uint64_t name(std::uint64_t index) const {
    const std::uint32_t file = fragments_[index].file_id;
    return std::uint64_t{file} << 32 | (index - first_of_file_[file]);
  }

  // Names each member once into `names` and answers the hash of the names: a member's fragment
  // is a read from anywhere in the run, and the name serves the hash, the comparison with a kept
  // entry and a new entry alike.
  std::uint64_t name_all(const Component& component, std::vector<std::uint64_t>& names) const {
    names.clear();
    std::uint64_t h = 0xcbf29ce484222325U;
    for (const std::uint64_t index : component) {
      names.push_back(name(index));
      h = kept_components_mix(h, names.back());
    }
    return h;
  }

private:
  std::span<const Fingerprint> fragments_;
  std::vector<std::uint64_t> first_of_file_;
};

// What a call found of its components among the entries kept from the last call.
struct KeptComponents::Lookup {
  explicit Lookup(std::size_t components)
      : entry_of(components, nullptr), hashes(components, 0), out_of_range(components, 0),
        names_of(components) {}

  // Per component: the entry it takes (none: it is built anew), the hash of its members' names,
  // whether one of its indices is out of range, and, where no entry was found, the names.
  std::vector<Kept*> entry_of;
  std::vector<std::uint64_t> hashes;
  std::vector<std::uint8_t> out_of_range;
  std::vector<std::vector<std::uint64_t>> names_of;
  // The components built anew, in order, with their members' names (none when out of range).
  std::vector<std::size_t> missing;
  std::vector<std::vector<std::uint64_t>> names_of_missing;
};

KeptComponents::Kept* KeptComponents::find_entry(std::uint64_t hash,
                                                 const std::vector<std::uint64_t>& names,
                                                 const FileTable& files) {
  auto at = std::lower_bound(index_.begin(), index_.end(), std::pair(hash, std::size_t{0}));
  for (; at != index_.end() && at->first == hash; ++at) {
    Kept& entry = kept_[at->second];
    if (!entry.taken && entry.members == names &&
        std::all_of(entry.versions.begin(), entry.versions.end(), [&](const auto& version) {
          return files.version(version.first) == version.second;
        }))
      return &entry;
  }
  return nullptr;
}

KeptComponents::Lookup KeptComponents::look_up(const std::vector<Component>& components,
                                               std::span<const Fingerprint> fragments,
                                               const FileTable& files, const Namer& namer) {
  Lookup lookup(components.size());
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
            lookup.out_of_range[k] = 1;
            continue;
          }
          lookup.hashes[k] = namer.name_all(component, names);
          lookup.entry_of[k] = find_entry(lookup.hashes[k], names, files);
          if (lookup.entry_of[k] == nullptr)
            lookup.names_of[k] = names;
        }
      });
  return lookup;
}

void KeptComponents::take_found(const std::vector<Component>& components, const Namer& namer,
                                const FileTable& files, Lookup& lookup) {
  std::vector<std::uint64_t> names;
  last_reused_ = 0;
  for (std::size_t k = 0; k < components.size(); ++k) {
    if (lookup.out_of_range[k] != 0) {
      lookup.missing.push_back(k);
      lookup.names_of_missing.emplace_back();
      continue;
    }
    Kept*& entry = lookup.entry_of[k];
    if (entry != nullptr && entry->taken) {
      // An equal component before this one took the entry found: look again, as it stands now.
      namer.name_all(components[k], names);
      entry = find_entry(lookup.hashes[k], names, files);
    }
    if (entry != nullptr) {
      entry->taken = true;
      ++last_reused_;
      continue;
    }
    lookup.missing.push_back(k);
    if (lookup.names_of[k].empty())
      namer.name_all(components[k], lookup.names_of[k]);
    lookup.names_of_missing.push_back(std::move(lookup.names_of[k]));
  }
}

std::vector<KeptComponents::Kept> KeptComponents::build_missing(
    const std::vector<Component>& components, std::span<const std::size_t> missing,
    std::span<const Fingerprint> fragments, SignatureView signatures, const FileTable& files) {
  // Each component is built as the iterator builds it alone; components are independent.
  const EmbeddingsByFragment no_embeddings;
  return parallel::map_indices(missing.size(), [&](std::size_t m) {
    RankedClusterIter iter({components[missing[m]]}, fragments, signatures, no_embeddings, &files);
    Kept built;
    while (auto cluster = iter.next()) {
      ClusterKeys keys;
      keys.weight = cluster->weight;
      keys.file_set_hash = kept_file_set_hash(*cluster);
      if (const auto id = cluster::hex_cluster_id(cluster->id)) {
        keys.id = *id;
        keys.numeric_id = true;
      }
      built.keys.push_back(keys);
      built.clusters.push_back(std::move(*cluster));
    }
    return built;
  });
}

void KeptComponents::keep(Lookup& lookup, std::vector<Kept> built, const FileTable& files) {
  const std::size_t count = lookup.entry_of.size();
  // The entries in component order. Entries found again are moved, whole, to their component's
  // place: a run after a small change allocates for the components it changed only, and drops
  // what is left. Those of components with an index out of range are never found again, so they
  // are left out of the index.
  std::vector<Kept> now(count);
  for (std::size_t k = 0; k < count; ++k) {
    if (lookup.entry_of[k] != nullptr) {
      now[k] = std::move(*lookup.entry_of[k]);
      now[k].taken = false;
    }
  }
  for (std::size_t m = 0; m < lookup.missing.size(); ++m) {
    Kept& entry = now[lookup.missing[m]];
    entry.members = std::move(lookup.names_of_missing[m]);
    for (const std::uint64_t named : entry.members) {
      const auto file = static_cast<std::uint32_t>(named >> 32);
      if (std::none_of(entry.versions.begin(), entry.versions.end(),
                       [file](const auto& version) { return version.first == file; }))
        entry.versions.emplace_back(file, files.version(file));
    }
    entry.clusters = std::move(built[m].clusters);
    entry.keys = std::move(built[m].keys);
  }
  kept_ = std::move(now);
  index_.clear();
  index_.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    if (lookup.out_of_range[k] == 0)
      index_.emplace_back(lookup.hashes[k], k);
  }
  std::sort(index_.begin(), index_.end());
}

void KeptComponents::list_clusters() {
  lists_.clear();
  lists_.reserve(kept_.size());
  key_lists_.clear();
  key_lists_.reserve(kept_.size());
  for (const Kept& entry : kept_) {
    lists_.push_back(&entry.clusters);
    key_lists_.push_back(&entry.keys);
  }
}

void KeptComponents::take_or_build(std::vector<Component> components,
                                   std::span<const Fingerprint> fragments, SignatureView signatures,
                                   const FileTable& files) {
  const Namer namer(fragments, files);
  Lookup lookup = look_up(components, fragments, files, namer);
  take_found(components, namer, files, lookup);
  std::vector<Kept> built = build_missing(components, lookup.missing, fragments, signatures, files);
  keep(lookup, std::move(built), files);
  list_clusters();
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
  std::vector<cluster::RankingKey> keys;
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
  cluster::sort_ranking_keys(keys);
  ranked.clusters.reserve(keys.size());
  ranked.file_set_hashes.reserve(keys.size());
  for (const cluster::RankingKey& key : keys) {
    ranked.clusters.push_back(built[key.at]);
    ranked.file_set_hashes.push_back(file_set_hashes[key.at]);
  }
  return ranked;
}

} // namespace kovrix::core
