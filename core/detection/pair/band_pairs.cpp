// LSH band pairs: the pairs of fragments whose signatures agree in a band, found in passes over
// a list of signatures or over a run's, and the compact lists that hold them.
#include "core/detection/pair/band_pairs.h"

#include "core/base/memory.h"
#include "core/base/parallel.h"
#include "core/detection/pair/band_passes.h"
#include "core/detection/pair/equal_hash_stars.h"
#include "core/detection/pair/prefetch.h"
#include "core/detection/pair/run_signatures.h"
#include "core/detection/pair/star_forming.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace kovrix::core::pairing {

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

// The pieces laid end to end as one list of `Word`s (`FragmentPair`s, or packed pairs when
// `Word` is `PackedPair`, which every index must then fit), each index i given as
// `index_of(i)`, which must ascend with i, and merged with the sorted unique `extra`: written once,
// at its final size, each piece dropped once it is read. With `large`, the passes left entries and
// pair scratch in every worker's arena, and the list is written beside the pieces: what they freed
// is handed back first, so that the list does not stack on it, and what the pieces held once it is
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
  // Found in pieces of `Held` words, then laid end to end.
  const auto flat = [&]<typename Held>() {
    return flatten_band_pieces<Word>(band_pairs_as<Held>(count, read_slots, prefetch_slots,
                                                         star_classes, entries_per_pass, layout,
                                                         same, {}),
                                     layout, large, index_of, extra);
  };
  if (narrow_words)
    return flat.template operator()<std::uint32_t>();
  if (count > std::numeric_limits<std::uint32_t>::max())
    return flat.template operator()<FragmentPair>();
  return flat.template operator()<PackedPair>();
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

namespace {

// The fragments of a run split by whether the banding reads their signatures.
struct KeptSignatures {
  std::vector<std::uint64_t> fragment_of;  // per kept signature, its fragment
  std::vector<std::uint32_t> kept_classes; // per kept signature, its star class (if any classes)
  std::vector<std::uint64_t> unique;       // the fragments with unique signatures
};

} // namespace

static KeptSignatures split_kept_signatures(const RunSignatures& signatures,
                                            std::span<const std::uint32_t> star_classes) {
  KeptSignatures split;
  for (std::size_t i = 0; i < signatures.size(); ++i) {
    if (!signatures.is_unique(i)) {
      split.fragment_of.push_back(i);
      if (!star_classes.empty())
        split.kept_classes.push_back(star_class_of(star_classes, i));
    } else {
      split.unique.push_back(i);
    }
  }
  return split;
}

// `band_pairs_as` in 4-byte words over the pieces of `layout`, kept as they are.
template <typename ReadSlots, typename PrefetchSlots, typename IndexOf>
static BandPairPieces
band_pieces_of_run(std::size_t count, const ReadSlots& read_slots,
                   const PrefetchSlots& prefetch_slots, std::span<const std::uint32_t> star_classes,
                   std::size_t entries_per_pass, const PieceLayout& layout, const IndexOf& index_of,
                   std::span<const FragmentPair> extra) {
  BandPairPieces pieces;
  pieces.width = layout.width;
  pieces.larger_bits = layout.larger_bits;
  pieces.words = band_pairs_as<std::uint32_t>(count, read_slots, prefetch_slots, star_classes,
                                              entries_per_pass, layout, index_of, extra);
  // The passes left entries and pair scratch in every worker's arena: handed back before the
  // candidates, which would otherwise stack on them.
  if (count * kLshBands > entries_per_pass)
    memory::release_free_memory();
  pieces.end.reserve(pieces.words.size());
  std::size_t end = 0;
  for (const auto& words : pieces.words)
    pieces.end.push_back(end += words.size());
  return pieces;
}

BandPairs lsh_band_pairs_of_run(const RunSignatures& signatures,
                                std::span<const std::uint32_t> star_classes,
                                std::size_t entries_per_pass) {
  KeptSignatures split = split_kept_signatures(signatures, star_classes);
  const std::vector<FragmentPair> unique_pairs =
      unique_signature_stars(signatures.fragments(), std::move(split.unique), star_classes);

  // The kept signatures are banded under dense indices of their own; kept indices ascend with
  // fragment indices, so the mapped pairs stay (smaller, larger), sorted and unique.
  const std::vector<std::uint64_t>& fragment_of = split.fragment_of;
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
  bool narrow_words = false;
  const PieceLayout layout = band_piece_layout(signatures.size(), narrow_words);
  if (narrow_words && layout.pieces <= wanted_band_pieces())
    return BandPairs(band_pieces_of_run(count, read_slots, prefetch_slots, split.kept_classes,
                                        entries_per_pass, layout, index_of, unique_pairs));
  if (signatures.size() > std::numeric_limits<std::uint32_t>::max())
    return BandPairs(band_pairs_of<FragmentPair>(count, read_slots, prefetch_slots,
                                                 split.kept_classes, entries_per_pass, index_of,
                                                 unique_pairs));
  return BandPairs(band_pairs_of<PackedPair>(count, read_slots, prefetch_slots, split.kept_classes,
                                             entries_per_pass, index_of, unique_pairs));
}

} // namespace kovrix::core::pairing
