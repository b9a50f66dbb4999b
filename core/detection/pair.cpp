#include "core/detection/pair.h"

#include "core/base/log.h"
#include "core/base/memory.h"
#include "core/base/parallel.h"
#include "core/base/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string_view>
#include <tuple>
#include <type_traits>

namespace kovrix::core {

static std::uint32_t star_class_of(std::span<const std::uint32_t> star_classes,
                                   std::uint64_t index) {
  if (star_classes.empty())
    return 0;
  return index < star_classes.size() ? star_classes[index] : kNoStarClass;
}

// Band pairs are held as (smaller << 32 | larger) while banding fewer than 2^32 signatures: half
// the size of a `FragmentPair`, in the same order.
using PackedPair = std::uint64_t;

template <typename Pair>
static Pair make_pair_of(std::uint64_t a, std::uint64_t b) {
  if constexpr (std::is_same_v<Pair, PackedPair>)
    return a << 32 | b;
  else
    return Pair{a, b};
}

/// Calls `emit(f, e)` for the pairs of one star per class over the members of one bucket, in
/// ascending index order: f is the smallest index of e's class. Repeated indices never pair with
/// themselves. `centres` is scratch, so that banding many buckets allocates once.
template <typename Bucket, typename MemberOf, typename Emit>
static void for_each_class_star(const Bucket& bucket, const MemberOf& member_of,
                                std::span<const std::uint32_t> star_classes,
                                std::vector<std::pair<std::uint32_t, std::uint64_t>>& centres,
                                const Emit& emit) {
  // A bucket seldom holds more than a handful of languages: a flat list beats a map.
  centres.clear();
  for (const auto& entry : bucket) {
    const std::uint64_t member = member_of(entry);
    const std::uint32_t cls = star_class_of(star_classes, member);
    if (cls == kNoStarClass)
      continue;
    auto centre = std::find_if(centres.begin(), centres.end(),
                               [cls](const auto& known) { return known.first == cls; });
    if (centre == centres.end())
      centres.emplace_back(cls, member);
    else if (centre->second != member)
      emit(centre->second, member);
  }
}

/// `for_each_class_star` of an ascending list of indices, appended to `out`.
template <typename Pair>
static void emit_class_stars(std::span<const std::uint64_t> sorted_members,
                             std::span<const std::uint32_t> star_classes, std::vector<Pair>& out) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> centres;
  for_each_class_star(
      sorted_members, [](std::uint64_t member) { return member; }, star_classes, centres,
      [&](std::uint64_t centre, std::uint64_t member) {
        out.push_back(make_pair_of<Pair>(centre, member));
      });
}

// Splits `members` (ascending indices whose keys agree in their leading bytes) by their whole
// key, indices staying ascending within a key, and emits the stars of each group of two or more.
template <typename KeyOf, typename Pair>
static void emit_stars_by_key(std::vector<std::uint64_t>& members, const KeyOf& key_of,
                              std::span<const std::uint32_t> star_classes, std::vector<Pair>& out) {
  std::stable_sort(members.begin(), members.end(),
                   [&](std::uint64_t x, std::uint64_t y) { return key_of(x) < key_of(y); });
  for (std::size_t from = 0; from < members.size();) {
    std::size_t to = from + 1;
    while (to < members.size() && key_of(members[to]) == key_of(members[from]))
      ++to;
    if (to - from >= 2)
      emit_class_stars(std::span(members).subspan(from, to - from), star_classes, out);
    from = to;
  }
}

void append_class_stars(std::span<const std::uint64_t> sorted_members,
                        std::span<const std::uint32_t> star_classes,
                        std::vector<FragmentPair>& out) {
  emit_class_stars(sorted_members, star_classes, out);
}

std::size_t BandPairPieces::piece_of(std::size_t i) const {
  return static_cast<std::size_t>(std::upper_bound(end.begin(), end.end(), i) - end.begin());
}

FragmentPair BandPairs::operator[](std::size_t i) const {
  if (!pieces_.end.empty()) {
    const std::size_t piece = pieces_.piece_of(i);
    const std::size_t start = piece == 0 ? 0 : pieces_.end[piece - 1];
    return pieces_.decode(piece, pieces_.words[piece][i - start]);
  }
  return wide_.empty() ? unpack_band_pair(packed_[i]) : wide_[i];
}

double signature_jaccard(const MinHashSignature& x, const MinHashSignature& y) {
  std::size_t equal = 0;
  for (std::size_t k = 0; k < kMinHashSlots; ++k)
    equal += x.slots[k] == y.slots[k] ? 1U : 0U;
  return static_cast<double>(equal) / static_cast<double>(kMinHashSlots);
}

std::uint64_t RunSignatures::slot(std::size_t i, std::size_t slot) const {
  if (is_unique(i))
    return unique_signature(fragments_[i]).slots[slot];
  return chunks_[chunk_of_[i]]->slot(position_[i], slot);
}

// Slots [first, first + out.size()) of kept signature `kept` of `chunk`, decoded with the width
// read once rather than once per slot.
static void decode_run_slots(const FileSignatures& chunk, std::size_t kept, std::size_t first,
                             std::span<std::uint64_t> out) {
  const std::size_t at = kept * kMinHashSlots + first;
  switch (chunk.width) {
  case 1: {
    std::array<std::uint32_t, kMinHashSlots> codes;
    const auto read = std::span(codes).first(out.size());
    chunk.packed_codes(kept, first, read);
    for (std::size_t k = 0; k < out.size(); ++k)
      out[k] = chunk.values[chunk.value_start[first + k] + read[k]];
    return;
  }
  case 2:
    for (std::size_t k = 0; k < out.size(); ++k) {
      std::uint16_t code = 0;
      std::memcpy(&code, chunk.codes.data() + (at + k) * 2, sizeof code);
      out[k] = chunk.values[chunk.value_start[first + k] + code];
    }
    return;
  default:
    std::memcpy(out.data(), chunk.codes.data() + at * 8, out.size() * sizeof(std::uint64_t));
    return;
  }
}

static void decode_run_signature(const FileSignatures& chunk, std::size_t kept,
                                 MinHashSignature& out) {
  decode_run_slots(chunk, kept, 0, out.slots);
}

void RunSignatures::read_slots(std::size_t i, std::size_t first,
                               std::span<std::uint64_t> out) const {
  if (is_unique(i)) {
    const MinHashSignature signature = unique_signature(fragments_[i]);
    std::copy_n(signature.slots.begin() + static_cast<std::ptrdiff_t>(first), out.size(),
                out.begin());
    return;
  }
  decode_run_slots(*chunks_[chunk_of_[i]], position_[i], first, out);
}

// Asks the processor to bring in the cache line at `address`. A prefetch has no effect the
// compiler can see, so a function that only prefetches would count as free of effects and its
// calls be dropped: the empty volatile statement keeps them.
static void prefetch_line(const void* address) {
  __builtin_prefetch(address);
  asm volatile("" : : "r"(address));
}

void RunSignatures::prefetch_slots(std::size_t i, std::size_t first, PrefetchStep step) const {
  if (step == PrefetchStep::Place) {
    prefetch_line(&position_[i]);
    prefetch_line(&chunk_of_[i]);
    return;
  }
  const std::uint32_t kept = position_[i];
  if (kept == kUnique)
    return;
  const FileSignatures& chunk = *chunks_[chunk_of_[i]];
  const std::size_t at = kept * kMinHashSlots + first;
  switch (chunk.width) {
  case 1:
    prefetch_line(chunk.codes.data() +
                  (kept * chunk.bit_start[kMinHashSlots] + chunk.bit_start[first]) / 8);
    return;
  case 2:
    prefetch_line(chunk.codes.data() + at * 2);
    return;
  default:
    prefetch_line(chunk.codes.data() + at * 8);
    return;
  }
}

// Share of equal codes of two kept signatures of one file, each code `Code` wide: equal codes
// are equal values.
template <typename Code>
static double equal_code_share(const std::uint8_t* x, const std::uint8_t* y) {
  std::array<Code, kMinHashSlots> cx;
  std::array<Code, kMinHashSlots> cy;
  std::memcpy(cx.data(), x, sizeof cx);
  std::memcpy(cy.data(), y, sizeof cy);
  std::size_t equal = 0;
  for (std::size_t j = 0; j < kMinHashSlots; ++j)
    equal += cx[j] == cy[j] ? 1U : 0U;
  return static_cast<double>(equal) / static_cast<double>(kMinHashSlots);
}

// `equal_code_share` of two kept signatures of one file with packed codes.
static double equal_packed_code_share(const FileSignatures& chunk, std::size_t x, std::size_t y) {
  std::array<std::uint32_t, kMinHashSlots> cx;
  std::array<std::uint32_t, kMinHashSlots> cy;
  chunk.packed_codes(x, 0, cx);
  chunk.packed_codes(y, 0, cy);
  std::size_t equal = 0;
  for (std::size_t j = 0; j < kMinHashSlots; ++j)
    equal += cx[j] == cy[j] ? 1U : 0U;
  return static_cast<double>(equal) / static_cast<double>(kMinHashSlots);
}

MinHashSignature RunSignatures::at(std::size_t i) const {
  if (is_unique(i))
    return unique_signature(fragments_[i]);
  MinHashSignature signature;
  decode_run_signature(*chunks_[chunk_of_[i]], position_[i], signature);
  return signature;
}

