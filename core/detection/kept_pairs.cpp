#include "core/detection/kept_pairs.h"

#include "core/base/parallel.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

namespace kovrix::core {

namespace {

using BandRows = std::array<std::uint64_t, kLshRowsPerBand>;

std::uint64_t kept_pairs_mix(std::uint64_t h, std::uint64_t value) {
  h = (h ^ value) * 0x9e3779b97f4a7c15U;
  return h ^ (h >> 29);
}

// Keys only narrow down which buckets to read: two buckets sharing a key are both read, and
// every bucket read is grouped by its exact rows or hash, so a collision costs time, never a pair.
std::uint64_t kept_pairs_band_key(const BandRows& rows) {
  std::uint64_t h = 0x6a09e667f3bcc908U;
  for (const std::uint64_t row : rows)
    h = kept_pairs_mix(h, row);
  return kept_pairs_mix(h, 0);
}

std::uint64_t kept_pairs_hash_key(const FingerprintHash& hash) {
  std::uint64_t key = 0;
  std::memcpy(&key, hash.data(), sizeof key);
  return key;
}

std::uint64_t kept_pairs_hash_key(const Fingerprint& fragment) {
  return kept_pairs_hash_key(fragment.hash);
}

std::uint64_t kept_pairs_unique_key(const FingerprintHash& hash, std::uint64_t start,
                                    std::uint64_t end) {
  return kept_pairs_mix(kept_pairs_mix(kept_pairs_hash_key(hash), start), end);
}

std::uint64_t kept_pairs_unique_key(const Fingerprint& fragment) {
  return kept_pairs_unique_key(fragment.hash, fragment.start_byte, fragment.end_byte);
}

BandRows kept_pairs_rows(const MinHashSignature& signature, std::size_t band) {
  BandRows rows;
  for (std::size_t r = 0; r < kLshRowsPerBand; ++r)
    rows[r] = signature.slots[band * kLshRowsPerBand + r];
  return rows;
}

// A set of 64-bit keys, read by many threads once made.
class KeptPairsKeys {
public:
  void add(std::uint64_t key) { keys_.push_back(key); }
  void add(std::span<const std::uint64_t> keys) {
    keys_.insert(keys_.end(), keys.begin(), keys.end());
  }
  void seal() {
    std::sort(keys_.begin(), keys_.end());
    keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
    filter_.assign(kFilterWords, 0);
    for (const std::uint64_t key : keys_)
      filter_[bit(key) / 64] |= std::uint64_t{1} << (bit(key) % 64);
  }
  [[nodiscard]] bool contains(std::uint64_t key) const {
    if ((filter_[bit(key) / 64] >> (bit(key) % 64) & 1U) == 0)
      return false;
    return std::binary_search(keys_.begin(), keys_.end(), key);
  }
  [[nodiscard]] bool empty() const { return keys_.empty(); }

private:
  static constexpr std::size_t kFilterBits = std::size_t{1} << 20;
  static constexpr std::size_t kFilterWords = kFilterBits / 64;
  static std::size_t bit(std::uint64_t key) { return static_cast<std::size_t>(key >> 44); }

  std::vector<std::uint64_t> keys_;
  std::vector<std::uint64_t> filter_;
};

enum class KeptPairsGroup { Band, Unique, Hash };

constexpr std::size_t kKeptPairsChunk = 4096;

std::size_t kept_pairs_chunks(std::size_t fragments) {
  return (fragments + kKeptPairsChunk - 1) / kKeptPairsChunk;
}

// Reads the run once, on all threads, a chunk of `kKeptPairsChunk` fragments at a time, and
// calls `found(chunk, index, group, rows, band)` for every fragment whose hash, unique signature
// or band rows (`rows` and `band` then; null and 0 otherwise) have their key in the set of that
// kind. Within a chunk
// fragments come in ascending order, a fragment's bands in band order.
template <typename Found>
void kept_pairs_scan(std::span<const Fingerprint> fragments, const RunSignatures& signatures,
                     const KeptPairsKeys& band_keys, const KeptPairsKeys& hash_keys,
                     const KeptPairsKeys& unique_keys, const Found& found) {
  parallel::for_each_index(kept_pairs_chunks(fragments.size()), [&](std::size_t c) {
    const std::size_t end = std::min(fragments.size(), (c + 1) * kKeptPairsChunk);
    for (std::size_t i = c * kKeptPairsChunk; i < end; ++i) {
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
        const BandRows rows = kept_pairs_rows(signature, band);
        if (band_keys.contains(kept_pairs_band_key(rows)))
          found(c, i, KeptPairsGroup::Band, &rows, band);
      }
    }
  });
}

// One band of one fragment: `ref` is its index * kLshBands + band, as the full banding orders
// a bucket's members.
struct KeptPairsBandEntry {
  BandRows rows;
  std::uint64_t ref;

