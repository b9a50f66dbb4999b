// LSH banding: the index pairs whose signatures agree in a band, of a plain list of signatures or
// of a run's table, and the forms the sorted list of pairs is held and read in.
#pragma once

#include "core/detection/lsh.h"
#include "core/detection/pair/stars.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace kovrix::core::pairing {

class RunSignatures;

inline constexpr std::size_t kLshBands = 32;
inline constexpr std::size_t kLshRowsPerBand = 4;
/// Band entries `lsh_band_pairs` sorts at once by default (4 MiB).
inline constexpr std::size_t kLshBandEntriesPerPass = std::size_t{1} << 19;

/// A band's rows mixed into 64 bits. Buckets are keyed by the rows themselves (the same grouping
/// as a cryptographic digest of them); `lsh_band_pairs` uses the mix only to split and order
/// its entries, so bands whose mixes agree in part still form separate buckets.
[[nodiscard]] std::uint64_t lsh_band_mix(std::span<const std::uint64_t, kLshRowsPerBand> rows);

/// The pair (smaller, larger) a `BandPairs` word holds as smaller << 32 | larger.
[[nodiscard]] inline FragmentPair unpack_band_pair(std::uint64_t word) {
  return {word >> 32, word & 0xffffffffU};
}

/// The pairs of one range of smaller indices held 4 bytes each, as `BandPairs` may hold them:
/// pair (a, b) of piece p is the word (a - p * width) << larger_bits | b.
struct BandPairPieces {
  std::uint64_t width = 1;
  unsigned larger_bits = 0;
  std::vector<std::vector<std::uint32_t>> words; ///< per piece, sorted and unique
  std::vector<std::size_t> end;                  ///< per piece, pairs up to its end

  [[nodiscard]] FragmentPair decode(std::size_t piece, std::uint32_t word) const {
    return {piece * width + (word >> larger_bits), word & ((std::uint64_t{1} << larger_bits) - 1)};
  }
  /// The piece holding the pair at position `i` of the whole list.
  [[nodiscard]] std::size_t piece_of(std::size_t i) const;
};

/// A sorted list of index pairs (smaller, larger) as `lsh_band_pairs_of_run` gives it: in pieces
/// of 4-byte words (see `BandPairPieces`) where the indices allow, else one word per pair
/// (smaller << 32 | larger, in the same order) while every index fits in 32 bits, else a list of
/// `FragmentPair`s.
class BandPairs {
public:
  BandPairs() = default;
  explicit BandPairs(std::vector<std::uint64_t> packed) : packed_(std::move(packed)) {}
  explicit BandPairs(std::vector<FragmentPair> wide) : wide_(std::move(wide)) {}
  explicit BandPairs(BandPairPieces pieces) : pieces_(std::move(pieces)) {}

  [[nodiscard]] std::size_t size() const {
    return packed_.size() + wide_.size() + (pieces_.end.empty() ? 0 : pieces_.end.back());
  }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] FragmentPair operator[](std::size_t i) const;
  [[nodiscard]] std::span<const std::uint64_t> packed() const { return packed_; }
  [[nodiscard]] std::span<const FragmentPair> wide() const { return wide_; }
  /// The pieces, when the pairs are held so; else none.
  [[nodiscard]] const BandPairPieces* pieces() const {
    return pieces_.end.empty() ? nullptr : &pieces_;
  }

  friend bool operator==(const BandPairs& x, const std::vector<FragmentPair>& y) {
    if (x.size() != y.size())
      return false;
    for (std::size_t i = 0; i < y.size(); ++i)
      if (x[i] != y[i])
        return false;
    return true;
  }

private:
  std::vector<std::uint64_t> packed_;
  std::vector<FragmentPair> wide_;
  BandPairPieces pieces_;
};

/// Read access by position to a list of index pairs held as `BandPairs` or as plain pairs.
/// Implicit from either, so a function taking it takes both; it borrows them.
class PairListView {
public:
  PairListView() = default;
  PairListView(std::span<const FragmentPair> wide) : wide_(wide) {}
  PairListView(const std::vector<FragmentPair>& wide) : wide_(wide) {}
  PairListView(const BandPairs& pairs)
      : packed_(pairs.packed()), wide_(pairs.wide()), pieces_(pairs.pieces()) {}

  [[nodiscard]] std::size_t size() const {
    return packed_.size() + wide_.size() + (pieces_ != nullptr ? pieces_->end.back() : 0);
  }
  [[nodiscard]] FragmentPair operator[](std::size_t i) const {
    if (pieces_ != nullptr)
      return piece_pair(pieces_->piece_of(i), i);
    return wide_.empty() ? unpack_band_pair(packed_[i]) : wide_[i];
  }

  /// Reads the list at positions that never decrease, each without a search for its piece.
  class Reader {
  public:
    Reader(const PairListView& list, std::size_t from)
        : list_(&list), piece_(list.pieces_ != nullptr ? list.pieces_->piece_of(from) : 0) {}
    [[nodiscard]] FragmentPair operator[](std::size_t i) {
      if (list_->pieces_ == nullptr)
        return (*list_)[i];
      while (list_->pieces_->end[piece_] <= i)
        ++piece_;
      return list_->piece_pair(piece_, i);
    }

  private:
    const PairListView* list_;
    std::size_t piece_;
  };

private:
  [[nodiscard]] FragmentPair piece_pair(std::size_t piece, std::size_t i) const {
    const std::size_t start = piece == 0 ? 0 : pieces_->end[piece - 1];
    return pieces_->decode(piece, pieces_->words[piece][i - start]);
  }

  std::span<const std::uint64_t> packed_;
  std::span<const FragmentPair> wide_;
  const BandPairPieces* pieces_ = nullptr;
};

/// Index pairs whose signatures agree in at least one of 32 bands of 4 slots, each (smaller,
/// larger), sorted and unique. A bucket yields a star around its smallest index. With
/// `star_classes` non-empty, each class of a bucket forms its own star and fragments of
/// `kNoStarClass` (or beyond the list) pair with nothing; empty means one class for all.
/// `entries_per_pass` bounds the working memory (8 bytes per entry): beyond 32 entries per
/// signature the signatures are read in several passes, which changes no result.
[[nodiscard]] std::vector<FragmentPair>
lsh_band_pairs(std::span<const MinHashSignature> signatures,
               std::span<const std::uint32_t> star_classes = {},
               std::size_t entries_per_pass = kLshBandEntriesPerPass);

/// `lsh_band_pairs` of every signature of `signatures`, with `star_classes` by fragment index.
/// Unique signatures are not read: two of them agree in a band only when they are equal, that
/// is when their fragments share hash and byte range, and then they agree in every band.
[[nodiscard]] BandPairs
lsh_band_pairs_of_run(const RunSignatures& signatures,
                      std::span<const std::uint32_t> star_classes = {},
                      std::size_t entries_per_pass = kLshBandEntriesPerPass);

} // namespace kovrix::core::pairing