double RunSignatures::jaccard(std::size_t a, std::size_t b) const {
  if (!is_unique(a) && !is_unique(b) && chunk_of_[a] == chunk_of_[b]) {
    // One file's codes: equal codes are equal values.
    const FileSignatures& chunk = *chunks_[chunk_of_[a]];
    if (chunk.width == 1)
      return equal_packed_code_share(chunk, position_[a], position_[b]);
    const std::size_t stride = kMinHashSlots * chunk.width;
    const std::uint8_t* x = chunk.codes.data() + position_[a] * stride;
    const std::uint8_t* y = chunk.codes.data() + position_[b] * stride;
    switch (chunk.width) {
    case 2:
      return equal_code_share<std::uint16_t>(x, y);
    default:
      return equal_code_share<std::uint64_t>(x, y);
    }
  }
  if (!is_unique(a)) {
    FirstSignatureMemo memo;
    return jaccard(a, b, memo);
  }
  // Pairs come in runs of one first index, and a unique signature is costly to make: the last
  // one made for a first index is kept on each thread, keyed by all that it is made of.
  struct UniqueOfFirst {
    FingerprintHash hash{};
    std::uint64_t start_byte = 0;
    std::uint64_t end_byte = 0;
    bool made = false;
    MinHashSignature signature;
  };
  thread_local UniqueOfFirst kept;
  const Fingerprint& first = fragments_[a];
  if (!kept.made || kept.hash != first.hash || kept.start_byte != first.start_byte ||
      kept.end_byte != first.end_byte) {
    kept.signature = unique_signature(first);
    kept.hash = first.hash;
    kept.start_byte = first.start_byte;
    kept.end_byte = first.end_byte;
    kept.made = true;
  }
  return signature_jaccard(kept.signature, at(b));
}

double RunSignatures::jaccard(std::size_t a, std::size_t b, FirstSignatureMemo& memo) const {
  if (is_unique(a) || (!is_unique(b) && chunk_of_[a] == chunk_of_[b]))
    return jaccard(a, b);
  if (memo.index != a) {
    memo.signature = at(a);
    memo.index = a;
  }
  return signature_jaccard(memo.signature, at(b));
}

std::uint64_t RunSignatures::kept_count() const {
  return static_cast<std::uint64_t>(
      std::count_if(position_.begin(), position_.end(),
                    [](std::uint32_t position) { return position != kUnique; }));
}

double SignatureView::jaccard(std::size_t a, std::size_t b) const {
  return run_ != nullptr ? run_->jaccard(a, b) : signature_jaccard(all_[a], all_[b]);
}

double SignatureView::jaccard(std::size_t a, std::size_t b, FirstSignatureMemo& memo) const {
  return run_ != nullptr ? run_->jaccard(a, b, memo) : signature_jaccard(all_[a], all_[b]);
}

std::vector<std::uint32_t> language_star_classes(std::span<const Fingerprint> fragments,
                                                 const FileTable& files) {
  std::vector<std::uint32_t> classes;
  classes.reserve(fragments.size());
  std::vector<lang::LanguageId> seen; // class id = position of the language in this list
  for (const Fingerprint& fragment : fragments) {
    const auto language = files.language(fragment.file_id);
    if (!language) {
      classes.push_back(kNoStarClass);
      continue;
    }
    auto known = std::find(seen.begin(), seen.end(), *language);
    if (known == seen.end()) {
      seen.push_back(*language);
      known = seen.end() - 1;
    }
    classes.push_back(static_cast<std::uint32_t>(known - seen.begin()));
  }
  return classes;
}

std::uint64_t lsh_band_mix(std::span<const std::uint64_t, kLshRowsPerBand> rows) {
  std::uint64_t h = 0x243f6a8885a308d3u;
  for (const std::uint64_t row : rows) {
    h = (h ^ row) * 0x9e3779b97f4a7c15u;
    h ^= h >> 31;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  return h;
}

namespace {

// A pass holds each (signature, band) occurrence as one key: the entry's ref (index *
// kLshBands + band) in the bits of the pass's ref mask and, above them, low bits of the rows'
// mix wherever the refs leave room. Sorting the keys then brings each bucket together in
// ascending ref order, next to the rare other buckets whose mix bits agree. The rows are not
// held: a run of two or more keys reads them again to part its buckets, so that a pass takes
// 8 bytes per entry rather than 40.
using BandKey = std::uint64_t;

// One entry of a run of keys with its rows, read again to part the run by its rows.
struct BandEntry {
  std::array<std::uint64_t, kLshRowsPerBand> rows;
  std::uint64_t key;
};

// The key bits a ref takes while fewer than 2^32 signatures are banded; beyond that the whole
// key is the ref.
constexpr int kBandRefBits = 32 + std::countr_zero(kLshBands);
static_assert(std::has_single_bit(kLshBands) && kLshBands <= 32);

// Held pairs of a piece are merged into its list once they outnumber this share of it.
constexpr std::size_t kHeldShare = 4;

// Signatures per block: the slices are counted, and the entries of a pass placed, block by
// block, each block's entries in ascending order.
constexpr std::size_t kBandBlock = 1024;

} // namespace

// `for_each_class_star` over the members of one bucket of band entries (ascending refs).
template <typename Emit>
static void emit_bucket_stars(std::span<const BandEntry> bucket, std::uint64_t ref_mask,
                              std::span<const std::uint32_t> star_classes,
                              std::vector<std::pair<std::uint32_t, std::uint64_t>>& centres,
                              const Emit& emit) {
  const auto member_of = [ref_mask](const BandEntry& entry) {
    return (entry.key & ref_mask) / kLshBands;
  };
  if (star_classes.empty()) {
    const std::uint64_t centre = member_of(bucket.front());
    for (const BandEntry& entry : bucket.subspan(1))
      if (member_of(entry) != centre)
        emit(centre, member_of(entry));
    return;
  }
  for_each_class_star(bucket, member_of, star_classes, centres, emit);
}

// Sorts the keys of a pass: spread in place over buckets by their top bits (mix bits while
// the refs leave room, and so even), then each bucket sorted alone, which with a pass's few
// entries per bucket costs a fraction of sorting them all at once. The order is the keys' own.
static void sort_band_keys(std::span<BandKey> keys) {
  constexpr unsigned kBits = 11;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  if (keys.size() < 4 * kBuckets) {
    std::sort(keys.begin(), keys.end());
    return;
  }
  const auto bucket_of = [](BandKey key) { return static_cast<std::size_t>(key >> (64 - kBits)); };
  std::array<std::size_t, kBuckets + 1> start{};
  for (const BandKey key : keys)
    ++start[bucket_of(key) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::array<std::size_t, kBuckets> next;
  std::copy_n(start.begin(), kBuckets, next.begin());
  // Each key is moved straight to its bucket's next free place, taking the key found there on.
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
    while (next[bucket] < start[bucket + 1]) {
      BandKey key = keys[next[bucket]];
      for (std::size_t to = bucket_of(key); to != bucket; to = bucket_of(key))
        std::swap(key, keys[next[to]++]);
      keys[next[bucket]++] = key;
    }
  }
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket)
    std::sort(keys.begin() + static_cast<std::ptrdiff_t>(start[bucket]),
              keys.begin() + static_cast<std::ptrdiff_t>(start[bucket + 1]));
}

