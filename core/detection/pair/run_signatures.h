// The signatures of a run: each fragment's signature read by index from its file's compact codes
// (or from a plain list), and the share of equal slots of two signatures.
#pragma once

#include "core/detection/file_signatures.h"
#include "core/detection/fingerprint.h"
#include "core/detection/lsh.h"
#include "core/detection/pair/prefetch.h"
#include "core/detection/storage/file_table.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace kovrix::core::pairing {

/// Share of equal slots of two signatures (equal slots / 128).
[[nodiscard]] double signature_jaccard(const MinHashSignature& x, const MinHashSignature& y);

/// The decoded signature of the first fragment of the pair last read, for one walk over pairs
/// that come in runs of one first fragment: decoding a kept signature reads all its codes.
struct FirstSignatureMemo {
  std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
  MinHashSignature signature;
};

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

} // namespace kovrix::core::pairing
