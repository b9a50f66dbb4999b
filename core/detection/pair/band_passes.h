// The banding in passes: every (signature, band) entry falls in one slice of the mix space, each
// slice is one pass of `band_pass_pairs`, and the passes run side by side in waves of one per
// thread. The pairs they find are gathered in pieces by their smaller index.
#pragma once

#include "core/base/memory.h"
#include "core/base/parallel.h"
#include "core/detection/pair/band_buckets.h"
#include "core/detection/pair/band_pairs.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

namespace kovrix::core::pairing {

/// Band pairs are held as (smaller << 32 | larger) while banding fewer than 2^32 signatures: half
/// the size of a `FragmentPair`, in the same order.
using PackedPair = std::uint64_t;

template <typename Pair>
[[nodiscard]] Pair make_pair_of(std::uint64_t a, std::uint64_t b) {
  if constexpr (std::is_same_v<Pair, PackedPair>)
    return a << 32 | b;
  else
    return Pair{a, b};
}

/// How the band pairs are held while they are found: in pieces of `width` smaller indices each,
/// every pair of a piece one `Word` that keeps the pairs' order. While the smaller index's offset
/// in its piece and the larger index fit in 32 bits together, that is a 4-byte word (offset <<
/// `larger_bits` | larger), half a packed pair: the pieces are the banding's largest store.
struct PieceLayout {
  std::size_t pieces = 1;
  std::size_t width = 1;
  unsigned larger_bits = 0; // with 4-byte words
};

/// Pieces of at most this many indices' worth (and so 4-byte words) are taken where 4-byte words
/// would otherwise need more pieces than this.
inline constexpr std::size_t kMaxPieces = 4096;

/// Held pairs of a piece are merged into its list once they outnumber this share of it.
inline constexpr std::size_t kHeldShare = 4;

/// Signatures per block: the slices are counted, and the entries of a pass placed, block by
/// block, each block's entries in ascending order.
inline constexpr std::size_t kBandBlock = 1024;

/// The number of pieces that gives each thread a few.
[[nodiscard]] inline std::size_t wanted_band_pieces() {
  return std::max<std::size_t>(16, 8 * parallel::thread_count());
}

/// The pieces for pairs of indices below `space`: a few per thread, or narrower ones (up to
/// `kMaxPieces`) where that lets a pair take a 4-byte word. `narrow_words` tells whether it does.
[[nodiscard]] PieceLayout band_piece_layout(std::size_t space, bool& narrow_words);

template <typename Word>
[[nodiscard]] Word encode_piece_pair(const PieceLayout& layout, std::size_t piece, std::uint64_t a,
                                     std::uint64_t b) {
  if constexpr (std::is_same_v<Word, std::uint32_t>)
    return static_cast<std::uint32_t>((a - piece * layout.width) << layout.larger_bits | b);
  else
    return make_pair_of<Word>(a, b);
}

template <typename Word>
[[nodiscard]] FragmentPair decode_piece_pair(const PieceLayout& layout, std::size_t piece,
                                             Word word) {
  if constexpr (std::is_same_v<Word, std::uint32_t>)
    return {piece * layout.width + (word >> layout.larger_bits),
            word & ((std::uint64_t{1} << layout.larger_bits) - 1)};
  else if constexpr (std::is_same_v<Word, PackedPair>)
    return unpack_band_pair(word);
  else
    return word;
}

/// How the entries of `signature_count` signatures are split into passes and waves. One key
/// space serves all bands: the band number is not part of the key, so equal rows in different
/// bands collide too (a signature repeating a band appears twice in its bucket). With more
/// entries than one pass may hold, each pass keeps one slice of the mix space. Every bucket lies
/// within one slice, so the passes are independent and run side by side: together they hold no
/// more entries than one pass may.
struct BandPassPlan {
  std::size_t signature_count = 0;
  std::size_t threads = 1;
  std::size_t passes = 1; ///< one per slice, at most 256
  int ref_bits = kBandRefBits;
  std::uint64_t ref_mask = 0;
  std::size_t blocks = 0; ///< of `kBandBlock` signatures
  std::size_t waves = 1;  ///< of `threads` passes
  std::size_t wave_bits = 0;