// The star pairs of the buckets of one pass, formed by `keys` (in any order; sorted here),
// each given to `emit(centre, member)` once per bucket it is found in. `ref_mask` picks the ref
// out of a key; `read_rows(ref, out)` writes the rows of a ref to `out`, and
// `prefetch_rows(ref, step)` asks ahead for what that reads (`RunSignatures::prefetch_slots`).
template <typename ReadRows, typename PrefetchRows, typename Emit>
static void band_pass_pairs(std::span<BandKey> keys, std::uint64_t ref_mask,
                            std::span<const std::uint32_t> star_classes, const ReadRows& read_rows,
                            const PrefetchRows& prefetch_rows, const Emit& emit) {
  sort_band_keys(keys);
  // A run of equal mix bits: nearly always one bucket, else several whose entries are parted by
  // rows, each keeping its ascending refs.
  const auto run_end = [&keys, ref_mask](std::size_t first) {
    std::size_t last = first + 1;
    while (last < keys.size() && ((keys[last] ^ keys[first]) & ~ref_mask) == 0)
      ++last;
    return last;
  };
  std::vector<std::pair<std::uint32_t, std::uint64_t>> centres;
  std::vector<BandEntry> scratch;
  const auto run_pairs = [&](std::size_t first) {
    const auto run_keys = keys.subspan(first, run_end(first) - first);
    scratch.resize(run_keys.size());
    for (std::size_t k = 0; k < run_keys.size(); ++k) {
      scratch[k].key = run_keys[k];
      read_rows(run_keys[k] & ref_mask, scratch[k].rows.data());
    }
    const auto run = std::span(scratch);
    if (!std::all_of(run.begin() + 1, run.end(),
                     [&run](const BandEntry& entry) { return entry.rows == run.front().rows; }))
      std::stable_sort(run.begin(), run.end(),
                       [](const BandEntry& x, const BandEntry& y) { return x.rows < y.rows; });
    for (std::size_t from = 0; from < run.size();) {
      std::size_t to = from + 1;
      while (to < run.size() && run[to].rows == run[from].rows)
        ++to;
      if (to - from >= 2)
        emit_bucket_stars(run.subspan(from, to - from), ref_mask, star_classes, centres, emit);
      from = to;
    }
  };
  // Nearly every entry lies in a run of two or more and has its rows read again. Taken in the
  // order of their mix bits the runs read the signatures at random, each read waiting on
  // memory; taken in about the order of their first refs they read them nearly in the order
  // they are stored. Which run comes first changes no pair, only the order they are emitted in.
  // The runs are spread over buckets of their first refs, a few runs to a bucket, each run
  // held as its 4-byte offset (a pass too large for those takes its runs as they come).
  std::size_t runs = 0;
  std::uint64_t last_ref = 0;
  for (std::size_t first = 0; first < keys.size();) {
    const std::size_t last = run_end(first);
    if (last - first >= 2) {
      ++runs;
      last_ref = std::max(last_ref, keys[first] & ref_mask);
    }
    first = last;
  }
  if (keys.size() > std::numeric_limits<std::uint32_t>::max()) {
    for (std::size_t first = 0; first < keys.size(); first = run_end(first))
      if (run_end(first) - first >= 2)
        run_pairs(first);
    return;
  }
  const std::size_t buckets = std::bit_ceil(std::clamp<std::size_t>(runs / 4, 1, 1 << 16));
  const int shift =
      std::max(0, static_cast<int>(std::bit_width(last_ref)) - std::countr_zero(buckets));
  std::vector<std::uint32_t> at(buckets + 1);
  const auto for_each_run = [&](const auto& visit) {
    for (std::size_t first = 0; first < keys.size();) {
      const std::size_t last = run_end(first);
      if (last - first >= 2)
        visit(first, static_cast<std::size_t>((keys[first] & ref_mask) >> shift));
      first = last;
    }
  };
  for_each_run([&at](std::size_t, std::size_t bucket) { ++at[bucket + 1]; });
  std::partial_sum(at.begin(), at.end(), at.begin());
  std::vector<std::uint32_t> order(runs);
  for_each_run([&at, &order](std::size_t first, std::size_t bucket) {
    order[at[bucket]++] = static_cast<std::uint32_t>(first);
  });
  std::vector<std::uint32_t>().swap(at);
  // Each run's rows lie at random in the signatures, and reading them waits on memory: the
  // places of the runs two steps on and the codes of the runs one step on are asked for ahead.
  constexpr std::size_t kAhead = 8; // runs
  const auto prefetch_run = [&](std::size_t j, PrefetchStep step) {
    if (j >= order.size())
      return;
    const std::size_t last = run_end(order[j]);
    for (std::size_t e = order[j]; e < last; ++e)
      prefetch_rows(keys[e] & ref_mask, step);
  };
  for (std::size_t j = 0; j < order.size(); ++j) {
    prefetch_run(j + 2 * kAhead, PrefetchStep::Place);
    prefetch_run(j + kAhead, PrefetchStep::Codes);
    run_pairs(order[j]);
  }
}

namespace {

// How the band pairs are held while they are found: in pieces of `width` smaller indices each,
// every pair of a piece one `Word` that keeps the pairs' order. While the smaller index's offset
// in its piece and the larger index fit in 32 bits together, that is a 4-byte word (offset <<
// `larger_bits` | larger), half a packed pair: the pieces are the banding's largest store.
struct PieceLayout {
  std::size_t pieces = 1;
  std::size_t width = 1;
  unsigned larger_bits = 0; // with 4-byte words
};

// Pieces of at most this many indices' worth (and so 4-byte words) are taken where 4-byte words
// would otherwise need more pieces than this.
constexpr std::size_t kMaxPieces = 4096;

template <typename Word>
Word encode_piece_pair(const PieceLayout& layout, std::size_t piece, std::uint64_t a,
                       std::uint64_t b) {
  if constexpr (std::is_same_v<Word, std::uint32_t>)
    return static_cast<std::uint32_t>((a - piece * layout.width) << layout.larger_bits | b);
  else
    return make_pair_of<Word>(a, b);
}

template <typename Word>
FragmentPair decode_piece_pair(const PieceLayout& layout, std::size_t piece, Word word) {
  if constexpr (std::is_same_v<Word, std::uint32_t>)
    return {piece * layout.width + (word >> layout.larger_bits),
            word & ((std::uint64_t{1} << layout.larger_bits) - 1)};
  else if constexpr (std::is_same_v<Word, PackedPair>)
    return unpack_band_pair(word);
  else
    return word;
}

} // namespace

// `lsh_band_pairs` of `signature_count` signatures as `Word`s in the pieces of `layout`, which
// laid end to end make the list; `read_slots(i, first, count, out)` writes slots [first, first +
// count) of the signature of index i to `out`, and `prefetch_slots(i, first, step)` asks ahead
// for what that reads. Each index i is held as `index_of(i)`, which must
// ascend with i, and the pieces are laid out over those; the sorted unique `extra` (in the same
// terms) joins the list.
template <typename Word, typename ReadSlots, typename PrefetchSlots, typename IndexOf>
static std::vector<std::vector<Word>>
band_pairs_as(std::size_t signature_count, const ReadSlots& read_slots,
              const PrefetchSlots& prefetch_slots, std::span<const std::uint32_t> star_classes,
              std::size_t entries_per_pass, const PieceLayout& layout, const IndexOf& index_of,
              std::span<const FragmentPair> extra) {
  // One key space for all bands: the band number is not part of the key, so equal rows in
  // different bands collide too (a signature repeating a band appears twice in its bucket).
  // With more entries than one pass may hold, each pass keeps one slice of the mix space.
  // Every bucket lies within one slice, so the passes are independent and run side by side:
  // together they hold no more entries than one pass may.
  const std::size_t threads = parallel::thread_count();
  const std::size_t total = signature_count * kLshBands;
  const std::size_t per_pass = std::max<std::size_t>(1, entries_per_pass / threads);
  const std::size_t passes = std::clamp<std::size_t>((total + per_pass - 1) / per_pass, 1, 256);
  const auto slice_of = [passes](std::uint64_t mix) {
    return static_cast<std::uint8_t>(((mix >> 32) * passes) >> 32);
  };
  const int ref_bits = signature_count <= std::size_t{1} << 32 ? kBandRefBits : 64;
  const std::uint64_t ref_mask =
      ref_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << ref_bits) - 1;
  const auto read_rows = [&read_slots](std::uint64_t ref, std::uint64_t* out) {
    read_slots(ref / kLshBands, ref % kLshBands * kLshRowsPerBand, kLshRowsPerBand, out);
  };
  const auto prefetch_rows = [&prefetch_slots](std::uint64_t ref, PrefetchStep step) {
    prefetch_slots(ref / kLshBands, ref % kLshBands * kLshRowsPerBand, step);
  };
  const std::size_t blocks = (signature_count + kBandBlock - 1) / kBandBlock;
  const auto block_end = [signature_count](std::size_t block) {
    return std::min(signature_count, (block + 1) * kBandBlock);
  };
  // The wave of every entry, found in one reading of the signatures, so that a wave picks its
  // entries without mixing every row again; and how many entries of each slice each block
  // holds. A wave is `threads` slices, and each signature's waves are held as `wave_bits` words
  // of one bit per band, bit q of every band's wave in word q: a few bits per entry, and the
  // bands of a wave are found with a few word operations.
  const std::size_t waves = (passes + threads - 1) / threads;
  const auto wave_bits = static_cast<std::size_t>(std::bit_width(waves - 1));
  std::vector<std::uint32_t> wave_words;
  std::vector<std::uint32_t> block_counts(blocks * passes);
  if (passes > 1) {
    wave_words.resize(signature_count * wave_bits);
    parallel::for_each_index(blocks, [&](std::size_t block) {
      std::array<std::uint64_t, kMinHashSlots> slots;
      std::uint32_t* counts = block_counts.data() + block * passes;
      for (std::size_t i = block * kBandBlock; i < block_end(block); ++i) {
        read_slots(i, 0, kMinHashSlots, slots.data());
        std::uint32_t* words = wave_words.data() + i * wave_bits;
        for (std::size_t band = 0; band < kLshBands; ++band) {
          const std::span<const std::uint64_t, kLshRowsPerBand> rows(
              slots.data() + band * kLshRowsPerBand, kLshRowsPerBand);
          const std::uint8_t slice = slice_of(lsh_band_mix(rows));
          const std::size_t wave = slice / threads;
          for (std::size_t q = 0; q < wave_bits; ++q)
            words[q] |= static_cast<std::uint32_t>(wave >> q & 1U) << band;
          ++counts[slice];
        }
      }
    });
  } else {
    for (std::size_t block = 0; block < blocks; ++block)
      block_counts[block] =
          static_cast<std::uint32_t>((block_end(block) - block * kBandBlock) * kLshBands);
  }

  // The passes run in waves of one per thread. The pairs are kept in pieces by their smaller
  // index, each piece sorted and unique, so that the pieces are merged side by side (and within
  // caches) and laid end to end make the whole list. Each pass leaves its pairs in the piece
  // lists of its slot in the wave; after each wave every piece takes them into its held pairs,
  // and merges those in once they outnumber a quarter of its merged ones: no more pairs are held
  // beside the merged ones than a quarter as many again and one wave's. Merging that often
  // costs little beside sorting the held pairs, which is done once whenever they are merged.
  const std::size_t pieces = layout.pieces;
  std::vector<std::vector<Word>> merged(pieces);
  std::vector<std::vector<Word>> held(pieces);
  for (const auto& [a, b] : extra) {
    const std::size_t piece = a / layout.width;
    merged[piece].push_back(encode_piece_pair<Word>(layout, piece, a, b));
  }
  const std::size_t slots = std::min(threads, passes);
  std::vector<std::vector<std::vector<Word>>> found(slots, std::vector<std::vector<Word>>(pieces));
  // One entry buffer per pass of a wave, as large as the largest slice, kept from wave to wave.
  std::size_t largest = 0;
  for (std::size_t slice = 0; slice < passes; ++slice) {
    std::size_t size = 0;
    for (std::size_t block = 0; block < blocks; ++block)
      size += block_counts[block * passes + slice];
    largest = std::max(largest, size);
  }
  std::vector<std::unique_ptr<BandKey[]>> entries(slots);
  for (auto& buffer : entries)
    buffer = std::make_unique_for_overwrite<BandKey[]>(largest);
  for (std::size_t begin = 0; begin < passes; begin += threads) {
    const std::size_t count = std::min(threads, passes - begin);
    const std::size_t wave = begin / threads;
    // Each block's entries of pass k go from at[block * count + k] on; a pass's entries then
    // lie in ascending order of their refs. A wave has at most 256 passes.
    std::vector<std::size_t> at(blocks * count);
    std::vector<std::size_t> sizes(count);
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t block = 0; block < blocks; ++block) {
        at[block * count + k] = sizes[k];
        sizes[k] += block_counts[block * passes + begin + k];
      }
    }
    parallel::for_each_index(blocks, [&](std::size_t block) {
      // Written back once the block is placed: the cursors of neighbouring blocks share cache
      // lines, and those blocks are placed at the same time.
      std::array<std::size_t, 256> cursor;
      std::copy_n(at.begin() + static_cast<std::ptrdiff_t>(block * count), count, cursor.begin());
      for (std::size_t i = block * kBandBlock; i < block_end(block); ++i) {
        // The bands of signature i that fall in this wave, as bits.
        std::uint32_t bands = ~std::uint32_t{0};
        const std::uint32_t* words = wave_words.data() + i * wave_bits;
        for (std::size_t q = 0; q < wave_bits; ++q)
          bands &= (wave >> q & 1U) != 0 ? words[q] : ~words[q];
        for (; bands != 0; bands &= bands - 1) {
          const auto band = static_cast<std::size_t>(std::countr_zero(bands));
          const std::size_t ref = i * kLshBands + band;
          std::array<std::uint64_t, kLshRowsPerBand> rows;
          read_slots(i, band * kLshRowsPerBand, kLshRowsPerBand, rows.data());
          const std::uint64_t mix = lsh_band_mix(rows);
          const std::size_t k = passes > 1 ? slice_of(mix) - begin : 0;
          entries[k][cursor[k]++] = ref_bits == 64 ? ref : ref | mix << ref_bits;
        }
      }
    });
    const bool last_wave = begin + count >= passes;
    if (last_wave)
      std::vector<std::uint32_t>().swap(wave_words);
    // The pieces grow through every wave, each growth leaving the room it moved from free in
    // some worker's arena, where little of it is taken again: handed back twice along the way,
    // so that the last waves do not stack on all the earlier ones.
    if (waves >= 6 && (wave == waves / 3 || wave == 2 * waves / 3))
      memory::release_free_memory();
    parallel::for_each_index(count, [&](std::size_t k) {
      band_pass_pairs(std::span(entries[k].get(), sizes[k]), ref_mask, star_classes, read_rows,
                      prefetch_rows,
                      [&pieces = found[k], &layout, &index_of](std::uint64_t x, std::uint64_t y) {
                        const std::uint64_t a = index_of(x);
                        const std::size_t piece = a / layout.width;
                        pieces[piece].push_back(
                            encode_piece_pair<Word>(layout, piece, a, index_of(y)));
                      });
    });
    if (last_wave)
      entries.clear();
    parallel::for_each_index(pieces, [&](std::size_t p) {
      std::vector<Word>& pending = held[p];
      for (std::size_t k = 0; k < count; ++k) {
        pending.insert(pending.end(), found[k][p].begin(), found[k][p].end());
        found[k][p].clear();
      }
      if (pending.size() * kHeldShare <= merged[p].size() && !last_wave)
        return;
      // A pair sharing several bands is found once per band.
      std::sort(pending.begin(), pending.end());
      pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
      std::vector<Word>& list = merged[p];
      const auto before = static_cast<std::ptrdiff_t>(list.size());
      list.insert(list.end(), pending.begin(), pending.end());
      // Held pairs wait for a quarter of the piece again: their room is let go meanwhile.
      std::vector<Word>().swap(pending);
      std::inplace_merge(list.begin(), list.begin() + before, list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    });
  }
  return merged;
}

