// The surviving candidate pairs of a live analysis, kept from one run to the next so that a run
// after a small change judges only the pairs the change can touch. Which pairs are candidates is
// decided by buckets (LSH bands, equal hashes, equal unique signatures) whose stars centre on
// their smallest member; a bucket no changed fragment was or is in keeps its star, so only the
// pairs of the changed buckets, and the kept survivors with a member in one, are judged again.
// The result is exactly `surviving_same_language_pairs` of the run (embedding pairs aside).
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/pair.h"
#include "core/detection/storage/file_table.h"
#include "core/lang/language_id.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace kovrix::core {

/// Used by one thread at a time.
class KeptPairs {
public:
  /// Runs in which at most this share of the fragments changed are worked out from the kept
  /// survivors; beyond it (a branch switch) a full run is as quick.
  static constexpr double kMaxChangedShare = 0.2;

  /// Called before `id`'s content is replaced or dropped: remembers what a later run needs of
  /// the fragments the last run saw there (their band keys and hashes). Does nothing for a file
  /// the last run did not see at its current version.
  void note_leaving(std::uint32_t id, const FileTable& files);

  /// Works out the same-language survivors of the run over `fragments` (files in the order
  /// `order`, each file's fingerprints in full) from the last run's survivors; false (none) when
  /// that cannot be done (no last run, another `config`, a file whose old fragments were not
  /// noted, or too large a change), and the caller runs in full and calls `record`.
  /// `star_classes` are the run's `language_star_classes`. On success the run becomes the last
  /// run, its survivors are `survivors()`, and the counts answered are those of the pairs judged
  /// again.
  [[nodiscard]] std::optional<PairSurvivalCounts>
  update(std::span<const std::uint32_t> order, std::span<const Fingerprint> fragments,
         const RunSignatures& signatures, std::span<const std::uint32_t> star_classes,
         const FileTable& files, const std::shared_ptr<const void>& config);

  /// Makes a run worked out in full the last run.
  void record(std::span<const std::uint32_t> order, std::span<const CandidatePair> survivors,
              const FileTable& files, const std::shared_ptr<const void>& config);

  /// Forgets the last run.
  void clear();

  /// Whether there is a last run to work from.
  [[nodiscard]] bool has_last_run() const { return has_last_; }

  /// The last run's survivors, ascending by (a, b).
  [[nodiscard]] std::span<const CandidatePair> survivors() const { return survivors_; }

private:
  // What a run needs of a file's fragments once they are gone: which buckets they were in, and
  // where they stood in the last run's order.
  struct Left {
    std::uint64_t version = 0;
    std::optional<lang::LanguageId> language;
    // Per kept signature and band: the band's rows and the fragment's index in the last run.
    std::vector<std::pair<std::array<std::uint64_t, kLshRowsPerBand>, std::uint64_t>> bands;
    // Per fragment: its hash and index.
    std::vector<std::pair<FingerprintHash, std::uint64_t>> hashes;
    // Per fragment with a unique signature: its hash and range, and its index.
    std::vector<std::pair<std::tuple<FingerprintHash, std::uint64_t, std::uint64_t>, std::uint64_t>>
        uniques;
  };
  struct LastFile {
    std::uint32_t rank = 0;
    std::uint64_t version = 0;
    std::uint64_t offset = 0; // index of its first fragment in the last run
  };

  // One run worked out from the last, step by step.
  class Update;

  // Makes `order` over `files` the last run's layout, survivors aside.
  void record_files(std::span<const std::uint32_t> order, const FileTable& files,
                    const std::shared_ptr<const void>& config);

  bool has_last_ = false;
  // Held, so that another configuration made later at the same address is not taken for it.
  std::shared_ptr<const void> config_;
  std::vector<std::uint32_t> order_;
  std::vector<std::uint64_t> offsets_; // per rank, plus the total
  std::unordered_map<std::uint32_t, LastFile> last_files_;
  std::vector<CandidatePair> survivors_; // indices of the last run, sorted by (a, b)
  std::unordered_map<std::uint32_t, Left> left_;
  std::uint64_t left_fragments_ = 0; // noted so far; past a share of the run none are noted
  bool left_too_many_ = false;
};

} // namespace kovrix::core