  friend auto operator<=>(const KeptPairsBandEntry&, const KeptPairsBandEntry&) = default;
};

// The members of the buckets whose keys are asked for, found in one reading of the run.
struct KeptPairsBuckets {
  std::vector<KeptPairsBandEntry> bands;
  std::vector<std::uint64_t> hashes;  // fragment indices
  std::vector<std::uint64_t> uniques; // fragment indices with a unique signature
};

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
  for (auto& chunk : found) {
    all.bands.insert(all.bands.end(), chunk.bands.begin(), chunk.bands.end());
    all.hashes.insert(all.hashes.end(), chunk.hashes.begin(), chunk.hashes.end());
    all.uniques.insert(all.uniques.end(), chunk.uniques.begin(), chunk.uniques.end());
  }
  return all;
}

// The stars of the buckets: per bucket and star class, the smallest member paired with each
// other member, as the full run forms them.
struct KeptPairsStars {
  std::vector<FragmentPair> lsh;        // band buckets and equal unique signatures
  std::vector<FragmentPair> structural; // equal hashes
};

void kept_pairs_star(std::span<const std::uint64_t> members,
                     std::span<const std::uint32_t> star_classes, std::vector<FragmentPair>& out) {
  if (members.size() >= 2)
    append_class_stars(members, star_classes, out);
}

// Told of every group of a bucket read: its kind, its members (ascending, a member once per band
// it shares) and, for a band bucket, its rows.
using KeptPairsVisit =
    std::function<void(KeptPairsGroup, std::span<const std::uint64_t>, const BandRows*)>;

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
    visit(kind, group, nullptr);
    first = last;
  }
}

KeptPairsStars kept_pairs_stars(KeptPairsBuckets& buckets, std::span<const Fingerprint> fragments,
                                std::span<const std::uint32_t> star_classes,
                                const KeptPairsVisit& visit) {
  KeptPairsStars stars;
  std::sort(buckets.bands.begin(), buckets.bands.end());
  std::vector<std::uint64_t> members;
  for (std::size_t first = 0; first < buckets.bands.size();) {
    std::size_t last = first + 1;
    while (last < buckets.bands.size() && buckets.bands[last].rows == buckets.bands[first].rows)
      ++last;
    members.clear();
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
  for (auto* list : {&stars.lsh, &stars.structural}) {
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return stars;
}

bool kept_pairs_has(const std::vector<FragmentPair>& sorted, FragmentPair key) {
  return std::binary_search(sorted.begin(), sorted.end(), key);
}

// The smallest member of each star class in buckets the change did not touch, read in one pass
// over the run. Buckets are named by their exact rows, hash, or unique key.
class KeptPairsMinima {
public:
  std::uint32_t band_slot(const BandRows& rows) {
    band_keys_.add(kept_pairs_band_key(rows));
    return bands_.emplace(rows, next_slot()).first->second;
  }
  std::uint32_t hash_slot(const FingerprintHash& hash) {
    std::uint64_t key = 0;
    std::memcpy(&key, hash.data(), sizeof key);
    hash_keys_.add(key);
    return hashes_.emplace(hash, next_slot()).first->second;
  }
  std::uint32_t unique_slot(const Fingerprint& fragment) {
    unique_keys_.add(kept_pairs_unique_key(fragment));
    return uniques_
        .emplace(std::tuple(fragment.hash, fragment.start_byte, fragment.end_byte), next_slot())
        .first->second;
  }

  void read(std::span<const Fingerprint> fragments, const RunSignatures& signatures,
            std::span<const std::uint32_t> star_classes) {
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
          if (slot)
            firsts[c].emplace(std::uint64_t{*slot} << 32 | cls, i);
        });
    for (const auto& first : firsts)
      for (const auto& [slot_class, index] : first)
        smallest_.emplace(slot_class, index);
  }

  // The smallest member of class `cls` in the bucket of `slot`; none is told apart as the
  // largest index.
  [[nodiscard]] std::uint64_t smallest(std::uint32_t slot, std::uint32_t cls) const {
    const auto found = smallest_.find(std::uint64_t{slot} << 32 | cls);
    return found == smallest_.end() ? std::numeric_limits<std::uint64_t>::max() : found->second;
  }

private:
  struct RowsHash {
    std::size_t operator()(const BandRows& rows) const { return kept_pairs_band_key(rows); }
  };
  std::uint32_t next_slot() { return slots_++; }

  std::uint32_t slots_ = 0;
  std::unordered_map<BandRows, std::uint32_t, RowsHash> bands_;
  std::map<FingerprintHash, std::uint32_t> hashes_;
  std::map<std::tuple<FingerprintHash, std::uint64_t, std::uint64_t>, std::uint32_t> uniques_;
  KeptPairsKeys band_keys_;
  KeptPairsKeys hash_keys_;
  KeptPairsKeys unique_keys_;
  std::unordered_map<std::uint64_t, std::uint64_t> smallest_;
};

} // namespace

