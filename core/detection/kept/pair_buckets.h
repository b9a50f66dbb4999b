// The buckets a change can touch, for a run worked out from the last one's survivors: the keys
// that name them (band rows, hashes, unique signatures), one reading of the run for their
// members, the stars the full run forms in them, and the smallest member of each star class in
// buckets the change left alone.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/pair.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace kovrix::core {

using KeptPairsBandRows = std::array<std::uint64_t, kLshRowsPerBand>;

inline std::uint64_t kept_pairs_mix(std::uint64_t h, std::uint64_t value) {
  h = (h ^ value) * 0x9e3779b97f4a7c15U;
  return h ^ (h >> 29);
}

// Keys only narrow down which buckets to read: two buckets sharing a key are both read, and
// every bucket read is grouped by its exact rows or hash, so a collision costs time, never a pair.
inline std::uint64_t kept_pairs_band_key(const KeptPairsBandRows& rows) {
  std::uint64_t h = 0x6a09e667f3bcc908U;
  for (const std::uint64_t row : rows)
    h = kept_pairs_mix(h, row);
  return kept_pairs_mix(h, 0);
}

inline std::uint64_t kept_pairs_hash_key(const FingerprintHash& hash) {
  std::uint64_t key = 0;
  std::memcpy(&key, hash.data(), sizeof key);
  return key;
}

inline std::uint64_t kept_pairs_hash_key(const Fingerprint& fragment) {
  return kept_pairs_hash_key(fragment.hash);
}

inline std::uint64_t kept_pairs_unique_key(const FingerprintHash& hash, std::uint64_t start,
                                           std::uint64_t end) {
  return kept_pairs_mix(kept_pairs_mix(kept_pairs_hash_key(hash), start), end);
}

inline std::uint64_t kept_pairs_unique_key(const Fingerprint& fragment) {
  return kept_pairs_unique_key(fragment.hash, fragment.start_byte, fragment.end_byte);
}

inline KeptPairsBandRows kept_pairs_rows(const MinHashSignature& signature, std::size_t band) {
  KeptPairsBandRows rows;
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

// One band of one fragment: `ref` is its index * kLshBands + band, as the full banding orders
// a bucket's members.
struct KeptPairsBandEntry {
  KeptPairsBandRows rows;
  std::uint64_t ref;

  friend auto operator<=>(const KeptPairsBandEntry&, const KeptPairsBandEntry&) = default;
};

// The members of the buckets whose keys are asked for, found in one reading of the run.
struct KeptPairsBuckets {
  std::vector<KeptPairsBandEntry> bands;
  std::vector<std::uint64_t> hashes;  // fragment indices
  std::vector<std::uint64_t> uniques; // fragment indices with a unique signature
};

// Reads the run once, on all threads, for the members of the buckets whose keys are asked for.
[[nodiscard]] KeptPairsBuckets kept_pairs_read_buckets(std::span<const Fingerprint> fragments,
                                                       const RunSignatures& signatures,
                                                       const KeptPairsKeys& band_keys,
                                                       const KeptPairsKeys& hash_keys,
                                                       const KeptPairsKeys& unique_keys);

// The stars of the buckets: per bucket and star class, the smallest member paired with each
// other member, as the full run forms them.
struct KeptPairsStars {
  std::vector<FragmentPair> lsh;        // band buckets and equal unique signatures
  std::vector<FragmentPair> structural; // equal hashes
};

// Told of every group of a bucket read: its kind, its members (ascending, a member once per band
// it shares) and, for a band bucket, its rows.
using KeptPairsVisit =
    std::function<void(KeptPairsGroup, std::span<const std::uint64_t>, const KeptPairsBandRows*)>;

// The stars of `buckets` (sorted here), telling `visit` of every group read.
[[nodiscard]] KeptPairsStars kept_pairs_stars(KeptPairsBuckets& buckets,
                                              std::span<const Fingerprint> fragments,
                                              std::span<const std::uint32_t> star_classes,
                                              const KeptPairsVisit& visit);

inline bool kept_pairs_has(const std::vector<FragmentPair>& sorted, FragmentPair key) {
  return std::binary_search(sorted.begin(), sorted.end(), key);
}

// The smallest member of each star class in buckets the change did not touch, read in one pass
// over the run. Buckets are named by their exact rows, hash, or unique key.
class KeptPairsMinima {
public:
  std::uint32_t band_slot(const KeptPairsBandRows& rows) {
    band_keys_.add(kept_pairs_band_key(rows));
    return bands_.emplace(rows, next_slot()).first->second;
  }
  std::uint32_t hash_slot(const FingerprintHash& hash) {
    hash_keys_.add(kept_pairs_hash_key(hash));
    return hashes_.emplace(hash, next_slot()).first->second;
  }
  std::uint32_t unique_slot(const Fingerprint& fragment) {
    unique_keys_.add(kept_pairs_unique_key(fragment));
    return uniques_
        .emplace(std::tuple(fragment.hash, fragment.start_byte, fragment.end_byte), next_slot())
        .first->second;
  }

  // Reads the run once for the smallest member of each class in every bucket asked for.
  void read(std::span<const Fingerprint> fragments, const RunSignatures& signatures,
            std::span<const std::uint32_t> star_classes);

  // The smallest member of class `cls` in the bucket of `slot`; none is told apart as the
  // largest index.
  [[nodiscard]] std::uint64_t smallest(std::uint32_t slot, std::uint32_t cls) const {
    const auto found = smallest_.find(std::uint64_t{slot} << 32 | cls);
    return found == smallest_.end() ? std::numeric_limits<std::uint64_t>::max() : found->second;
  }

private:
  struct RowsHash {
    std::size_t operator()(const KeptPairsBandRows& rows) const {
      return kept_pairs_band_key(rows);
    }
  };
  std::uint32_t next_slot() { return slots_++; }

  std::uint32_t slots_ = 0;
  std::unordered_map<KeptPairsBandRows, std::uint32_t, RowsHash> bands_;
  std::map<FingerprintHash, std::uint32_t> hashes_;
  std::map<std::tuple<FingerprintHash, std::uint64_t, std::uint64_t>, std::uint32_t> uniques_;
  KeptPairsKeys band_keys_;
  KeptPairsKeys hash_keys_;
  KeptPairsKeys unique_keys_;
  std::unordered_map<std::uint64_t, std::uint64_t> smallest_;
};

} // namespace kovrix::core
