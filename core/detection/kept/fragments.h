// The fragments of a live analysis's runs, kept from one run to the next in the file table's
// place: every file's fingerprints are a stretch of them, so the table and the run share one
// copy. A run after a small change moves the stretches of the files it kept where they now go,
// in the pages already held, and copies in those of the files that changed: a fresh copy of
// every fragment would fault in a new page per 4 KiB of fragments the held pages already hold.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/detection/storage/file_table.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace kovrix::core {

/// Used by one thread at a time, with the file table to itself.
class KeptFragments {
public:
  /// The run's fragments: the fingerprints of the files `order` (each with content) one after
  /// another. From then on each of those files reads its fingerprints from them, until the next
  /// `gather` or until its content changes.
  [[nodiscard]] std::span<const Fingerprint> gather(std::span<const std::uint32_t> order,
                                                    const FileTable& files);

  /// Lets go of the kept fragments (files reading theirs from them keep them alive).
  void clear() { run_.reset(); }

  /// Whether the last `gather` moved the kept fragments in place rather than copying them all.
  [[nodiscard]] bool last_in_place() const { return last_in_place_; }

private:
  std::shared_ptr<std::vector<Fingerprint>> run_;
  bool last_in_place_ = false;
};

} // namespace kovrix::core
