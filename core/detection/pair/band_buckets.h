// One pass of the banding: the (signature, band) entries of one slice of the mix space held as
// sortable keys, sorted so that each bucket of equal rows comes together, and the stars of every
// bucket emitted.
#pragma once

#include "core/detection/pair/band_pairs.h"
#include "core/detection/pair/prefetch.h"
#include "core/detection/pair/star_forming.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kovrix::core::pairing {

/// A pass holds each (signature, band) occurrence as one key: the entry's ref (index *
/// kLshBands + band) in the bits of the pass's ref mask and, above them, low bits of the rows'
/// mix wherever the refs leave room. Sorting the keys then brings each bucket together in
/// ascending ref order, next to the rare other buckets whose mix bits agree. The rows are not
/// held: a run of two or more keys reads them again to part its buckets, so that a pass takes
/// 8 bytes per entry rather than 40.
using BandKey = std::uint64_t;

/// One entry of a run of keys with its rows, read again to part the run by its rows.
struct BandEntry {
  std::array<std::uint64_t, kLshRowsPerBand> rows;
  std::uint64_t key;
};

/// The key bits a ref takes while fewer than 2^32 signatures are banded; beyond that the whole
/// key is the ref.
inline constexpr int kBandRefBits = 32 + std::countr_zero(kLshBands);
static_assert(std::has_single_bit(kLshBands) && kLshBands <= 32);

/// Sorts the keys of a pass into their own order.
void sort_band_keys(std::span<BandKey> keys);

/// The end of the run of sorted keys from `first` on whose mix bits equal those of `first`:
/// nearly always one bucket, else several whose entries are parted by rows, each keeping its
/// ascending refs.
[[nodiscard]] inline std::size_t band_run_end(std::span<const BandKey> keys, std::uint64_t ref_mask,
                                              std::size_t first) {
  std::size_t last = first + 1;
  while (last < keys.size() && ((keys[last] ^ keys[first]) & ~ref_mask) == 0)
    ++last;
  return last;
}

/// The runs of two or more sorted keys, as the positions of their first keys, in about the
/// order of their first refs. The positions take 4 bytes: for fewer than 2^32 keys.
[[nodiscard]] std::vector<std::uint32_t> band_runs_by_first_ref(std::span<const BandKey> keys,
                                                                std::uint64_t ref_mask);

/// `for_each_class_star` over the members of one bucket of band entries (ascending refs).
template <typename Emit>
void emit_bucket_stars(std::span<const BandEntry> bucket, std::uint64_t ref_mask,
                       std::span<const std::uint32_t> star_classes, StarCentres& centres,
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

/// Scratch of a pass, kept from run to run so that the runs allocate once.
struct BandRunScratch {
  StarCentres centres;
  std::vector<BandEntry> entries;
};

/// Emits the stars of the buckets of one run of keys: their rows read again with
/// `read_rows(ref, out)` and the run parted by them, each bucket keeping its ascending refs.
template <typename ReadRows, typename Emit>
void emit_band_run_stars(std::span<const BandKey> run_keys, std::uint64_t ref_mask,
                         std::span<const std::uint32_t> star_classes, const ReadRows& read_rows,
                         BandRunScratch& scratch, const Emit& emit) {
  scratch.entries.resize(run_keys.size());
  for (std::size_t k = 0; k < run_keys.size(); ++k) {
    scratch.entries[k].key = run_keys[k];
    read_rows(run_keys[k] & ref_mask, scratch.entries[k].rows.data());
  }
  const auto run = std::span(scratch.entries);
  if (!std::all_of(run.begin() + 1, run.end(),
                   [&run](const BandEntry& entry) { return entry.rows == run.front().rows; }))
    std::stable_sort(run.begin(), run.end(),
                     [](const BandEntry& x, const BandEntry& y) { return x.rows < y.rows; });
  for (std::size_t from = 0; from < run.size();) {
    std::size_t to = from + 1;
    while (to < run.size() && run[to].rows == run[from].rows)
      ++to;
    if (to - from >= 2)
      emit_bucket_stars(run.subspan(from, to - from), ref_mask, star_classes, scratch.centres,
                        emit);
    from = to;
  }
}

/// The star pairs of the buckets of one pass, formed by `keys` (in any order; sorted here),
/// each given to `emit(centre, member)` once per bucket it is found in. `ref_mask` picks the ref
/// out of a key; `read_rows(ref, out)` writes the rows of a ref to `out`, and
/// `prefetch_rows(ref, step)` asks ahead for what that reads (`RunSignatures::prefetch_slots`).
template <typename ReadRows, typename PrefetchRows, typename Emit>
void band_pass_pairs(std::span<BandKey> keys, std::uint64_t ref_mask,
                     std::span<const std::uint32_t> star_classes, const ReadRows& read_rows,
                     const PrefetchRows& prefetch_rows, const Emit& emit) {
  sort_band_keys(keys);
  BandRunScratch scratch;
  const auto run_pairs = [&](std::size_t first) {
    const auto run_keys = keys.subspan(first, band_run_end(keys, ref_mask, first) - first);
    emit_band_run_stars(run_keys, ref_mask, star_classes, read_rows, scratch, emit);
  };
  // Which run comes first changes no pair, only the order they are emitted in; a pass too large
  // for the 4-byte offsets of `band_runs_by_first_ref` takes its runs as they come.
  if (keys.size() > std::numeric_limits<std::uint32_t>::max()) {
    for (std::size_t first = 0; first < keys.size(); first = band_run_end(keys, ref_mask, first))
      if (band_run_end(keys, ref_mask, first) - first >= 2)
        run_pairs(first);
    return;
  }
  const std::vector<std::uint32_t> order = band_runs_by_first_ref(keys, ref_mask);
  // Each run's rows lie at random in the signatures, and reading them waits on memory: the
  // places of the runs two steps on and the codes of the runs one step on are asked for ahead.
  constexpr std::size_t kAhead = 8; // runs
  const auto prefetch_run = [&](std::size_t j, PrefetchStep step) {
    if (j >= order.size())
      return;
    const std::size_t last = band_run_end(keys, ref_mask, order[j]);
    for (std::size_t e = order[j]; e < last; ++e)
      prefetch_rows(keys[e] & ref_mask, step);
  };
  for (std::size_t j = 0; j < order.size(); ++j) {
    prefetch_run(j + 2 * kAhead, PrefetchStep::Place);
    prefetch_run(j + kAhead, PrefetchStep::Codes);
    run_pairs(order[j]);
  }
}

} // namespace kovrix::core::pairing