// The pieces for pairs of indices below `space`: a few per thread, or narrower ones (up to
// `kMaxPieces`) where that lets a pair take a 4-byte word. `narrow_words` tells whether it does.
static PieceLayout band_piece_layout(std::size_t space, bool& narrow_words) {
  PieceLayout layout;
  const std::size_t wanted = std::max<std::size_t>(16, 8 * parallel::thread_count());
  layout.width = std::max<std::size_t>(1, (space + wanted - 1) / wanted);
  layout.larger_bits = space <= 1 ? 0 : static_cast<unsigned>(std::bit_width(space - 1));
  const auto offset_bits = [](std::size_t width) {
    return static_cast<unsigned>(std::bit_width(width - 1));
  };
  const std::size_t narrowest = std::max(layout.width, (space + kMaxPieces - 1) / kMaxPieces);
  narrow_words = offset_bits(narrowest) + layout.larger_bits <= 32;
  if (narrow_words && offset_bits(layout.width) + layout.larger_bits > 32)
    layout.width = std::size_t{1} << (32 - layout.larger_bits);
  layout.pieces = std::max<std::size_t>(1, (space + layout.width - 1) / layout.width);
  return layout;
}

// The pieces laid end to end as one list of `Word`s (`FragmentPair`s, or packed pairs when
// `Word` is `PackedPair`, which every index must then fit), each index i given as `index_of(i)`,
// which must ascend with i, and merged with the sorted unique `extra`: written once, at its final
// size, each piece dropped once it is read. With `large`, the passes left entries and pair
// scratch in every worker's arena, and the list is written beside the pieces: what they freed is
// handed back first, so that the list does not stack on it, and what the pieces held once it is
// written, before the next phase.
template <typename Word, typename Pieces, typename IndexOf>
static std::vector<Word> flatten_band_pieces(Pieces pieces, const PieceLayout& layout, bool large,
                                             const IndexOf& index_of,
                                             std::span<const FragmentPair> extra) {
  if (large)
    memory::release_free_memory();
  const auto word_of = [](const FragmentPair& pair) {
    if constexpr (std::is_same_v<Word, PackedPair>)
      return make_pair_of<PackedPair>(pair.first, pair.second);
    else
      return pair;
  };
  std::size_t total = extra.size();
  for (const auto& piece : pieces)
    total += piece.size();
  std::vector<Word> pairs;
  pairs.reserve(total);
  auto next = extra.begin();
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    for (const auto& word : pieces[p]) {
      const auto [a, b] = decode_piece_pair(layout, p, word);
      const FragmentPair pair{index_of(a), index_of(b)};
      for (; next != extra.end() && *next <= pair; ++next)
        if (*next != pair)
          pairs.push_back(word_of(*next));
      pairs.push_back(word_of(pair));
    }
    std::decay_t<decltype(pieces[p])>().swap(pieces[p]);
  }
  for (; next != extra.end(); ++next)
    pairs.push_back(word_of(*next));
  if (large)
    memory::release_free_memory();
  return pairs;
}

// `band_pairs_as` of `count` signatures as one list of `Word`s (see `flatten_band_pieces`), the
// pieces laid out over the signatures' own indices.
template <typename Word, typename ReadSlots, typename PrefetchSlots, typename IndexOf>
static std::vector<Word>
band_pairs_of(std::size_t count, const ReadSlots& read_slots, const PrefetchSlots& prefetch_slots,
              std::span<const std::uint32_t> star_classes, std::size_t entries_per_pass,
              const IndexOf& index_of, std::span<const FragmentPair> extra) {
  const bool large = count * kLshBands > entries_per_pass;
  const auto same = [](std::uint64_t i) { return i; };
  bool narrow_words = false;
  const PieceLayout layout = band_piece_layout(count, narrow_words);
  if (narrow_words)
    return flatten_band_pieces<Word>(band_pairs_as<std::uint32_t>(count, read_slots, prefetch_slots,
                                                                  star_classes, entries_per_pass,
                                                                  layout, same, {}),
                                     layout, large, index_of, extra);
  if (count > std::numeric_limits<std::uint32_t>::max())
    return flatten_band_pieces<Word>(band_pairs_as<FragmentPair>(count, read_slots, prefetch_slots,
                                                                 star_classes, entries_per_pass,
                                                                 layout, same, {}),
                                     layout, large, index_of, extra);
  return flatten_band_pieces<Word>(band_pairs_as<PackedPair>(count, read_slots, prefetch_slots,
                                                             star_classes, entries_per_pass, layout,
                                                             same, {}),
                                   layout, large, index_of, extra);
}

std::vector<FragmentPair> lsh_band_pairs(std::span<const MinHashSignature> signatures,
                                         std::span<const std::uint32_t> star_classes,
                                         std::size_t entries_per_pass) {
  return band_pairs_of<FragmentPair>(
      signatures.size(),
      [signatures](std::size_t i, std::size_t first, std::size_t count, std::uint64_t* out) {
        std::copy_n(signatures[i].slots.begin() + static_cast<std::ptrdiff_t>(first), count, out);
      },
      [signatures](std::size_t i, std::size_t first, PrefetchStep step) {
        if (step == PrefetchStep::Codes)
          prefetch_line(signatures[i].slots.data() + first);
      },
      star_classes, entries_per_pass, [](std::uint64_t i) { return i; }, {});
}

