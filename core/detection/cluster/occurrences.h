// The occurrences of a component: its members grouped per file into families of overlapping
// ranges, each family represented by one keeper and, with the trees at hand, grown to the region
// of whole siblings the family shows.
#pragma once

#include "core/detection/cluster/region.h"
#include "core/detection/fingerprint.h"
#include "core/detection/storage/file_table.h"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kovrix::core::cluster {

/// The bytes a fragment covers; none for an inverted range.
[[nodiscard]] inline std::uint64_t span_of(const Fingerprint& fp) {
  return fp.end_byte > fp.start_byte ? fp.end_byte - fp.start_byte : 0;
}

// One occurrence of a component while its occurrences are worked out.
struct Occurrence {
  std::uint64_t keeper = 0; // the fragment that represents it (its hash, its signals)
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint64_t node_count = 0;
  std::vector<FingerprintHash> hashes; // of every fragment it covers, sorted, unique
  std::optional<SiblingRun> run;       // where it sits in its file's tree, when known
  bool has_copy = false; // some fragment of its family has an exact copy in another file
};

// The component's occurrences, in file order and, within a file, in byte order. Each family of
// overlapping members gives one, represented by its keeper. With the trees at hand it covers the
// region the family shows: the union of the keeper and the family's other candidates that are
// runs of the same parent, and of the next family's region when that continues the same run
// (adjacent children, both with or both without exact copies). A region is a run of whole
// children, so it can be cut out and compared like any fragment. Without `files` an occurrence
// is its keeper's own range.
[[nodiscard]] std::vector<Occurrence>
component_occurrences(std::span<const Fingerprint> fingerprints,
                      std::span<const std::uint64_t> component, const FileTable* files);

} // namespace kovrix::core::cluster
