// Candidate pairs: which fragments of a run are worth comparing (equal hashes, LSH band
// collisions, embedding neighbours, cross-language signature overlap), and the survival filter
// that decides which of them are strong enough to join two fragments. Closure lives in cluster.
#pragma once

#include "core/detection/file_signatures.h"
#include "core/detection/file_table.h"
#include "core/detection/fingerprint.h"
#include "core/detection/lsh.h"
#include "core/embedding/ann.h"
#include "core/lang/language_id.h"
#include "core/lang/shared.h"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::core {

/// Two fragment indices of a run, (smaller, larger) wherever a key is meant.
using FragmentPair = std::pair<std::uint64_t, std::uint64_t>;

inline constexpr std::size_t kLshBands = 32;
inline constexpr std::size_t kLshRowsPerBand = 4;
/// Band entries `lsh_band_pairs` sorts at once by default (4 MiB).
inline constexpr std::size_t kLshBandEntriesPerPass = std::size_t{1} << 19;

/// The decoded signature of the first fragment of the pair last read, for one walk over pairs
/// that come in runs of one first fragment: decoding a kept signature reads all its codes.
struct FirstSignatureMemo {
  std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
  MinHashSignature signature;
};

/// The two steps of `RunSignatures::prefetch_slots`, taken some work apart.
enum class PrefetchStep : std::uint8_t { Place, Codes };

/// The signatures of a run's fragments, index-aligned with them, as `fingerprint_signatures`
/// makes them: a view over each file's `FileSignatures` in run order. A file's stored signatures
/// are read where they are of exactly the run's fragments of that file; any other file is signed
/// for the run and its signatures held here. Borrows the fragments and the file table's content.
class RunSignatures {
public:
  [[nodiscard]] std::size_t size() const { return chunk_of_.size(); }
  [[nodiscard]] bool is_unique(std::size_t i) const { return position_[i] == kUnique; }
  /// Slot `slot` of the signature of fragment `i`.
  [[nodiscard]] std::uint64_t slot(std::size_t i, std::size_t slot) const;
  /// Slots [first, first + out.size()) of the signature of fragment `i`, decoded in one go.
  void read_slots(std::size_t i, std::size_t first, std::span<std::uint64_t> out) const;
  /// Asks the processor for what `read_slots(i, first, ...)` reads, so that the read does not
  /// wait on memory: `Place` brings in where the fragment's codes lie, and `Codes`, once that is
  /// in, the codes themselves. Reads at random over many files wait on memory at each step, so
  /// the steps are taken for reads some way ahead. Changes nothing.
  void prefetch_slots(std::size_t i, std::size_t first, PrefetchStep step) const;
  /// The signature of fragment `i`.
  [[nodiscard]] MinHashSignature at(std::size_t i) const;
  /// `signature_jaccard` of the signatures of fragments `a` and `b`.
  [[nodiscard]] double jaccard(std::size_t a, std::size_t b) const;
  /// `jaccard(a, b)`, a's signature decoded once per run of pairs with first fragment `a`.
  [[nodiscard]] double jaccard(std::size_t a, std::size_t b, FirstSignatureMemo& memo) const;
  /// Number of signatures kept (not unique).
  [[nodiscard]] std::uint64_t kept_count() const;
  /// Number of files whose signatures were made for this run rather than read from the table.
  [[nodiscard]] std::size_t signed_file_count() const { return owned_.size(); }
  /// The fragments the signatures are of.
  [[nodiscard]] std::span<const Fingerprint> fragments() const { return fragments_; }

private:
  friend RunSignatures compact_fingerprint_signatures(std::span<const Fingerprint> fragments,
                                                      const FileTable& files,
                                                      std::size_t min_code_width);
  static constexpr std::uint32_t kUnique = FileSignatures::kUnique;

  std::span<const Fingerprint> fragments_;
  std::vector<const FileSignatures*> chunks_;          // per run of fragments of one file
  std::vector<std::unique_ptr<FileSignatures>> owned_; // those made for this run
  std::vector<std::uint32_t> chunk_of_;                // per fragment
  std::vector<std::uint32_t> position_;                // per fragment, within its chunk, or kUnique
};

/// Read access by fragment index to the signatures of a run, held as a plain list or as
/// `RunSignatures`. Implicit from either, so a function taking it takes both; it borrows them.
class SignatureView {
public:
  SignatureView() = default;
  SignatureView(std::span<const MinHashSignature> all) : all_(all) {}
  SignatureView(const std::vector<MinHashSignature>& all) : all_(all) {}
  SignatureView(const RunSignatures& run) : run_(&run) {}