void KeptPairs::note_leaving(std::uint32_t id, const FileTable& files) {
  if (!has_last_ || left_too_many_ || left_.contains(id))
    return;
  const auto last = last_files_.find(id);
  if (last == last_files_.end() || last->second.version != files.version(id))
    return;
  const FileContent* content = files.content(id);
  const FileSignatures* signatures = files.signatures(id);
  if (content == nullptr || signatures == nullptr ||
      signatures->fragment_count() != content->fingerprints.size())
    return; // not noted: the next run goes in full
  // Past the share a run works out from the last one, the next run goes in full anyway.
  left_fragments_ += content->fingerprints.size();
  if (static_cast<double>(left_fragments_) >
      kMaxChangedShare * static_cast<double>(std::max<std::uint64_t>(1, offsets_.back()))) {
    left_too_many_ = true;
    left_.clear();
    return;
  }
  Left left;
  left.version = last->second.version;
  left.language = files.language(id);
  for (std::size_t k = 0; k < content->fingerprints.size(); ++k) {
    const Fingerprint& fragment = content->fingerprints[k];
    const std::uint64_t index = last->second.offset + k;
    left.hashes.emplace_back(fragment.hash, index);
    const std::uint32_t position = signatures->position[k];
    if (position == FileSignatures::kUnique) {
      left.uniques.emplace_back(std::tuple(fragment.hash, fragment.start_byte, fragment.end_byte),
                                index);
      continue;
    }
    for (std::size_t band = 0; band < kLshBands; ++band) {
      BandRows rows;
      for (std::size_t r = 0; r < kLshRowsPerBand; ++r)
        rows[r] = signatures->slot(position, band * kLshRowsPerBand + r);
      left.bands.emplace_back(rows, index);
    }
  }
  left_.emplace(id, std::move(left));
}

void KeptPairs::clear() {
  has_last_ = false;
  config_.reset();
  order_.clear();
  offsets_.clear();
  last_files_.clear();
  survivors_.clear();
  left_.clear();
  left_fragments_ = 0;
  left_too_many_ = false;
}

void KeptPairs::record(std::span<const std::uint32_t> order,
                       std::span<const CandidatePair> survivors, const FileTable& files,
                       const std::shared_ptr<const void>& config) {
  clear();
  record_files(order, files, config);
  survivors_.assign(survivors.begin(), survivors.end());
  const auto by_key = [](const auto& x, const auto& y) {
    return std::tie(x.a, x.b) < std::tie(y.a, y.b);
  };
  if (!std::is_sorted(survivors_.begin(), survivors_.end(), by_key))
    std::sort(survivors_.begin(), survivors_.end(), by_key);
}

void KeptPairs::record_files(std::span<const std::uint32_t> order, const FileTable& files,
                             const std::shared_ptr<const void>& config) {
  has_last_ = true;
  config_ = config;
  order_.assign(order.begin(), order.end());
  offsets_.clear();
  last_files_.clear();
  left_.clear();
  left_fragments_ = 0;
  left_too_many_ = false;
  offsets_.reserve(order.size() + 1);
  std::uint64_t offset = 0;
  for (std::uint32_t rank = 0; rank < order.size(); ++rank) {
    const std::uint32_t id = order[rank];
    offsets_.push_back(offset);
    last_files_.emplace(id, LastFile{rank, files.version(id), offset});
    const FileContent* content = files.content(id);
    offset += content != nullptr ? content->fingerprints.size() : 0;
  }
  offsets_.push_back(offset);
}