  /// The slice of the mix space, and so the pass, of an entry whose rows mix to `mix`.
  [[nodiscard]] std::uint8_t slice_of(std::uint64_t mix) const {
    return static_cast<std::uint8_t>(((mix >> 32) * passes) >> 32);
  }
  [[nodiscard]] std::size_t block_end(std::size_t block) const {
    return std::min(signature_count, (block + 1) * kBandBlock);
  }
};

/// The passes and waves for `signature_count` signatures with at most `entries_per_pass`
/// entries in all the passes of a wave.
[[nodiscard]] BandPassPlan plan_band_passes(std::size_t signature_count,
                                            std::size_t entries_per_pass);

/// The wave of every entry, found in one reading of the signatures, so that a wave picks its
/// entries without mixing every row again; and how many entries of each slice each block holds.
/// A wave is `threads` slices, and each signature's waves are held as `wave_bits` words of one
/// bit per band, bit q of every band's wave in word q: a few bits per entry, and the bands of a
/// wave are found with a few word operations.
struct BandWaveMarks {
  std::vector<std::uint32_t> wave_words;   ///< per signature, `wave_bits` words
  std::vector<std::uint32_t> block_counts; ///< per block, per slice
};

/// The marks of the signatures of `plan`, whose slots `read_slots(i, first, count, out)` writes.
template <typename ReadSlots>
[[nodiscard]] BandWaveMarks mark_band_waves(const BandPassPlan& plan, const ReadSlots& read_slots) {
  BandWaveMarks marks;
  marks.block_counts.resize(plan.blocks * plan.passes);
  if (plan.passes <= 1) {
    for (std::size_t block = 0; block < plan.blocks; ++block)
      marks.block_counts[block] =
          static_cast<std::uint32_t>((plan.block_end(block) - block * kBandBlock) * kLshBands);
    return marks;
  }
  marks.wave_words.resize(plan.signature_count * plan.wave_bits);
  parallel::for_each_index(plan.blocks, [&](std::size_t block) {
    std::array<std::uint64_t, kMinHashSlots> slots;
    std::uint32_t* counts = marks.block_counts.data() + block * plan.passes;
    for (std::size_t i = block * kBandBlock; i < plan.block_end(block); ++i) {
      read_slots(i, 0, kMinHashSlots, slots.data());
      std::uint32_t* words = marks.wave_words.data() + i * plan.wave_bits;
      for (std::size_t band = 0; band < kLshBands; ++band) {
        const std::span<const std::uint64_t, kLshRowsPerBand> rows(
            slots.data() + band * kLshRowsPerBand, kLshRowsPerBand);
        const std::uint8_t slice = plan.slice_of(lsh_band_mix(rows));
        const std::size_t wave = slice / plan.threads;
        for (std::size_t q = 0; q < plan.wave_bits; ++q)
          words[q] |= static_cast<std::uint32_t>(wave >> q & 1U) << band;
        ++counts[slice];
      }
    }
  });
  return marks;
}

/// The entries of the largest slice: what each pass's entry buffer must hold.
[[nodiscard]] std::size_t largest_band_slice(const BandPassPlan& plan,
                                             std::span<const std::uint32_t> block_counts);

/// Places the entries of the `count` passes of the wave from pass `begin` into `entries`, one
/// buffer per pass, and gives how many each pass holds. Each block's entries of pass k go from
/// at[block * count + k] on; a pass's entries then lie in ascending order of their refs.
template <typename ReadSlots>
[[nodiscard]] std::vector<std::size_t>
place_wave_entries(const BandPassPlan& plan, const BandWaveMarks& marks, std::size_t begin,
                   std::size_t count, const ReadSlots& read_slots,
                   std::span<const std::unique_ptr<BandKey[]>> entries) {
  const std::size_t wave = begin / plan.threads;
  std::vector<std::size_t> at(plan.blocks * count);
  std::vector<std::size_t> sizes(count);
  for (std::size_t k = 0; k < count; ++k) {
    for (std::size_t block = 0; block < plan.blocks; ++block) {
      at[block * count + k] = sizes[k];
      sizes[k] += marks.block_counts[block * plan.passes + begin + k];
    }
  }
  parallel::for_each_index(plan.blocks, [&](std::size_t block) {
    const std::size_t passes = plan.passes;
    const std::size_t wave_bits = plan.wave_bits;
    const int ref_bits = plan.ref_bits;
    // Written back once the block is placed: the cursors of neighbouring blocks share cache
    // lines, and those blocks are placed at the same time. A wave has at most 256 passes.
    std::array<std::size_t, 256> cursor;
    std::copy_n(at.begin() + static_cast<std::ptrdiff_t>(block * count), count, cursor.begin());
    for (std::size_t i = block * kBandBlock; i < plan.block_end(block); ++i) {
      // The bands of signature i that fall in this wave, as bits.
      std::uint32_t bands = ~std::uint32_t{0};
      const std::uint32_t* words = marks.wave_words.data() + i * wave_bits;
      for (std::size_t q = 0; q < wave_bits; ++q)
        bands &= (wave >> q & 1U) != 0 ? words[q] : ~words[q];
      for (; bands != 0; bands &= bands - 1) {
        const auto band = static_cast<std::size_t>(std::countr_zero(bands));
        const std::size_t ref = i * kLshBands + band;
        std::array<std::uint64_t, kLshRowsPerBand> rows;
        read_slots(i, band * kLshRowsPerBand, kLshRowsPerBand, rows.data());
        const std::uint64_t mix = lsh_band_mix(rows);
        const std::size_t k = passes > 1 ? plan.slice_of(mix) - begin : 0;
        entries[k][cursor[k]++] = ref_bits == 64 ? ref : ref | mix << ref_bits;
      }
    }
  });
  return sizes;
}

/// The band pairs found so far, kept in pieces by their smaller index, each piece sorted and
/// unique, so that the pieces are merged side by side (and within caches) and laid end to end
/// make the whole list. Each pass leaves its pairs in the piece lists of its slot in the wave;
/// after each wave every piece takes them into its held pairs, and merges those in once they
/// outnumber a quarter of its merged ones: no more pairs are held beside the merged ones than a
/// quarter as many again and one wave's. Merging that often costs little beside sorting the held
/// pairs, which is done once whenever they are merged.
template <typename Word>
class BandPieceLists {
public:
  /// Lists for `layout`, with room for the pairs of `slots` passes a wave, holding `extra`
  /// (sorted and unique) from the start.
  BandPieceLists(const PieceLayout& layout, std::span<const FragmentPair> extra, std::size_t slots)
      : merged_(layout.pieces), held_(layout.pieces),
        found_(slots, std::vector<std::vector<Word>>(layout.pieces)) {
    for (const auto& [a, b] : extra) {
      const std::size_t piece = a / layout.width;
      merged_[piece].push_back(encode_piece_pair<Word>(layout, piece, a, b));
    }
  }