BandPairs lsh_band_pairs_of_run(const RunSignatures& signatures,
                                std::span<const std::uint32_t> star_classes,
                                std::size_t entries_per_pass) {
  std::vector<std::uint64_t> fragment_of;
  std::vector<std::uint32_t> kept_classes;
  std::vector<std::uint64_t> unique;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    if (!signatures.is_unique(i)) {
      fragment_of.push_back(i);
      if (!star_classes.empty())
        kept_classes.push_back(star_class_of(star_classes, i));
    } else {
      unique.push_back(i);
    }
  }
  // Equal unique signatures share every band, so each group forms its star once. A group is a
  // run of equal (hash, byte range); the unique fragments are sorted by the first eight hash
  // bytes and index, spread over buckets by the first hash byte so that the buckets sort side by
  // side, and a run of equal bytes is parted by its whole key only when that differs.
  const std::span<const Fingerprint> fragments = signatures.fragments();
  const auto unique_key = [&fragments](std::uint64_t i) {
    const Fingerprint& f = fragments[i];
    return std::tie(f.hash, f.start_byte, f.end_byte);
  };
  struct UniqueHead {
    std::uint64_t head;
    std::uint64_t index;
  };
  constexpr std::size_t kHeadBuckets = 256;
  std::array<std::size_t, kHeadBuckets + 1> bucket_start{};
  for (const std::uint64_t i : unique)
    ++bucket_start[fragments[i].hash[0] + 1U];
  std::partial_sum(bucket_start.begin(), bucket_start.end(), bucket_start.begin());
  std::vector<UniqueHead> heads(unique.size());
  {
    auto at = bucket_start;
    for (const std::uint64_t i : unique) {
      std::uint64_t head = 0;
      std::memcpy(&head, fragments[i].hash.data(), sizeof head);
      heads[at[fragments[i].hash[0]]++] = {head, i};
    }
  }
  std::vector<std::uint64_t>().swap(unique);
  std::vector<std::vector<FragmentPair>> bucket_pairs(kHeadBuckets);
  parallel::for_each_index(kHeadBuckets, [&](std::size_t bucket) {
    const auto run_of = std::span(heads).subspan(bucket_start[bucket],
                                                 bucket_start[bucket + 1] - bucket_start[bucket]);
    std::sort(run_of.begin(), run_of.end(), [](const UniqueHead& x, const UniqueHead& y) {
      return x.head != y.head ? x.head < y.head : x.index < y.index;
    });
    std::vector<std::uint64_t> members;
    for (std::size_t first = 0; first < run_of.size();) {
      std::size_t last = first + 1;
      while (last < run_of.size() && run_of[last].head == run_of[first].head)
        ++last;
      if (last - first >= 2) {
        members.clear();
        for (std::size_t k = first; k < last; ++k)
          members.push_back(run_of[k].index);
        emit_stars_by_key(members, unique_key, star_classes, bucket_pairs[bucket]);
      }
      first = last;
    }
  });
  std::vector<UniqueHead>().swap(heads);
  std::vector<FragmentPair> unique_pairs;
  for (auto& found : bucket_pairs) {
    unique_pairs.insert(unique_pairs.end(), found.begin(), found.end());
    std::vector<FragmentPair>().swap(found);
  }
  std::sort(unique_pairs.begin(), unique_pairs.end());
  unique_pairs.erase(std::unique(unique_pairs.begin(), unique_pairs.end()), unique_pairs.end());

  // The kept signatures are banded under dense indices of their own; kept indices ascend with
  // fragment indices, so the mapped pairs stay (smaller, larger), sorted and unique.
  const auto read_slots = [&](std::size_t k, std::size_t first, std::size_t count,
                              std::uint64_t* out) {
    signatures.read_slots(fragment_of[k], first, std::span(out, count));
  };
  const auto prefetch_slots = [&](std::size_t k, std::size_t first, PrefetchStep step) {
    signatures.prefetch_slots(fragment_of[k], first, step);
  };
  const auto index_of = [&fragment_of](std::uint64_t k) { return fragment_of[k]; };
  // The list lives on through the candidates. Where a few pieces per thread over the fragment
  // indices take 4-byte words, the pairs are found in those pieces and kept in them as they are:
  // no list is written beside them. Else they are found over the kept signatures' own indices,
  // whose pieces take fewer words, and laid end to end one word per pair where the indices fit.
  const std::size_t count = fragment_of.size();
  const bool large = count * kLshBands > entries_per_pass;
  bool narrow_words = false;
  const PieceLayout layout = band_piece_layout(signatures.size(), narrow_words);
  const std::size_t wanted = std::max<std::size_t>(16, 8 * parallel::thread_count());
  if (narrow_words && layout.pieces <= wanted) {
    BandPairPieces pieces;
    pieces.width = layout.width;
    pieces.larger_bits = layout.larger_bits;
    pieces.words = band_pairs_as<std::uint32_t>(count, read_slots, prefetch_slots, kept_classes,
                                                entries_per_pass, layout, index_of, unique_pairs);
    // The passes left entries and pair scratch in every worker's arena: handed back before the
    // candidates, which would otherwise stack on them.
    if (large)
      memory::release_free_memory();
    pieces.end.reserve(pieces.words.size());
    std::size_t end = 0;
    for (const auto& words : pieces.words)
      pieces.end.push_back(end += words.size());
    return BandPairs(std::move(pieces));
  }
  if (signatures.size() > std::numeric_limits<std::uint32_t>::max())
    return BandPairs(band_pairs_of<FragmentPair>(count, read_slots, prefetch_slots, kept_classes,
                                                 entries_per_pass, index_of, unique_pairs));
  return BandPairs(band_pairs_of<PackedPair>(count, read_slots, prefetch_slots, kept_classes,
                                             entries_per_pass, index_of, unique_pairs));
}

static FragmentPair ordered_key(std::uint64_t x, std::uint64_t y) {
  return x <= y ? FragmentPair{x, y} : FragmentPair{y, x};
}

static bool candidate_key_skipped(FragmentPair key, double structural,
                                  std::span<const Fingerprint> fingerprints);
static std::optional<CandidatePair> pair_record(FragmentPair key, double structural,
                                                double embedding_cos,
                                                std::span<const Fingerprint> fingerprints,
                                                SignatureView signatures, FirstSignatureMemo& memo);

// Sorts `items` on all threads: slices sorted side by side, then merged pairwise. Equal items
// are indistinguishable, so the result is the one a plain sort gives.
template <typename T>
static void sort_candidate_keys(std::vector<T>& items) {
  constexpr std::size_t kMinSlice = std::size_t{1} << 16;
  const std::size_t slices =
      std::clamp<std::size_t>(items.size() / kMinSlice, 1, parallel::thread_count());
  if (slices <= 1) {
    std::sort(items.begin(), items.end());
    return;
  }
  std::vector<std::size_t> edge(slices + 1);
  for (std::size_t k = 0; k <= slices; ++k)
    edge[k] = items.size() / slices * k + std::min(k, items.size() % slices);
  const auto at = [](std::vector<T>& list, std::size_t i) {
    return list.begin() + static_cast<std::ptrdiff_t>(i);
  };
  parallel::for_each_index(
      slices, [&](std::size_t k) { std::sort(at(items, edge[k]), at(items, edge[k + 1])); });
  std::vector<T> merged(items.size());
  for (std::size_t width = 1; width < slices; width *= 2) {
    parallel::for_each_index((slices + 2 * width - 1) / (2 * width), [&](std::size_t m) {
      const std::size_t first = m * 2 * width;
      const std::size_t middle = std::min(first + width, slices);
      const std::size_t last = std::min(first + 2 * width, slices);
      std::merge(at(items, edge[first]), at(items, edge[middle]), at(items, edge[middle]),
                 at(items, edge[last]), at(merged, edge[first]));
    });
    items.swap(merged);
  }
}