std::optional<PairSurvivalCounts>
KeptPairs::update(std::span<const std::uint32_t> order, std::span<const Fingerprint> fragments,
                  const RunSignatures& signatures, std::span<const std::uint32_t> star_classes,
                  const FileTable& files, const std::shared_ptr<const void>& config) {
  if (!has_last_ || config != config_ || signatures.size() != fragments.size())
    return std::nullopt;

  // The files as they are now: which kept their last run's fragments, and where each begins.
  std::vector<std::uint64_t> offsets;
  offsets.reserve(order.size() + 1);
  std::vector<std::uint8_t> changed(fragments.size(), 0);
  std::unordered_map<std::uint32_t, std::uint32_t> new_rank;
  new_rank.reserve(order.size());
  std::uint64_t offset = 0;
  std::uint64_t changed_count = 0;
  std::uint32_t previous_old_rank = 0;
  bool first_kept_file = true;
  std::vector<std::uint64_t> old_offsets(order.size(), 0); // of kept files
  for (std::uint32_t rank = 0; rank < order.size(); ++rank) {
    const std::uint32_t id = order[rank];
    offsets.push_back(offset);
    new_rank.emplace(id, rank);
    const FileContent* content = files.content(id);
    const std::uint64_t count = content != nullptr ? content->fingerprints.size() : 0;
    const auto last = last_files_.find(id);
    const bool kept = last != last_files_.end() && last->second.version == files.version(id);
    if (kept) {
      // Kept files must keep their order among themselves, so that every kept bucket keeps its
      // smallest member.
      if (!first_kept_file && last->second.rank <= previous_old_rank)
        return std::nullopt;
      first_kept_file = false;
      previous_old_rank = last->second.rank;
      old_offsets[rank] = last->second.offset;
    } else {
      std::fill(changed.begin() + static_cast<std::ptrdiff_t>(offset),
                changed.begin() + static_cast<std::ptrdiff_t>(offset + count), 1);
      changed_count += count;
    }
    offset += count;
  }
  offsets.push_back(offset);
  if (offset != fragments.size())
    return std::nullopt;

  // Where a kept fragment stood in the last run.
  const auto old_index_of = [&](std::uint64_t index) {
    const std::uint32_t rank = new_rank.at(fragments[index].file_id);
    return old_offsets[rank] + (index - offsets[rank]);
  };

  // The star class of each language in this run; a language no fragment has now takes no part.
  std::vector<std::pair<lang::LanguageId, std::uint32_t>> class_of_language;
  for (std::uint32_t rank = 0; rank < order.size(); ++rank) {
    const auto language = files.language(order[rank]);
    if (!language || offsets[rank] == offsets[rank + 1] || offsets[rank] >= star_classes.size())
      continue;
    if (std::none_of(class_of_language.begin(), class_of_language.end(),
                     [&](const auto& known) { return known.first == *language; }))
      class_of_language.emplace_back(*language, star_classes[offsets[rank]]);
  }
  const auto class_of = [&](const std::optional<lang::LanguageId>& language) {
    for (const auto& [known, cls] : class_of_language) {
      if (language == known)
        return cls;
    }
    return kNoStarClass;
  };

  // The buckets a change touches: those the fragments that left were in (noted) and those the
  // fragments that came are in.
  KeptPairsKeys band_keys;
  KeptPairsKeys hash_keys;
  KeptPairsKeys unique_keys;
  using UniqueKey = std::tuple<FingerprintHash, std::uint64_t, std::uint64_t>;
  std::vector<std::tuple<BandRows, std::uint64_t, std::uint32_t>> left_bands;
  std::vector<std::tuple<FingerprintHash, std::uint64_t, std::uint32_t>> left_hashes;
  std::vector<std::tuple<UniqueKey, std::uint64_t, std::uint32_t>> left_uniques;
  std::uint64_t left_count = 0;
  for (const auto& [id, last] : last_files_) {
    const auto now = new_rank.find(id);
    if (now != new_rank.end() && last.version == files.version(id))
      continue;
    const auto found = left_.find(id);
    if (found == left_.end() || found->second.version != last.version)
      return std::nullopt;
    const Left& left = found->second;
    const std::uint32_t cls = class_of(left.language);
    for (const auto& [rows, index] : left.bands) {
      band_keys.add(kept_pairs_band_key(rows));
      left_bands.emplace_back(rows, index, cls);
    }
    for (const auto& [hash, index] : left.hashes) {
      hash_keys.add(kept_pairs_hash_key(hash));
      left_hashes.emplace_back(hash, index, cls);
    }
    for (const auto& [key, index] : left.uniques) {
      unique_keys.add(kept_pairs_unique_key(std::get<0>(key), std::get<1>(key), std::get<2>(key)));
      left_uniques.emplace_back(key, index, cls);
    }
    left_count += offsets_[last.rank + 1] - offsets_[last.rank];
  }
  const double total = static_cast<double>(std::max<std::size_t>(1, fragments.size()));
  if (static_cast<double>(changed_count + left_count) > kMaxChangedShare * total)
    return std::nullopt;
  std::sort(left_bands.begin(), left_bands.end());
  std::sort(left_hashes.begin(), left_hashes.end());
  std::sort(left_uniques.begin(), left_uniques.end());
  for (std::size_t i = 0; i < fragments.size(); ++i) {
    if (changed[i] == 0)
      continue;
    hash_keys.add(kept_pairs_hash_key(fragments[i].hash));
    if (signatures.is_unique(i)) {
      unique_keys.add(
          kept_pairs_unique_key(fragments[i].hash, fragments[i].start_byte, fragments[i].end_byte));
      continue;
    }
    const MinHashSignature signature = signatures.at(i);
    for (std::size_t band = 0; band < kLshBands; ++band)
      band_keys.add(kept_pairs_band_key(kept_pairs_rows(signature, band)));
  }
  band_keys.seal();
  hash_keys.seal();
  unique_keys.seal();

  // Each touched bucket now, against what it was: a star whose centre is the same kept fragment
  // as before pairs the kept fragments as before. Otherwise the kept pairs of the old star may be
  // lost (`lost`, to be judged again if they survived) and those of the new one are new
  // (`keys`); every pair of the new star with a changed member is new too.
  std::vector<FragmentPair> keys;
  std::vector<FragmentPair> lost;
  const auto compare = [&](KeptPairsGroup kind, std::span<const std::uint64_t> members,
                           const BandRows* rows) {
    // The smallest index in the last run of a left fragment of each class in this bucket.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> left_smallest;
    const auto note_left = [&](std::uint32_t cls, std::uint64_t index) {
      auto at = std::find_if(left_smallest.begin(), left_smallest.end(),
                             [cls](const auto& entry) { return entry.first == cls; });
      if (at == left_smallest.end())
        left_smallest.emplace_back(cls, index);
      else
        at->second = std::min(at->second, index);
    };
    const Fingerprint& head = fragments[members.front()];
    if (kind == KeptPairsGroup::Band) {
      auto at = std::lower_bound(left_bands.begin(), left_bands.end(),
                                 std::tuple(*rows, std::uint64_t{0}, std::uint32_t{0}));
      for (; at != left_bands.end() && std::get<0>(*at) == *rows; ++at)
        note_left(std::get<2>(*at), std::get<1>(*at));
    } else if (kind == KeptPairsGroup::Hash) {
      auto at = std::lower_bound(left_hashes.begin(), left_hashes.end(),
                                 std::tuple(head.hash, std::uint64_t{0}, std::uint32_t{0}));
      for (; at != left_hashes.end() && std::get<0>(*at) == head.hash; ++at)
        note_left(std::get<2>(*at), std::get<1>(*at));
    } else {
      const UniqueKey key(head.hash, head.start_byte, head.end_byte);
      auto at = std::lower_bound(left_uniques.begin(), left_uniques.end(),
                                 std::tuple(key, std::uint64_t{0}, std::uint32_t{0}));
      for (; at != left_uniques.end() && std::get<0>(*at) == key; ++at)
        note_left(std::get<2>(*at), std::get<1>(*at));
    }
    std::vector<std::uint32_t> classes;
    for (const std::uint64_t member : members) {
      const std::uint32_t cls = star_classes[member];
      if (cls != kNoStarClass && std::find(classes.begin(), classes.end(), cls) == classes.end())
        classes.push_back(cls);
    }
    std::vector<std::uint64_t> kept_members;
    for (const std::uint32_t cls : classes) {
      kept_members.clear();
      std::uint64_t centre = 0;
      bool has_centre = false;
      for (const std::uint64_t member : members) {
        if (star_classes[member] != cls)
          continue;
        if (!has_centre) {
          centre = member;
          has_centre = true;
        } else if (member != centre && (changed[member] != 0 || changed[centre] != 0)) {
          keys.emplace_back(centre, member);
        }
        if (changed[member] == 0 && (kept_members.empty() || kept_members.back() != member))
          kept_members.push_back(member);
      }
      if (kept_members.empty())
        continue;
      // Kept fragments keep their order, so the first kept member was the smallest kept one.
      const std::uint64_t first_kept = kept_members.front();
      const auto left = std::find_if(left_smallest.begin(), left_smallest.end(),
                                     [cls](const auto& entry) { return entry.first == cls; });
      const bool old_centre_kept =
          left == left_smallest.end() || old_index_of(first_kept) < left->second;
      const bool new_centre_kept = changed[centre] == 0;
      if (old_centre_kept && new_centre_kept && first_kept == centre)
        continue;
      for (const std::uint64_t member : kept_members) {
        if (new_centre_kept && member != centre)
          keys.emplace_back(centre, member);
        if (old_centre_kept && member != first_kept)
          lost.emplace_back(first_kept, member);
      }
    }
  };
  KeptPairsBuckets buckets =
      kept_pairs_read_buckets(fragments, signatures, band_keys, hash_keys, unique_keys);
  const KeptPairsStars stars = kept_pairs_stars(buckets, fragments, star_classes, compare);
  buckets = {};
  std::sort(lost.begin(), lost.end());
  lost.erase(std::unique(lost.begin(), lost.end()), lost.end());

  // The last run's survivors between kept fragments stand, unless a bucket that made them a
  // candidate changed its centre: those are judged again.
  // Per file of the last run, how far its fragments moved, or that it is gone: worked out once
  // rather than looked up for each of a million survivors.
  constexpr std::uint64_t kGone = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> moved_to(order_.size(), kGone);
  for (std::uint32_t rank = 0; rank < order_.size(); ++rank) {
    const std::uint32_t id = order_[rank];
    const auto now = new_rank.find(id);
    if (now != new_rank.end() && last_files_.at(id).version == files.version(id))
      moved_to[rank] = offsets[now->second];
  }
  // The survivors ascend by `a`, and a pair's two members are mostly in one file: each side
  // remembers the file it last found and searches only when it leaves it.
  struct OldFile {
    std::size_t rank = 0;
  };
  const auto now_index = [&](OldFile& at, std::uint64_t old_index) -> std::optional<std::uint64_t> {
    if (old_index < offsets_[at.rank] || old_index >= offsets_[at.rank + 1])
      at.rank = static_cast<std::size_t>(
          std::upper_bound(offsets_.begin(), offsets_.end(), old_index) - offsets_.begin() - 1);
    if (moved_to[at.rank] == kGone)
      return std::nullopt;
    return moved_to[at.rank] + (old_index - offsets_[at.rank]);
  };
  OldFile file_of_a;
  OldFile file_of_b;
  // The standing survivors are moved to their new indices where they are: a run's survivors
  // take tens of megabytes, and fresh pages for them cost more than the rest of the update.
  std::size_t standing_count = 0;
  for (const CandidatePair& survivor : survivors_) {
    const auto a = now_index(file_of_a, survivor.a);
    const auto b = now_index(file_of_b, survivor.b);
    if (!a || !b)
      continue;
    if (kept_pairs_has(lost, {*a, *b})) {
      keys.emplace_back(*a, *b);
      continue;
    }
    CandidatePair& moved = survivors_[standing_count++];
    moved = survivor;
    moved.a = *a;
    moved.b = *b;
  }
  survivors_.resize(standing_count);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Both ascend by (a, b): one walk over the keys drops the survivors judged again.
  auto key_at = keys.begin();
  std::size_t still_standing = 0;
  for (const CandidatePair& pair : survivors_) {
    const FragmentPair key(pair.a, pair.b);
    while (key_at != keys.end() && *key_at < key)
      ++key_at;
    if (key_at == keys.end() || *key_at != key)
      survivors_[still_standing++] = pair;
  }
  survivors_.resize(still_standing);

  // Only pairs within one star class can be candidates.
  std::erase_if(keys, [&](const FragmentPair& key) {
    return key.first >= star_classes.size() || key.second >= star_classes.size() ||
           star_classes[key.first] == kNoStarClass ||
           star_classes[key.first] != star_classes[key.second];
  });

  // A pair may also be a candidate through a bucket the change did not touch, whose star is as
  // it was: the pair is in it when its smaller member is the smallest of its class there. Those
  // buckets are asked for by the pairs that need them, and read once for their minima.
  KeptPairsMinima minima;
  struct Question {
    std::size_t key;
    std::uint32_t slot;
    bool structural;
  };
  std::vector<Question> questions;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const auto [a, b] = keys[k];
    const Fingerprint& fa = fragments[a];
    const Fingerprint& fb = fragments[b];
    const bool star_structural = kept_pairs_has(stars.structural, keys[k]);
    if (!star_structural && fa.hash == fb.hash && !hash_keys.contains(kept_pairs_hash_key(fa)))
      questions.push_back({k, minima.hash_slot(fa.hash), true});
    if (star_structural || kept_pairs_has(stars.lsh, keys[k]))
      continue;
    if (signatures.is_unique(a) || signatures.is_unique(b)) {
      if (signatures.is_unique(a) && signatures.is_unique(b) && fa.start_byte == fb.start_byte &&
          fa.end_byte == fb.end_byte && fa.hash == fb.hash &&
          !unique_keys.contains(kept_pairs_unique_key(fa)))
        questions.push_back({k, minima.unique_slot(fa), false});
      continue;
    }
    const MinHashSignature sa = signatures.at(a);
    const MinHashSignature sb = signatures.at(b);
    std::array<BandRows, kLshBands> rows_b;
    for (std::size_t band = 0; band < kLshBands; ++band)
      rows_b[band] = kept_pairs_rows(sb, band);
    std::sort(rows_b.begin(), rows_b.end());
    for (std::size_t band = 0; band < kLshBands; ++band) {
      const BandRows rows = kept_pairs_rows(sa, band);
      if (std::binary_search(rows_b.begin(), rows_b.end(), rows) &&
          !band_keys.contains(kept_pairs_band_key(rows)))
        questions.push_back({k, minima.band_slot(rows), false});
    }
  }
  std::vector<std::uint8_t> kept_lsh(keys.size(), 0);
  std::vector<std::uint8_t> kept_structural(keys.size(), 0);
  if (!questions.empty()) {
    minima.read(fragments, signatures, star_classes);
    for (const Question& question : questions) {
      const std::uint64_t a = keys[question.key].first;
      if (minima.smallest(question.slot, star_classes[a]) != a)
        continue;
      (question.structural ? kept_structural : kept_lsh)[question.key] = 1;
    }
  }

  // Every pair that is still or newly a candidate is judged as the full run judges it.
  const std::map<FragmentPair, double> no_cosines;
  std::vector<CandidatePair> records;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const FragmentPair key = keys[k];
    const bool structural = kept_structural[k] != 0 || kept_pairs_has(stars.structural, key);
    if (!structural && kept_lsh[k] == 0 && !kept_pairs_has(stars.lsh, key))
      continue;
    if (auto record =
            candidate_pair_record(key, structural ? 1.0 : 0.0, fragments, signatures, no_cosines))
      records.push_back(*record);
  }
  const SurvivingPairs judged = filter_surviving_pairs(records);
  // Both lists ascend by (a, b): the judged ones in key order, the standing ones because kept
  // fragments keep their order; no key is in both. They are merged from the back, in place.
  std::size_t from_standing = survivors_.size();
  std::size_t from_judged = judged.pairs.size();
  survivors_.resize(from_standing + from_judged);
  for (std::size_t to = survivors_.size(); from_judged > 0; --to) {
    const CandidatePair& y = judged.pairs[from_judged - 1];
    if (from_standing > 0 && std::tie(survivors_[from_standing - 1].a,
                                      survivors_[from_standing - 1].b) > std::tie(y.a, y.b))
      survivors_[to - 1] = survivors_[--from_standing];
    else
      survivors_[to - 1] = judged.pairs[--from_judged];
  }
  record_files(order, files, config);
  return judged.counts;
}

} // namespace kovrix::core
