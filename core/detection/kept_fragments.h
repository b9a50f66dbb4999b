// The fragments of a live analysis's run, kept from one run to the next: a run after a small
// change rewrites the changed files' stretches and moves the rest within the same buffer, rather
// than copying every file's fingerprints into fresh memory again.
#pragma once

#include "core/detection/file_table.h"
#include "core/detection/fingerprint.h"

#include <cstdint>
#include <span>
#include <vector>

namespace kovrix::core {

/// Used by one thread at a time.
class KeptFragments {
public:
  /// Makes `fragments()` the fingerprints of every file of `order` with content, files in that
  /// order, each file's in full: those of files at the version the last call saw are moved where
  /// they now go, the others copied from the table. Answers the number of fragments copied.
  std::uint64_t update(std::span<const std::uint32_t> order, const FileTable& files);

  /// The fragments of the last `update`.
  [[nodiscard]] const std::vector<Fingerprint>& fragments() const { return fragments_; }

  /// Forgets the fragments and frees their memory.
  void clear();

private:
  struct Stretch {
    std::uint32_t id = 0;
    std::uint64_t version = 0;
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
  };

  std::vector<Fingerprint> fragments_;
  std::vector<Stretch> stretches_; // per file of the last update, in its order
};

} // namespace kovrix::core