// `equal_hash_star_pairs` with each fragment's sort key a `Key`: (lead, index) packed into one
// word (the lead's high half and the index) while indices fit in 32 bits, a pair of words beyond.
template <typename Key>
static std::vector<FragmentPair> equal_hash_stars_as(std::span<const Fingerprint> fingerprints,
                                                     std::span<const std::uint32_t> star_classes) {
  constexpr bool kPacked = std::is_same_v<Key, std::uint64_t>;
  const auto lead_of = [](const Key& key) -> std::uint64_t {
    if constexpr (kPacked)
      return key >> 32;
    else
      return key.first;
  };
  const auto index_of = [](const Key& key) -> std::uint64_t {
    if constexpr (kPacked)
      return key & 0xffffffffU;
    else
      return key.second;
  };
  // Sorted by the hash's leading bytes, then the index: a plain key instead of a 32-byte compare
  // through the fragment list. Any grouping of equal hashes with each group in index order makes
  // the same stars; the rare group of equal leading bytes but different hashes is split by the
  // whole hash.
  std::vector<Key> keys(fingerprints.size());
  parallel::for_each_index(
      keys.size(),
      [&](std::size_t i) {
        std::uint64_t lead = 0;
        std::memcpy(&lead, fingerprints[i].hash.data(), sizeof lead);
        if constexpr (kPacked)
          keys[i] = (lead >> 32) << 32 | i;
        else
          keys[i] = {lead, i};
      },
      /*grain=*/std::size_t{1} << 14);
  sort_candidate_keys(keys);

  // Groups of equal leads are read in slices side by side, each slice starting at a group.
  const std::size_t slices =
      std::clamp<std::size_t>(keys.size() >> 16, 1, 4 * parallel::thread_count());
  std::vector<std::size_t> edge(slices + 1, keys.size());
  edge[0] = 0;
  for (std::size_t k = 1; k < slices; ++k) {
    std::size_t at = std::max(edge[k - 1], keys.size() / slices * k);
    while (at > 0 && at < keys.size() && lead_of(keys[at]) == lead_of(keys[at - 1]))
      ++at;
    edge[k] = at;
  }
  std::vector<std::vector<FragmentPair>> slice_stars(slices);
  parallel::for_each_index(slices, [&](std::size_t k) {
    std::vector<std::uint64_t> members;
    for (std::size_t first = edge[k]; first < edge[k + 1];) {
      std::size_t last = first + 1;
      while (last < edge[k + 1] && lead_of(keys[last]) == lead_of(keys[first]))
        ++last;
      if (last - first >= 2) {
        members.clear();
        for (std::size_t e = first; e < last; ++e)
          members.push_back(index_of(keys[e]));
        const auto hash_of = [&](std::uint64_t i) -> const FingerprintHash& {
          return fingerprints[i].hash;
        };
        emit_stars_by_key(members, hash_of, star_classes, slice_stars[k]);
      }
      first = last;
    }
  });
  std::vector<Key>().swap(keys);
  std::size_t total = 0;
  for (const auto& list : slice_stars)
    total += list.size();
  std::vector<FragmentPair> stars;
  stars.reserve(total);
  for (auto& list : slice_stars) {
    stars.insert(stars.end(), list.begin(), list.end());
    std::vector<FragmentPair>().swap(list);
  }
  // A fragment lies in one group only, so no pair is made twice.
  sort_candidate_keys(stars);
  return stars;
}

// The stars of the groups of fragments with equal hashes, sorted and unique.
static std::vector<FragmentPair>
equal_hash_star_pairs(std::span<const Fingerprint> fingerprints,
                      std::span<const std::uint32_t> star_classes) {
  if (fingerprints.size() > std::numeric_limits<std::uint32_t>::max())
    return equal_hash_stars_as<std::pair<std::uint64_t, std::uint64_t>>(fingerprints, star_classes);
  return equal_hash_stars_as<std::uint64_t>(fingerprints, star_classes);
}

namespace {

// The candidate keys of a run from the three sources, each held as a sorted unique list and
// walked in ranges of `a`, so that the ranges can be judged side by side and their outputs joined
// in range order give exactly the key order. The LSH pairs (usually the largest source) are read
// in place rather than copied.
class CandidateKeyLists {
public:
  CandidateKeyLists(std::span<const Fingerprint> fingerprints, PairListView lsh_pairs,
                    std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                    std::span<const std::uint32_t> star_classes, std::size_t keys_per_range)
      : stars_(equal_hash_star_pairs(fingerprints, star_classes)), lsh_(lsh_pairs) {
    // `lsh_band_pairs` gives (smaller, larger) pairs, sorted and unique: read those as they are;
    // any other list is put in that form first.
    bool lsh_ready = true;
    PairListView::Reader read(lsh_pairs, 0);
    FragmentPair last{};
    for (std::size_t i = 0; i < lsh_pairs.size() && lsh_ready; ++i) {
      const FragmentPair pair = read[i];
      lsh_ready = pair.first < pair.second && (i == 0 || last < pair);
      last = pair;
    }
    if (!lsh_ready) {
      PairListView::Reader again(lsh_pairs, 0);
      for (std::size_t i = 0; i < lsh_pairs.size(); ++i) {
        const auto [x, y] = again[i];
        if (x != y)
          lsh_ordered_.push_back(ordered_key(x, y));
      }
      std::sort(lsh_ordered_.begin(), lsh_ordered_.end());
      lsh_ordered_.erase(std::unique(lsh_ordered_.begin(), lsh_ordered_.end()), lsh_ordered_.end());
      lsh_ = lsh_ordered_;
    }

    for (const embedding::EmbeddingNeighbourPair& pair : embedding_pairs) {
      if (pair.lower != pair.higher)
        cosines_.emplace_back(ordered_key(pair.lower, pair.higher), pair.similarity);
    }
    // Repeats of a key fold in their input order: the first value, then the larger of it and
    // each later one (a NaN loses to a number).
    std::stable_sort(cosines_.begin(), cosines_.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    std::size_t folded = 0;
    for (std::size_t i = 0; i < cosines_.size(); ++i) {
      if (folded > 0 && cosines_[folded - 1].first == cosines_[i].first)
        cosines_[folded - 1].second = std::fmax(cosines_[folded - 1].second, cosines_[i].second);
      else
        cosines_[folded++] = cosines_[i];
    }
    cosines_.resize(folded);

    // Range bounds at even steps through each list, so that no range holds much more than its
    // share of any list.
    constexpr std::size_t kMaxRanges = std::size_t{1} << 20;
    const std::size_t keys = key_count();
    const std::size_t ranges =
        std::clamp<std::size_t>(keys / std::max<std::size_t>(keys_per_range, 1), 1, kMaxRanges);
    const auto add_bounds = [&](std::size_t size, const auto& a_at) {
      for (std::size_t r = 1; r < ranges; ++r) {
        const std::size_t at = size * r / ranges;
        if (at > 0 && at < size)
          bounds_.push_back(a_at(at));
      }
    };
    add_bounds(stars_.size(), [&](std::size_t i) { return stars_[i].first; });
    add_bounds(lsh_.size(), [&](std::size_t i) { return lsh_[i].first; });
    add_bounds(cosines_.size(), [&](std::size_t i) { return cosines_[i].first.first; });
    std::sort(bounds_.begin(), bounds_.end());
    bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
  }

  /// At least the number of distinct keys.
  [[nodiscard]] std::size_t key_count() const {
    return stars_.size() + lsh_.size() + cosines_.size();
  }

  /// Number of ranges; range r holds the keys whose `a` lies in [bound r - 1, bound r).
  [[nodiscard]] std::size_t range_count() const { return bounds_.size() + 1; }

  /// Walks the distinct keys of range `range` in order, calling `step(key, star, cosine)`.
  template <typename Step>
  void walk(std::size_t range, Step&& step) const {
    const bool first_range = range == 0;
    const bool last_range = range + 1 == range_count();
    const std::uint64_t low = first_range ? 0 : bounds_[range - 1];
    const std::uint64_t high = last_range ? 0 : bounds_[range];
    const auto slice = [&](const auto& list, const auto& a_of) {
      const auto below = [&](const auto& item, std::uint64_t a) { return a_of(item) < a; };
      const auto begin =
          first_range ? list.begin() : std::lower_bound(list.begin(), list.end(), low, below);
      const auto end = last_range ? list.end() : std::lower_bound(begin, list.end(), high, below);
      return std::span(begin, end);
    };
    const auto a_of_pair = [](const FragmentPair& pair) { return pair.first; };
    const auto stars = slice(stars_, a_of_pair);
    const auto cosines = slice(cosines_, [](const auto& entry) { return entry.first.first; });
    // The LSH pairs are read by position: the first at or past `a`, searched in [from, size).
    const auto lsh_at_or_past = [this](std::size_t from, std::uint64_t a) {
      std::size_t to = lsh_.size();
      while (from < to) {
        const std::size_t mid = from + (to - from) / 2;
        if (lsh_[mid].first < a)
          from = mid + 1;
        else
          to = mid;
      }
      return from;
    };
    const std::size_t lsh_begin = first_range ? 0 : lsh_at_or_past(0, low);
    const std::size_t lsh_end = last_range ? lsh_.size() : lsh_at_or_past(lsh_begin, high);
    PairListView::Reader read(lsh_, lsh_begin);
    const auto lsh = [&](std::size_t i) { return read[lsh_begin + i]; };
    const std::size_t lsh_size = lsh_end - lsh_begin;

    std::size_t s = 0, l = 0, c = 0;
    while (s < stars.size() || l < lsh_size || c < cosines.size()) {
      FragmentPair key{std::numeric_limits<std::uint64_t>::max(),
                       std::numeric_limits<std::uint64_t>::max()};
      if (s < stars.size())
        key = std::min(key, stars[s]);
      if (l < lsh_size)
        key = std::min(key, lsh(l));
      if (c < cosines.size())
        key = std::min(key, cosines[c].first);
      const bool star = s < stars.size() && stars[s] == key;
      s += star ? 1U : 0U;
      l += l < lsh_size && lsh(l) == key ? 1U : 0U;
      double cosine = 0.0;
      if (c < cosines.size() && cosines[c].first == key)
        cosine = cosines[c++].second;
      step(key, star, cosine);
    }
  }

private:
  std::vector<FragmentPair> stars_;
  PairListView lsh_;
  std::vector<FragmentPair> lsh_ordered_;
  std::vector<std::pair<FragmentPair, double>> cosines_;
  std::vector<std::uint64_t> bounds_; // ascending `a` values
};

} // namespace

std::vector<CandidatePair>
collect_candidate_pairs(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                        PairListView lsh_pairs,
                        std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                        std::span<const std::uint32_t> star_classes, std::size_t keys_per_range) {
  const CandidateKeyLists keys(fingerprints, lsh_pairs, embedding_pairs, star_classes,
                               keys_per_range);
  // The records of each range are counted first (which reads no signature), so that every
  // range writes its records straight to their place in the one list.
  std::vector<std::size_t> start(keys.range_count() + 1, 0);
  parallel::for_each_index(keys.range_count(), [&](std::size_t r) {
    keys.walk(r, [&](FragmentPair key, bool star, double) {
      if (!candidate_key_skipped(key, star ? 1.0 : 0.0, fingerprints))
        ++start[r + 1];
    });
  });
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<CandidatePair> candidates(start.back());
  parallel::for_each_index(keys.range_count(), [&](std::size_t r) {
    std::size_t next = start[r];
    FirstSignatureMemo memo;
    keys.walk(r, [&](FragmentPair key, bool star, double cosine) {
      if (auto record = pair_record(key, star ? 1.0 : 0.0, cosine, fingerprints, signatures, memo))
        candidates[next++] = *record;
    });
  });
  return candidates;
}

std::optional<CandidatePair> candidate_pair_record(FragmentPair key, double structural,
                                                   std::span<const Fingerprint> fingerprints,
                                                   SignatureView signatures,
                                                   const std::map<FragmentPair, double>& cosines) {
  const auto cosine = cosines.find(key);
  FirstSignatureMemo memo;
  return pair_record(key, structural, cosine == cosines.end() ? 0.0 : cosine->second, fingerprints,
                     signatures, memo);
}

// Whether key (a, b) makes no record: a pair without structural support with an index beyond
// the fingerprints, or of two overlapping fragments of one file.
static bool candidate_key_skipped(FragmentPair key, double structural,
                                  std::span<const Fingerprint> fingerprints) {
  if (structural > 0.0)
    return false;
  const auto [a, b] = key;
  if (a >= fingerprints.size() || b >= fingerprints.size())
    return true;
  // A subtree and its own windows, or nested subtrees, pair only through equal hashes.
  const Fingerprint& fa = fingerprints[a];
  const Fingerprint& fb = fingerprints[b];
  return fa.file_id == fb.file_id && fa.start_byte < fb.end_byte && fb.start_byte < fa.end_byte;
}

static std::optional<CandidatePair> pair_record(FragmentPair key, double structural,
                                                double embedding_cos,
                                                std::span<const Fingerprint> fingerprints,
                                                SignatureView signatures,
                                                FirstSignatureMemo& memo) {
  if (candidate_key_skipped(key, structural, fingerprints))
    return std::nullopt;
  const auto [a, b] = key;
  const std::uint64_t count_a = a < fingerprints.size() ? fingerprints[a].node_count : 0;
  const std::uint64_t count_b = b < fingerprints.size() ? fingerprints[b].node_count : 0;

  // Only now, so that a skipped pair reads neither signature.
  const double jaccard =
      a < signatures.size() && b < signatures.size() ? signatures.jaccard(a, b, memo) : 0.0;
  CandidatePair record;
  record.min_node_count = std::min(count_a, count_b);
  record.max_node_count = std::max(count_a, count_b);
  record.a = a;
  record.b = b;
  record.gate_node_count = record.min_node_count;
  record.lsh_only_min_jaccard = kLshOnlyMinJaccard;
  record.fused_threshold = kFusedThreshold;
  record.structural = structural;
  record.token_jaccard = jaccard;
  record.embedding_cos = embedding_cos;
  return record;
}

bool same_language(std::uint64_t a, std::uint64_t b, std::span<const Fingerprint> fragments,
                   const FileTable& files) {
  if (a >= fragments.size() || b >= fragments.size())
    return false;
  const auto la = files.language(fragments[a].file_id);
  const auto lb = files.language(fragments[b].file_id);
  return la && lb && *la == *lb;
}

std::vector<CandidatePair> keep_same_language_pairs(std::vector<CandidatePair> candidates,
                                                    std::span<const Fingerprint> fragments,
                                                    const FileTable& files) {
  // One language class per fragment instead of two map lookups per pair: equal classes other
  // than `kNoStarClass` are exactly equal language names.
  const std::vector<std::uint32_t> classes = language_star_classes(fragments, files);
  std::erase_if(candidates, [&](const CandidatePair& pair) {
    return pair.a >= classes.size() || pair.b >= classes.size() ||
           classes[pair.a] == kNoStarClass || classes[pair.a] != classes[pair.b];
  });
  return candidates;
}

// The runs of consecutive fragments of one file, as [begin, end) index ranges.
static std::vector<std::pair<std::size_t, std::size_t>>
file_runs(std::span<const Fingerprint> fragments) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t first = 0; first < fragments.size();) {
    std::size_t last = first + 1;
    while (last < fragments.size() && fragments[last].file_id == fragments[first].file_id)
      ++last;
    runs.emplace_back(first, last);
    first = last;
  }
  return runs;
}