  [[nodiscard]] std::size_t size() const { return run_ != nullptr ? run_->size() : all_.size(); }
  /// The signature of fragment `i`.
  [[nodiscard]] MinHashSignature at(std::size_t i) const {
    return run_ != nullptr ? run_->at(i) : all_[i];
  }
  /// `signature_jaccard` of fragments `a` and `b`, reading a run's signatures through `memo`
  /// (see `FirstSignatureMemo`).
  [[nodiscard]] double jaccard(std::size_t a, std::size_t b, FirstSignatureMemo& memo) const;
  /// Fragment `i`'s signature is its `unique_signature`, as a run's table tells (a plain list
  /// does not: false).
  [[nodiscard]] bool is_unique(std::size_t i) const {
    return run_ != nullptr && run_->is_unique(i);
  }

private:
  std::span<const MinHashSignature> all_;
  const RunSignatures* run_ = nullptr;
};

/// Default thresholds written into every candidate pair.
inline constexpr double kFusedThreshold = 0.85;
inline constexpr double kLshOnlyMinJaccard = 0.90;
/// Fixed gates of the survival filter.
inline constexpr std::uint64_t kLshOnlyMinNodeCount = 40;
inline constexpr std::uint64_t kSizeMismatchRatio = 4;

/// Whether `larger` is at most `kSizeMismatchRatio` times `smaller`: the size gate of the survival
/// filter, and of a cluster's copies. Exact for all values: a ceiling division, where the product
/// of the ratio and a size past 2^62 would overflow. True when `larger` is in fact the smaller.
[[nodiscard]] constexpr bool within_size_ratio(std::uint64_t smaller, std::uint64_t larger) {
  return smaller >= larger / kSizeMismatchRatio + (larger % kSizeMismatchRatio != 0 ? 1 : 0);
}

/// Values given to pairs of fragments of different languages when comparing across languages.
inline constexpr double kCrossLanguageMinJaccard = 0.1;
inline constexpr double kCrossLanguageFusedThreshold = 0.1;
inline constexpr double kCrossLanguageLshOnlyJaccard = 0.1;
inline constexpr std::uint64_t kCrossLanguageGateFloor = 40;

/// One pair of fragments to be judged by the survival filter. The thresholds travel with the
/// pair: the filter reads them from here, never from the constants.
struct CandidatePair {
  std::uint64_t min_node_count = 0;
  std::uint64_t max_node_count = 0;
  std::uint64_t a = 0; ///< the smaller fragment index
  std::uint64_t b = 0; ///< the larger fragment index
  std::uint64_t gate_node_count = 0;
  double lsh_only_min_jaccard = kLshOnlyMinJaccard;
  double fused_threshold = kFusedThreshold;
  double structural = 0.0;
  double token_jaccard = 0.0;
  double embedding_cos = 0.0;

  friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

/// Star class of a fragment that must take part in no star (see `language_star_classes`).
inline constexpr std::uint32_t kNoStarClass = std::numeric_limits<std::uint32_t>::max();

/// Share of equal slots of two signatures (equal slots / 128).
[[nodiscard]] double signature_jaccard(const MinHashSignature& x, const MinHashSignature& y);

/// Partitions the fragments by language for star forming when only same-language pairs are
/// wanted: fragments of one language share a class; a fragment whose file has no language (or
/// every fragment, when no file of `files` is analysed) gets `kNoStarClass`, since it could keep no
/// pair anyway. Groups of equal hashes and LSH buckets then form one star per class, so a centre
/// of another language does not hide the pairs of the others.
[[nodiscard]] std::vector<std::uint32_t>
language_star_classes(std::span<const Fingerprint> fragments, const FileTable& files);

/// A band's rows mixed into 64 bits. Buckets are keyed by the rows themselves (the same grouping
/// as a cryptographic digest of them); `lsh_band_pairs` uses the mix only to split and order
/// its entries, so bands whose mixes agree in part still form separate buckets.
[[nodiscard]] std::uint64_t lsh_band_mix(std::span<const std::uint64_t, kLshRowsPerBand> rows);

/// Appends, for an ascending list of fragment indices (one bucket), the pairs of one star per
/// star class: each member paired with the smallest member of its class. Members of
/// `kNoStarClass` (or beyond `star_classes`) take no part; empty `star_classes` means one class;
/// a repeated index never pairs with itself.
void append_class_stars(std::span<const std::uint64_t> sorted_members,
                        std::span<const std::uint32_t> star_classes,
                        std::vector<FragmentPair>& out);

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

/// Distinct candidate keys per range of fragment indices judged as one task by default.
inline constexpr std::size_t kCandidateKeysPerRange = std::size_t{1} << 15;

/// The candidate pairs of a run from the three sources (equal hashes with `structural` 1.0, LSH
/// pairs, embedding neighbours with their best cosine), sorted by (a, b). `star_classes` splits
/// the stars of equal-hash groups as in `lsh_band_pairs`. A pair of an index with itself is never
/// a candidate. The keys are made on all threads in ranges of about `keys_per_range` keys, which
/// changes no result.
[[nodiscard]] std::vector<CandidatePair>
collect_candidate_pairs(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                        PairListView lsh_pairs,
                        std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                        std::span<const std::uint32_t> star_classes = {},
                        std::size_t keys_per_range = kCandidateKeysPerRange);

/// One candidate record for key (a, b), or none when a pair without structural support has an
/// index beyond the fingerprints or joins two overlapping fragments of one file.
[[nodiscard]] std::optional<CandidatePair>
candidate_pair_record(FragmentPair key, double structural,
                      std::span<const Fingerprint> fingerprints, SignatureView signatures,
                      const std::map<FragmentPair, double>& cosines);

/// Whether two fragments are of the same language; false when either index is out of range,
/// or either file has no language.
[[nodiscard]] bool same_language(std::uint64_t a, std::uint64_t b,
                                 std::span<const Fingerprint> fragments, const FileTable& files);

/// Keeps, in order, the candidates whose two fragments are of the same language.
[[nodiscard]] std::vector<CandidatePair>
keep_same_language_pairs(std::vector<CandidatePair> candidates,
                         std::span<const Fingerprint> fragments, const FileTable& files);

/// The signature of every fragment, index-aligned with `fragments`: `fingerprint_signature` with
/// the fragment's tree (none when its file has no content) and language (none when its file is not
/// analysed).
/// Consecutive fragments of one file share one `TreeSigner`.
[[nodiscard]] std::vector<MinHashSignature>
fingerprint_signatures(std::span<const Fingerprint> fragments, const FileTable& files);

/// The same signatures as `fingerprint_signatures`, held as `RunSignatures`. Borrows
/// `fragments` and `files`. A file whose content carries the signatures of exactly its run of
/// `fragments` is not signed again (unless `min_code_width` exceeds 1); the others are signed on
/// all threads, their codes taking the fewest bytes (1, 2, or 8 for the values themselves) that
/// tell its values apart, and at least `min_code_width`, which changes no result.
[[nodiscard]] RunSignatures compact_fingerprint_signatures(std::span<const Fingerprint> fragments,
                                                           const FileTable& files,
                                                           std::size_t min_code_width = 1);

/// The language-neutral signature of every fragment, index-aligned with `fragments`; a fragment
/// without a language entry or without a tree gets its unique signature.
[[nodiscard]] std::vector<MinHashSignature>
canonical_signatures(std::span<const Fingerprint> fragments, const FileTable& files);

/// Adds every not yet paired fragment pair of different languages (a fragment without a
/// language entry differs from all) whose canonical signatures agree in at least 10 % of their
/// slots, sorts the list by (a, b), and gives every cross-language pair without structural
/// support the cross-language thresholds. The comparison is exhaustive: quadratic in fragments.
[[nodiscard]] std::vector<CandidatePair>
add_cross_language_candidates(std::vector<CandidatePair> candidates,
                              std::span<const Fingerprint> fragments,
                              std::span<const MinHashSignature> canonical, const FileTable& files);

/// How many pairs the survival filter saw and why it dropped the others. Every count saturates.
struct PairSurvivalCounts {
  std::uint64_t total = 0;
  std::uint64_t survived = 0;
  std::uint64_t dropped_below_fused = 0;
  std::uint64_t dropped_lsh_only_jaccard = 0;
  std::uint64_t dropped_lsh_only_node_count = 0;
  std::uint64_t dropped_size_mismatch = 0;

  friend bool operator==(const PairSurvivalCounts&, const PairSurvivalCounts&) = default;
};

struct SurvivingPairs {
  std::vector<CandidatePair> pairs; ///< the survivors, in input order
  PairSurvivalCounts counts;
};

/// Judges each pair with its own thresholds (non-finite signals count as 0) and logs the INFO
/// event "pair survival outcome" with the counts, also for an empty input.
[[nodiscard]] SurvivingPairs filter_surviving_pairs(std::span<const CandidatePair> pairs);

/// Logs the INFO event "pair survival outcome" with `counts`.
void log_pair_survival(const PairSurvivalCounts& counts);

/// The same survivors and counts as `filter_surviving_pairs` over `keep_same_language_pairs` of
/// `collect_candidate_pairs`, without ever holding the whole candidate list: each candidate is
/// tested for its language and judged as it is made, on all threads in ranges as
/// `collect_candidate_pairs` makes them. Logs nothing (see `log_pair_survival`).
[[nodiscard]] SurvivingPairs
surviving_same_language_pairs(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                              PairListView lsh_pairs,
                              std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                              std::span<const std::uint32_t> star_classes, const FileTable& files,
                              std::size_t keys_per_range = kCandidateKeysPerRange);

/// The survivors of a run as their keys (a, b) alone: what closing them needs, at a fifth of
/// the size of their records.
struct SurvivingKeys {
  std::vector<FragmentPair> pairs; ///< the survivors' keys, in input order
  PairSurvivalCounts counts;
};

/// `surviving_same_language_pairs` keeping only each survivor's key.
[[nodiscard]] SurvivingKeys
surviving_same_language_keys(std::span<const Fingerprint> fingerprints, SignatureView signatures,
                             PairListView lsh_pairs,
                             std::span<const embedding::EmbeddingNeighbourPair> embedding_pairs,
                             std::span<const std::uint32_t> star_classes, const FileTable& files,
                             std::size_t keys_per_range = kCandidateKeysPerRange);

} // namespace kovrix::core
