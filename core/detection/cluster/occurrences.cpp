#include "core/detection/cluster/occurrences.h"

#include "core/detection/cluster.h"

#include <algorithm>

namespace kovrix::core::cluster {

// The hashes that occur in more than one file of the component, sorted: a member carrying one has
// an exact copy elsewhere.
namespace {
class CrossFileHashes {
public:
  CrossFileHashes(std::span<const Fingerprint> fingerprints,
                  std::span<const std::uint64_t> component) {
    std::vector<std::pair<FingerprintHash, std::uint32_t>> seen;
    seen.reserve(component.size());
    for (std::uint64_t index : component) {
      if (index < fingerprints.size())
        seen.emplace_back(fingerprints[index].hash, fingerprints[index].file_id);
    }
    std::sort(seen.begin(), seen.end());
    // Sorted by hash and then file: a hash is in two files when its first and last differ.
    for (std::size_t from = 0; from < seen.size();) {
      std::size_t to = from + 1;
      while (to < seen.size() && seen[to].first == seen[from].first)
        ++to;
      if (seen[to - 1].second != seen[from].second)
        hashes_.push_back(seen[from].first);
      from = to;
    }
  }

  [[nodiscard]] bool contains(const FingerprintHash& hash) const {
    return std::binary_search(hashes_.begin(), hashes_.end(), hash);
  }

private:
  std::vector<FingerprintHash> hashes_;
};
} // namespace

// The component's members grouped per file (files ascending) into families of overlapping
// ranges, each family in walk order (start ascending, end descending, then component order):
// `bounds` ends each family's stretch of the returned list.
static std::vector<std::uint64_t> overlapping_families(std::span<const Fingerprint> fingerprints,
                                                       std::span<const std::uint64_t> component,
                                                       std::vector<std::size_t>& bounds) {
  std::vector<std::uint64_t> walk;
  walk.reserve(component.size());
  for (std::uint64_t index : component) {
    if (index < fingerprints.size())
      walk.push_back(index);
  }
  std::stable_sort(walk.begin(), walk.end(), [&](std::uint64_t x, std::uint64_t y) {
    const Fingerprint& fx = fingerprints[x];
    const Fingerprint& fy = fingerprints[y];
    if (fx.file_id != fy.file_id)
      return fx.file_id < fy.file_id;
    if (fx.start_byte != fy.start_byte)
      return fx.start_byte < fy.start_byte;
    return fx.end_byte > fy.end_byte;
  });
  bounds.clear();
  std::uint64_t running_end = 0;
  for (std::size_t k = 0; k < walk.size(); ++k) {
    const Fingerprint& fp = fingerprints[walk[k]];
    if (k > 0 && fp.file_id == fingerprints[walk[k - 1]].file_id && fp.start_byte < running_end) {
      running_end = std::max(running_end, std::uint64_t{fp.end_byte});
      continue;
    }
    if (k > 0)
      bounds.push_back(k);
    running_end = fp.end_byte;
  }
  if (!walk.empty())
    bounds.push_back(walk.size());
  return walk;
}

// The family's representative: among the members with an exact copy in another file (all members
// when none has one), the longest range; the first in walk order among equals. Preferring the
// exact copy keeps a copied function from being traded for a loosely similar container of it.
static std::uint64_t family_keeper(std::span<const Fingerprint> fingerprints,
                                   std::span<const std::uint64_t> family,
                                   const CrossFileHashes& shared) {
  const bool any_shared = std::any_of(family.begin(), family.end(), [&](std::uint64_t index) {
    return shared.contains(fingerprints[index].hash);
  });
  std::optional<std::uint64_t> keeper;
  for (std::uint64_t index : family) {
    if (any_shared && !shared.contains(fingerprints[index].hash))
      continue;
    if (!keeper || span_of(fingerprints[index]) > span_of(fingerprints[*keeper]))
      keeper = index;
  }
  return *keeper;
}

static std::optional<lang::AstNode> tree_of(const FileTable* files, std::uint32_t file_id) {
  return files == nullptr ? std::nullopt : files->tree(file_id);
}

// Grows the occurrence's run by the family's other candidates that are runs of the same parent
// overlapping or touching it, until none is left to join.
static void grow_within_family(Occurrence& occurrence, const lang::AstNode& root,
                               std::span<const Fingerprint> fingerprints,
                               std::span<const std::uint64_t> family,
                               const CrossFileHashes& shared) {
  struct Candidate {
    SiblingRun run;
    const FingerprintHash* hash;
    bool joined;
  };
  std::vector<Candidate> candidates;
  for (std::uint64_t index : family) {
    const Fingerprint& fp = fingerprints[index];
    if (index == occurrence.keeper || (occurrence.has_copy && !shared.contains(fp.hash)))
      continue;
    const auto run = sibling_run(root, fp.start_byte, fp.end_byte);
    if (run && run->parent == occurrence.run->parent)
      candidates.push_back({*run, &fp.hash, false});
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (Candidate& candidate : candidates) {
      SiblingRun& run = *occurrence.run;
      if (candidate.joined || candidate.run.first > run.last + 1 ||
          candidate.run.last + 1 < run.first)
        continue;
      run.first = std::min(run.first, candidate.run.first);
      run.last = std::max(run.last, candidate.run.last);
      occurrence.hashes.push_back(*candidate.hash);
      candidate.joined = true;
      grew = true;
    }
  }
}

// The occurrence of one family: its keeper's record and, with the file's tree at hand, the run
// of siblings the keeper spans grown by the family's other candidates.
static Occurrence family_occurrence(std::span<const Fingerprint> fingerprints,
                                    std::span<const std::uint64_t> family,
                                    const CrossFileHashes& shared, const FileTable* files) {
  const std::uint64_t keeper = family_keeper(fingerprints, family, shared);
  const Fingerprint& fp = fingerprints[keeper];
  Occurrence occurrence;
  occurrence.keeper = keeper;
  occurrence.start_byte = fp.start_byte;
  occurrence.end_byte = fp.end_byte;
  occurrence.node_count = fp.node_count;
  occurrence.hashes.push_back(fp.hash);
  occurrence.has_copy = shared.contains(fp.hash);
  if (const auto root = tree_of(files, fp.file_id)) {
    occurrence.run = sibling_run(*root, fp.start_byte, fp.end_byte);
    if (occurrence.run && family.size() > 1)
      grow_within_family(occurrence, *root, fingerprints, family, shared);
  }
  return occurrence;
}

// Joins `next` (of the same file) to `previous` when it continues the same run of children:
// adjacent children of one parent, both with or both without exact copies. The longer keeper
// represents the joined occurrence.
static bool join_continued_run(Occurrence& previous, const Occurrence& next,
                               std::span<const Fingerprint> fingerprints) {
  if (!previous.run || !next.run || previous.run->parent != next.run->parent ||
      previous.has_copy != next.has_copy || previous.run->last + 1 != next.run->first)
    return false;
  previous.run->last = next.run->last;
  previous.hashes.insert(previous.hashes.end(), next.hashes.begin(), next.hashes.end());
  if (span_of(fingerprints[next.keeper]) > span_of(fingerprints[previous.keeper]))
    previous.keeper = next.keeper;
  return true;
}

// Sorts the occurrence's hashes and gives it the range and node count of its run; a run that is
// the keeper itself keeps the keeper's own record.
static void settle_occurrence(Occurrence& occurrence, std::span<const Fingerprint> fingerprints) {
  std::sort(occurrence.hashes.begin(), occurrence.hashes.end());
  occurrence.hashes.erase(std::unique(occurrence.hashes.begin(), occurrence.hashes.end()),
                          occurrence.hashes.end());
  if (!occurrence.run)
    return;
  const std::uint64_t start = occurrence.run->start_byte();
  const std::uint64_t end = occurrence.run->end_byte();
  if (start == occurrence.start_byte && end == occurrence.end_byte) {
    const Fingerprint& keeper = fingerprints[occurrence.keeper];
    occurrence.start_byte = keeper.start_byte;
    occurrence.end_byte = keeper.end_byte;
    occurrence.node_count = keeper.node_count;
    return;
  }
  occurrence.start_byte = start;
  occurrence.end_byte = end;
  occurrence.node_count = run_node_count(*occurrence.run);
}

std::vector<Occurrence> component_occurrences(std::span<const Fingerprint> fingerprints,
                                              std::span<const std::uint64_t> component,
                                              const FileTable* files) {
  const CrossFileHashes shared(fingerprints, component);
  std::vector<Occurrence> out;
  std::optional<std::uint32_t> last_file;
  std::vector<std::size_t> bounds;
  const std::vector<std::uint64_t> walk = overlapping_families(fingerprints, component, bounds);
  for (std::size_t f = 0; f < bounds.size(); ++f) {
    const std::size_t from = f == 0 ? 0 : bounds[f - 1];
    const std::span<const std::uint64_t> family(walk.data() + from, bounds[f] - from);
    Occurrence occurrence = family_occurrence(fingerprints, family, shared, files);
    const std::uint32_t file_id = fingerprints[occurrence.keeper].file_id;
    const bool same_file = last_file == file_id;
    last_file = file_id;
    if (same_file && !out.empty() && join_continued_run(out.back(), occurrence, fingerprints))
      continue;
    out.push_back(std::move(occurrence));
  }
  for (Occurrence& occurrence : out)
    settle_occurrence(occurrence, fingerprints);
  // A copy is reported as the lines it covers, so a span that stops or starts in the middle of a
  // line (a prefix of a long `||` chain, a slice of a one-line list) is no occurrence to show:
  // the enclosing statement, when it is copied, is found as its own fragment.
  if (files != nullptr) {
    std::erase_if(out, [&](const Occurrence& occurrence) {
      const auto text = files->bytes(fingerprints[occurrence.keeper].file_id);
      return text && !on_whole_lines(*text, occurrence.start_byte, occurrence.end_byte);
    });
  }
  return out;
}

} // namespace kovrix::core::cluster