// Signs every fragment, one file run per task: `sign(signer, run, out)` with one signer for the
// run's tree and language (none for a file without one, unless `language_required`), or the
// unique signature where the file has no tree or, with `language_required`, no language. Each
// signature lands at its fragment's index, whatever thread made it.
template <typename Sign>
static std::vector<MinHashSignature> sign_by_file(std::span<const Fingerprint> fragments,
                                                  const FileTable& files, bool language_required,
                                                  Sign&& sign) {
  std::vector<MinHashSignature> signatures(fragments.size());
  const auto runs = file_runs(fragments);
  parallel::for_each_index(runs.size(), [&](std::size_t r) {
    const auto [first, last] = runs[r];
    const std::uint32_t file = fragments[first].file_id;
    const auto tree = files.tree(file);
    const auto language = files.language(file);
    if (!tree || (language_required && !language)) {
      for (std::size_t i = first; i < last; ++i)
        signatures[i] = unique_signature(fragments[i]);
      return;
    }
    const std::optional<std::string_view> name =
        language ? std::optional<std::string_view>(lang::profile(*language).name) : std::nullopt;
    TreeSigner signer(*tree, name);
    sign(signer, fragments.subspan(first, last - first),
         std::span(signatures).subspan(first, last - first));
  });
  return signatures;
}

std::vector<MinHashSignature> fingerprint_signatures(std::span<const Fingerprint> fragments,
                                                     const FileTable& files) {
  // A file without a language is signed all the same, with nothing left out as imports.
  return sign_by_file(fragments, files, /*language_required=*/false,
                      [](TreeSigner& signer, std::span<const Fingerprint> run,
                         std::span<MinHashSignature> out) { signer.signatures(run, out); });
}

RunSignatures compact_fingerprint_signatures(std::span<const Fingerprint> fragments,
                                             const FileTable& files, std::size_t min_code_width) {
  RunSignatures signatures;
  signatures.fragments_ = fragments;
  signatures.chunk_of_.assign(fragments.size(), 0);
  signatures.position_.assign(fragments.size(), RunSignatures::kUnique);
  const auto runs = file_runs(fragments);
  signatures.chunks_.assign(runs.size(), nullptr);
  std::vector<std::unique_ptr<FileSignatures>> made(runs.size());
  // Stored signatures are trusted only for the very fragments they were made of: a run built
  // from other fingerprints (or a table filled without signing) is signed here, one file per
  // task, so that no more than one file's kept signatures per thread are held in full at once.
  parallel::for_each_index(runs.size(), [&](std::size_t r) {
    const auto [first, last] = runs[r];
    const std::uint32_t file = fragments[first].file_id;
    const FileContent* content = files.content(file);
    if (content == nullptr)
      return;
    const auto run = fragments.subspan(first, last - first);
    const FileSignatures* chunk = files.signatures(file);
    // A live session's run reads the files' own fingerprints in place: equal without a look.
    const bool same = run.data() == content->fingerprints.data() &&
                      run.size() == content->fingerprints.size();
    if (min_code_width > 1 || chunk == nullptr || chunk->fragment_count() != run.size() ||
        (!same && !std::equal(run.begin(), run.end(), content->fingerprints.begin(),
                              content->fingerprints.end()))) {
      const auto language = files.language(file);
      const std::optional<std::string_view> name =
          language ? std::optional<std::string_view>(lang::profile(*language).name) : std::nullopt;
      made[r] = std::make_unique<FileSignatures>(
          sign_file_fragments(content->root.root(), name, run, min_code_width));
      chunk = made[r].get();
    }
    signatures.chunks_[r] = chunk;
    for (std::size_t k = 0; k < run.size(); ++k) {
      signatures.chunk_of_[first + k] = static_cast<std::uint32_t>(r);
      signatures.position_[first + k] = chunk->position[k];
    }
  });
  release_signing_scratch();
  for (auto& chunk : made)
    if (chunk)
      signatures.owned_.push_back(std::move(chunk));
  return signatures;
}

std::vector<MinHashSignature> canonical_signatures(std::span<const Fingerprint> fragments,
                                                   const FileTable& files) {
  return sign_by_file(
      fragments, files, /*language_required=*/true,
      [](TreeSigner& signer, std::span<const Fingerprint> run, std::span<MinHashSignature> out) {
        for (std::size_t i = 0; i < run.size(); ++i)
          out[i] = signer.canonical(run[i]);
      });
}

