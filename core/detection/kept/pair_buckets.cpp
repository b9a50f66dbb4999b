/*
 * Finds, in one parallel pass over a run's fragments, the members of the buckets whose keys are
 * wanted, and turns them either into sorted lists of star pairs or into the smallest member per
 * bucket and star class. Both readings go through one scan that filters by 64-bit keys; exact
 * rows, hashes or unique signatures are compared only afterwards, by sorting into groups or by map
 * lookup. Non-empty key sets must be sealed before the scan. Each chunk writes to its own slot and
 * the slots are joined in chunk order, so results do not depend on thread timing.
 */
#include "core/detection/kept/pair_buckets.h"

#include "core/base/parallel.h"

#include <limits>
#include <optional>

namespace kovrix::core {

namespace {

using BandRows = KeptPairsBandRows;

constexpr std::size_t kKeptPairsChunk = 4096;

// Rounds up, so 0 fragments give 0 chunks, 4096 give 1 and 4097 give 2. Callers size their
// per-chunk storage with this, and it must match the chunk numbers the scan hands out.
std::size_t kept_pairs_chunks(std::size_t fragments) {
  return (fragments + kKeptPairsChunk - 1) / kKeptPairsChunk;
}

// Reads the run once, on all threads, a chunk of `kKeptPairsChunk` fragments at a time, and
// calls `found(chunk, index, group, rows, band)` for every fragment whose hash, unique signature
// or band rows (`rows` and `band` then; null and 0 otherwise) have their key in the set of that
// kind. Within a chunk fragments come in ascending order, a fragment's bands in band order.
template <typename Found>
void kept_pairs_scan(std::span<const Fingerprint> fragments, const RunSignatures& signatures,
                     const KeptPairsKeys& band_keys, const KeptPairsKeys& hash_keys,
                     const KeptPairsKeys& unique_keys, const Found& found) {
  // `found` runs on several threads at once, so it may write only to state belonging to its chunk
  // `c`.
  parallel::for_each_index(kept_pairs_chunks(fragments.size()), [&](std::size_t c) {
    const std::size_t end = std::min(fragments.size(), (c + 1) * kKeptPairsChunk);
    for (std::size_t i = c * kKeptPairsChunk; i < end; ++i) {
      // Tested before the unique split, so one fragment can be reported for its hash and again for
      // its unique signature or bands. The `empty()` test also keeps `contains` away from a set
      // that was never sealed, whose filter has no words.
      if (!hash_keys.empty() && hash_keys.contains(kept_pairs_hash_key(fragments[i])))
        found(c, i, KeptPairsGroup::Hash, nullptr, 0);
      if (signatures.is_unique(i)) {
        if (!unique_keys.empty() && unique_keys.contains(kept_pairs_unique_key(fragments[i])))
          found(c, i, KeptPairsGroup::Unique, nullptr, 0);
        continue;
      }
      if (band_keys.empty())
        continue;
      const MinHashSignature signature = signatures.at(i);
      for (std::size_t band = 0; band < kLshBands; ++band) {
        // `rows` lives for one turn of the loop; a callback that keeps the rows must copy them.
        const BandRows rows = kept_pairs_rows(signature, band);
        if (band_keys.contains(kept_pairs_band_key(rows)))
          found(c, i, KeptPairsGroup::Band, &rows, band);
      }
    }
  });
}

void kept_pairs_star(std::span<const std::uint64_t> members,
                     std::span<const std::uint32_t> star_classes, std::vector<FragmentPair>& out) {
  if (members.size() >= 2)
    append_class_stars(members, star_classes, out);
}

// Sorts `members` in place by key, then index, so equal keys become one ascending stretch. With
// hashes A < B, indices 7 (A), 2 (B), 5 (A) become 5, 7, 2 and give the groups {5, 7} and {2}.
// `same` must agree with equality of `key`, or groups would split or merge wrongly.
template <typename Key, typename Same>
void kept_pairs_group_stars(std::vector<std::uint64_t>& members, const Key& key, const Same& same,
                            std::span<const std::uint32_t> star_classes,
                            std::vector<FragmentPair>& out, KeptPairsGroup kind,
                            const KeptPairsVisit& visit) {
  std::sort(members.begin(), members.end(), [&](std::uint64_t x, std::uint64_t y) {
    const auto kx = key(x);
    const auto ky = key(y);
    return kx != ky ? kx < ky : x < y;
  });
  for (std::size_t first = 0; first < members.size();) {
    std::size_t last = first + 1;
    while (last < members.size() && same(members[last], members[first]))
      ++last;
    const auto group = std::span(members).subspan(first, last - first);
    kept_pairs_star(group, star_classes, out);
    // A group of one forms no pair but is still reported.
    visit(kind, group, nullptr);
    first = last;
  }
}

} // namespace

// A key match may be a collision, so the result can hold members of buckets nobody asked for;
// grouping by exact value in `kept_pairs_stars` keeps them apart.
KeptPairsBuckets kept_pairs_read_buckets(std::span<const Fingerprint> fragments,
                                         const RunSignatures& signatures,
                                         const KeptPairsKeys& band_keys,
                                         const KeptPairsKeys& hash_keys,
                                         const KeptPairsKeys& unique_keys) {
  std::vector<KeptPairsBuckets> found(kept_pairs_chunks(fragments.size()));
  kept_pairs_scan(fragments, signatures, band_keys, hash_keys, unique_keys,
                  [&](std::size_t c, std::size_t i, KeptPairsGroup group, const BandRows* rows,
                      std::size_t band) {
                    KeptPairsBuckets& out = found[c];
                    if (group == KeptPairsGroup::Hash)
                      out.hashes.push_back(i);
                    else if (group == KeptPairsGroup::Unique)
                      out.uniques.push_back(i);
                    else
                      out.bands.push_back({*rows, i * kLshBands + band});
                  });
  KeptPairsBuckets all;
  // Joining in chunk order leaves fragment indices ascending across the whole result.
  for (auto& chunk : found) {
    all.bands.insert(all.bands.end(), chunk.bands.begin(), chunk.bands.end());
    all.hashes.insert(all.hashes.end(), chunk.hashes.begin(), chunk.hashes.end());
    all.uniques.insert(all.uniques.end(), chunk.uniques.begin(), chunk.uniques.end());
  }
  return all;
}

// Calls `visit` on the calling thread, for band groups first, then unique, then hash groups. The
// spans and rows it passes point into working storage, so they hold only during the call.
KeptPairsStars kept_pairs_stars(KeptPairsBuckets& buckets, std::span<const Fingerprint> fragments,
                                std::span<const std::uint32_t> star_classes,
                                const KeptPairsVisit& visit) {
  KeptPairsStars stars;
  // Entries compare by rows first and `ref` second, which puts each bucket together with its
  // fragments ascending.
  std::sort(buckets.bands.begin(), buckets.bands.end());
  std::vector<std::uint64_t> members;
  for (std::size_t first = 0; first < buckets.bands.size();) {
    std::size_t last = first + 1;
    while (last < buckets.bands.size() && buckets.bands[last].rows == buckets.bands[first].rows)
      ++last;
    members.clear();
    // Dividing drops the band number: were `kLshBands` 20, fragment 3 in band 4 would have `ref`
    // 64, and 64 / 20 gives 3 again. A fragment with equal rows in two bands appears twice.
    for (std::size_t e = first; e < last; ++e)
      members.push_back(buckets.bands[e].ref / kLshBands);
    kept_pairs_star(members, star_classes, stars.lsh);
    visit(KeptPairsGroup::Band, members, &buckets.bands[first].rows);
    first = last;
  }
  const auto unique_key = [&](std::uint64_t i) {
    const Fingerprint& f = fragments[i];
    return std::tie(f.hash, f.start_byte, f.end_byte);
  };
  kept_pairs_group_stars(
      buckets.uniques, unique_key,
      [&](std::uint64_t x, std::uint64_t y) { return unique_key(x) == unique_key(y); },
      star_classes, stars.lsh, KeptPairsGroup::Unique, visit);
  const auto hash_key = [&](std::uint64_t i) { return fragments[i].hash; };
  kept_pairs_group_stars(
      buckets.hashes, hash_key,
      [&](std::uint64_t x, std::uint64_t y) { return hash_key(x) == hash_key(y); }, star_classes,
      stars.structural, KeptPairsGroup::Hash, visit);
  // Two fragments sharing several bands can yield the same pair more than once. `kept_pairs_has`
  // searches these lists by bisection, so they must stay sorted.
  for (auto* list : {&stars.lsh, &stars.structural}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return stars;
}

void KeptPairsMinima::read(std::span<const Fingerprint> fragments, const RunSignatures& signatures,
                           std::span<const std::uint32_t> star_classes) {
  // The slot methods only append keys; sealing sorts them and builds the filter that `contains`
  // reads.
  band_keys_.seal();
  hash_keys_.seal();
  unique_keys_.seal();
  // Per chunk, the first member seen of each (slot, class): chunks are read in index order, so
  // the first chunk to see one holds its smallest.
  std::vector<std::unordered_map<std::uint64_t, std::uint64_t>> firsts(
      kept_pairs_chunks(fragments.size()));
  kept_pairs_scan(
      fragments, signatures, band_keys_, hash_keys_, unique_keys_,
      [&](std::size_t c, std::size_t i, KeptPairsGroup group, const BandRows* rows, std::size_t) {
        const std::uint32_t cls = i < star_classes.size() ? star_classes[i] : kNoStarClass;
        if (cls == kNoStarClass)
          return;
        const Fingerprint& fragment = fragments[i];
        // Stays empty when only the 64-bit key matched and the exact bucket was never asked for.
        // Slot 0 is a real slot, so absence needs its own state.
        std::optional<std::uint32_t> slot;
        if (group == KeptPairsGroup::Hash) {
          if (const auto found = hashes_.find(fragment.hash); found != hashes_.end())
            slot = found->second;
        } else if (group == KeptPairsGroup::Unique) {
          const auto found =
              uniques_.find(std::tuple(fragment.hash, fragment.start_byte, fragment.end_byte));
          if (found != uniques_.end())
            slot = found->second;
        } else if (const auto found = bands_.find(*rows); found != bands_.end()) {
          slot = found->second;
        }
        // Slot in the high half, class in the low: slot 3 and class 5 give 3 * 2^32 + 5. `emplace`
        // leaves an existing entry alone, so later, larger indices do not replace the first.
        if (slot)
          firsts[c].emplace(std::uint64_t{*slot} << 32 | cls, i);
      });
  // Chunk order matters here, as `emplace` again keeps the first entry: with 4000 from chunk 0 and
  // 4100 from chunk 1, 4000 stays.
  for (const auto& first : firsts)
    for (const auto& [slot_class, index] : first)
      smallest_.emplace(slot_class, index);
}

} // namespace kovrix::core