  /// The piece lists the pass in slot `k` of a wave leaves its pairs in.
  [[nodiscard]] std::vector<std::vector<Word>>& found(std::size_t k) { return found_[k]; }

  /// Takes what the first `count` slots found into the held pairs, merging them in where they
  /// are due, and all of them after the `last_wave`.
  void take_wave(std::size_t count, bool last_wave) {
    parallel::for_each_index(merged_.size(), [&](std::size_t p) {
      std::vector<Word>& pending = held_[p];
      for (std::size_t k = 0; k < count; ++k) {
        pending.insert(pending.end(), found_[k][p].begin(), found_[k][p].end());
        found_[k][p].clear();
      }
      if (pending.size() * kHeldShare <= merged_[p].size() && !last_wave)
        return;
      // A pair sharing several bands is found once per band.
      std::sort(pending.begin(), pending.end());
      pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
      std::vector<Word>& list = merged_[p];
      const auto before = static_cast<std::ptrdiff_t>(list.size());
      list.insert(list.end(), pending.begin(), pending.end());
      // Held pairs wait for a quarter of the piece again: their room is let go meanwhile.
      std::vector<Word>().swap(pending);
      std::inplace_merge(list.begin(), list.begin() + before, list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    });
  }

  /// The merged pieces, once the last wave is taken.
  [[nodiscard]] std::vector<std::vector<Word>> take_merged() { return std::move(merged_); }

private:
  std::vector<std::vector<Word>> merged_;
  std::vector<std::vector<Word>> held_;
  std::vector<std::vector<std::vector<Word>>> found_; // per slot of a wave, per piece
};

/// `lsh_band_pairs` of `signature_count` signatures as `Word`s in the pieces of `layout`, which
/// laid end to end make the list; `read_slots(i, first, count, out)` writes slots [first, first +
/// count) of the signature of index i to `out`, and `prefetch_slots(i, first, step)` asks ahead
/// for what that reads. Each index i is held as `index_of(i)`, which must ascend with i, and the
/// pieces are laid out over those; the sorted unique `extra` (in the same terms) joins the list.
template <typename Word, typename ReadSlots, typename PrefetchSlots, typename IndexOf>
[[nodiscard]] std::vector<std::vector<Word>>
band_pairs_as(std::size_t signature_count, const ReadSlots& read_slots,
              const PrefetchSlots& prefetch_slots, std::span<const std::uint32_t> star_classes,
              std::size_t entries_per_pass, const PieceLayout& layout, const IndexOf& index_of,
              std::span<const FragmentPair> extra) {
  const BandPassPlan plan = plan_band_passes(signature_count, entries_per_pass);
  const auto read_rows = [&read_slots](std::uint64_t ref, std::uint64_t* out) {
    read_slots(ref / kLshBands, ref % kLshBands * kLshRowsPerBand, kLshRowsPerBand, out);
  };
  const auto prefetch_rows = [&prefetch_slots](std::uint64_t ref, PrefetchStep step) {
    prefetch_slots(ref / kLshBands, ref % kLshBands * kLshRowsPerBand, step);
  };
  BandWaveMarks marks = mark_band_waves(plan, read_slots);
  const std::size_t slots = std::min(plan.threads, plan.passes);
  BandPieceLists<Word> lists(layout, extra, slots);
  // One entry buffer per pass of a wave, as large as the largest slice, kept from wave to wave.
  const std::size_t largest = largest_band_slice(plan, marks.block_counts);
  std::vector<std::unique_ptr<BandKey[]>> entries(slots);
  for (auto& buffer : entries)
    buffer = std::make_unique_for_overwrite<BandKey[]>(largest);
  for (std::size_t begin = 0; begin < plan.passes; begin += plan.threads) {
    const std::size_t count = std::min(plan.threads, plan.passes - begin);
    const std::size_t wave = begin / plan.threads;
    const std::vector<std::size_t> sizes =
        place_wave_entries(plan, marks, begin, count, read_slots, entries);
    const bool last_wave = begin + count >= plan.passes;
    if (last_wave)
      std::vector<std::uint32_t>().swap(marks.wave_words);
    // The pieces grow through every wave, each growth leaving the room it moved from free in
    // some worker's arena, where little of it is taken again: handed back twice along the way,
    // so that the last waves do not stack on all the earlier ones.
    if (plan.waves >= 6 && (wave == plan.waves / 3 || wave == 2 * plan.waves / 3))
      memory::release_free_memory();
    parallel::for_each_index(count, [&](std::size_t k) {
      band_pass_pairs(
          std::span(entries[k].get(), sizes[k]), plan.ref_mask, star_classes, read_rows,
          prefetch_rows,
          [&pieces = lists.found(k), &layout, &index_of](std::uint64_t x, std::uint64_t y) {
            const std::uint64_t a = index_of(x);
            const std::size_t piece = a / layout.width;
            pieces[piece].push_back(encode_piece_pair<Word>(layout, piece, a, index_of(y)));
          });
    });
    if (last_wave)
      entries.clear();
    lists.take_wave(count, last_wave);
  }
  return lists.take_merged();
}

} // namespace kovrix::core::pairing