std::vector<CandidatePair>
add_cross_language_candidates(std::vector<CandidatePair> candidates,
                              std::span<const Fingerprint> fragments,
                              std::span<const MinHashSignature> canonical, const FileTable& files) {
  std::set<FragmentPair> paired;
  for (const CandidatePair& pair : candidates)
    paired.emplace(pair.a, pair.b);

  // The canonical list is index-aligned with the fragments; never read past either.
  const std::size_t n = std::min(fragments.size(), canonical.size());
  // The three tests are independent, so the cheapest run first: a language class per fragment
  // replaces two map lookups per pair, and the paired set is consulted only for similar pairs.
  // A fragment without a language entry has no class and differs from every fragment, its own
  // file's too.
  const std::vector<std::uint32_t> classes = language_star_classes(fragments, files);
  // Rows of the comparison run side by side in blocks, each adding pairs of its own first
  // indices only (so no row sees another's additions), joined in row order.
  constexpr std::size_t kRowsPerBlock = 64;
  const auto blocks =
      parallel::map_indices((n + kRowsPerBlock - 1) / kRowsPerBlock, [&](std::size_t block) {
        std::vector<CandidatePair> added_pairs;
        const std::size_t last_row = std::min(n, (block + 1) * kRowsPerBlock);
        for (std::size_t i = block * kRowsPerBlock; i < last_row; ++i) {
          for (std::size_t j = i + 1; j < n; ++j) {
            if (classes[i] != kNoStarClass && classes[i] == classes[j])
              continue;
            const double jaccard = signature_jaccard(canonical[i], canonical[j]);
            if (kCrossLanguageMinJaccard > jaccard)
              continue;
            if (paired.contains({i, j}))
              continue;
            CandidatePair added;
            added.min_node_count = std::min(fragments[i].node_count, fragments[j].node_count);
            added.max_node_count = std::max(fragments[i].node_count, fragments[j].node_count);
            added.a = i;
            added.b = j;
            added.gate_node_count = std::max(added.min_node_count, kCrossLanguageGateFloor);
            added.lsh_only_min_jaccard = kCrossLanguageLshOnlyJaccard;
            added.fused_threshold = kCrossLanguageFusedThreshold;
            added.structural = 0.0;
            added.token_jaccard = jaccard;
            added.embedding_cos = 0.0;
            added_pairs.push_back(added);
          }
        }
        return added_pairs;
      });
  for (const auto& block : blocks)
    candidates.insert(candidates.end(), block.begin(), block.end());

  if (candidates.size() >= 2) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CandidatePair& x, const CandidatePair& y) {
                       return std::tie(x.a, x.b) < std::tie(y.a, y.b);
                     });
  }

  for (CandidatePair& pair : candidates) {
    // `<= 0` leaves a NaN structural signal alone.
    if (pair.structural <= 0.0 && !same_language(pair.a, pair.b, fragments, files)) {
      pair.gate_node_count = std::max(pair.gate_node_count, kCrossLanguageGateFloor);
      pair.lsh_only_min_jaccard = kCrossLanguageLshOnlyJaccard;
      pair.fused_threshold = kCrossLanguageFusedThreshold;
    }
  }
  return candidates;
}

static double finite_or_zero(double value) {
  return std::isfinite(value) ? value : 0.0;
}

// Judges one pair with its own thresholds and counts the outcome; true when it survives.
static bool judge_pair(const CandidatePair& pair, PairSurvivalCounts& counts) {
  // Below 2^62 the ratio test cannot overflow; above it the sizes are not compared at all.
  constexpr std::uint64_t kRatioLimit = std::uint64_t{1} << 62;
  const auto bump = [](std::uint64_t& counter) {
    counter = text::sat_add<std::uint64_t>(counter, 1);
  };
  bump(counts.total);
  const double structural = finite_or_zero(pair.structural);
  const double jaccard = finite_or_zero(pair.token_jaccard);
  const double cosine = finite_or_zero(pair.embedding_cos);
  const double fused =
      std::fmin(1.0, std::fmax(cosine, std::fmax(jaccard, std::fmax(structural, 0.0))));
  if (pair.fused_threshold > fused) {
    bump(counts.dropped_below_fused);
    return false;
  }
  if (!(structural > 0.0)) {
    if (pair.min_node_count < kRatioLimit &&
        pair.max_node_count > kSizeMismatchRatio * pair.min_node_count) {
      bump(counts.dropped_size_mismatch);
      return false;
    }
    // The LSH-only gates keep tiny trivial windows from mega-clustering.
    if (cosine <= 0.0 && pair.lsh_only_min_jaccard > jaccard) {
      bump(counts.dropped_lsh_only_jaccard);
      return false;
    }
    if (cosine <= 0.0 && pair.gate_node_count < kLshOnlyMinNodeCount) {
      bump(counts.dropped_lsh_only_node_count);
      return false;
    }
  }
  bump(counts.survived);
  return true;
}

void log_pair_survival(const PairSurvivalCounts& counts) {
  log::info("kovrix_core::pair", "pair survival outcome",
            {{"total", counts.total},
             {"survived", counts.survived},
             {"dropped_below_fused", counts.dropped_below_fused},
             {"dropped_lsh_only_jaccard", counts.dropped_lsh_only_jaccard},
             {"dropped_lsh_only_node_count", counts.dropped_lsh_only_node_count},
             {"dropped_size_mismatch", counts.dropped_size_mismatch}});
}

SurvivingPairs filter_surviving_pairs(std::span<const CandidatePair> pairs) {
  SurvivingPairs result;
  for (const CandidatePair& pair : pairs) {
    if (judge_pair(pair, result.counts))
      result.pairs.push_back(pair);
  }
  log_pair_survival(result.counts);
  return result;
}

// `surviving_same_language_pairs` with `Survivors` holding each survivor's whole record or its
// key alone.
template <typename Survivors>
static Survivors
surviving_same_language(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                        PairListView lsh_pairs,
                        std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                        std::span<const std::uint32_t> star_classes, const FileTable& files,
                        std::size_t keys_per_range) {
  using Survivor = typename decltype(Survivors::pairs)::value_type;
  // The same class test as `keep_same_language_pairs`, applied to each key before its record is
  // made, so that only the survivors are ever stored and a dropped pair reads no signature.
  const std::vector<std::uint32_t> classes = language_star_classes(fingerprints, files);
  const CandidateKeyLists keys(fingerprints, lsh_pairs, embedding_pairs, star_classes,
                               keys_per_range);
  // Each range is judged on its own; survivors joined in range order and counts added give
  // exactly what one walk over all keys gives. A judged range is joined as soon as every range
  // before it is, by whichever thread finds it ready, so that the copying overlaps the judging
  // of later ranges instead of following it.
  Survivors result;
  // Room for every key: the unused room is never touched, so it takes no memory.
  result.pairs.reserve(keys.key_count());
  std::vector<Survivors> parts(keys.range_count());
  std::mutex join_mutex;
  std::vector<bool> judged(parts.size(), false); // Guarded by join_mutex.
  std::size_t joined = 0;                        // Guarded by join_mutex.
  bool joining = false;                          // Guarded by join_mutex.
  parallel::for_each_index(parts.size(), [&](std::size_t r) {
    FirstSignatureMemo memo;
    keys.walk(r, [&](FragmentPair key, bool star, double cosine) {
      const auto [a, b] = key;
      if (a >= classes.size() || b >= classes.size() || classes[a] == kNoStarClass ||
          classes[a] != classes[b])
        return;
      if (auto record =
              pair_record(key, star ? 1.0 : 0.0, cosine, fingerprints, signatures, memo)) {
        if (judge_pair(*record, parts[r].counts)) {
          if constexpr (std::is_same_v<Survivor, CandidatePair>)
            parts[r].pairs.push_back(*record);
          else
            parts[r].pairs.push_back(key);
        }
      }
    });
    std::unique_lock lock(join_mutex);
    judged[r] = true;
    if (joining)
      return; // the joining thread will find this range
    joining = true;
    while (joined < parts.size() && judged[joined]) {
      Survivors& part = parts[joined];
      lock.unlock();
      // Only the joining thread touches the result.
      result.pairs.insert(result.pairs.end(), part.pairs.begin(), part.pairs.end());
      decltype(part.pairs)().swap(part.pairs);
      PairSurvivalCounts& sum = result.counts;
      const PairSurvivalCounts& add = part.counts;
      sum.total = text::sat_add(sum.total, add.total);
      sum.survived = text::sat_add(sum.survived, add.survived);
      sum.dropped_below_fused = text::sat_add(sum.dropped_below_fused, add.dropped_below_fused);
      sum.dropped_lsh_only_jaccard =
          text::sat_add(sum.dropped_lsh_only_jaccard, add.dropped_lsh_only_jaccard);
      sum.dropped_lsh_only_node_count =
          text::sat_add(sum.dropped_lsh_only_node_count, add.dropped_lsh_only_node_count);
      sum.dropped_size_mismatch =
          text::sat_add(sum.dropped_size_mismatch, add.dropped_size_mismatch);
      lock.lock();
      ++joined;
    }
    joining = false;
  });
  assert(joined == parts.size() && "a judged range was never joined");
  return result;
}

SurvivingPairs
surviving_same_language_pairs(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                              PairListView lsh_pairs,
                              std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                              std::span<const std::uint32_t> star_classes, const FileTable& files,
                              std::size_t keys_per_range) {
  return surviving_same_language<SurvivingPairs>(fingerprints, signatures, lsh_pairs,
                                                 embedding_pairs, star_classes, files,
                                                 keys_per_range);
}

SurvivingKeys
surviving_same_language_keys(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                             PairListView lsh_pairs,
                             std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                             std::span<const std::uint32_t> star_classes, const FileTable& files,
                             std::size_t keys_per_range) {
  return surviving_same_language<SurvivingKeys>(fingerprints, signatures, lsh_pairs,
                                                embedding_pairs, star_classes, files,
                                                keys_per_range);
}

} // namespace kovrix::core
