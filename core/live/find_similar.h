// Which known clusters a stretch of code belongs to: a byte range of a workspace file, looked up
// in the current snapshot, or unsaved text in a named language, fingerprinted like an analysed
// file and matched against the snapshot's cluster ids. Nothing of the live state changes.
#pragma once

#include "core/live/error.h"
#include "core/live/session.h"
#include "core/report/records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovrix::core::live {

/// A byte range [start_byte, end_byte) of a file, the path relative to the root or absolute.
struct OpenRangeInput {
  std::string path;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
};

/// Source text that need not exist on disk, in a language named as the registry names it.
struct SnippetInput {
  std::string snippet;
  std::string language;
};

struct FindSimilarRequest {
  std::variant<OpenRangeInput, SnippetInput> input;
  /// At most this many clusters; all when absent.
  std::optional<std::uint64_t> max_results;
};

struct FindSimilarResult {
  std::vector<report::ReportCluster> clusters;
  /// The occurrence counts of the returned clusters, summed after the cut to `max_results`.
  std::uint64_t total_occurrences = 0;
  /// The snippet yielded no fragment large enough to compare.
  bool below_min_nodes = false;

  friend bool operator==(const FindSimilarResult&, const FindSimilarResult&) = default;
};

/// Answers `request` from the session's current snapshot; the caller holds the session's lock.
/// A range answers also before an analysis is open: its path must lie under the root once both
/// are resolved on disk (`PathOutsideWorkspace` otherwise; a path that does not exist is taken
/// as joined), and the clusters are looked up with the path as given. A snippet needs an open
/// analysis (`AnalysisNotReady`), a registered language name, exact case
/// (`UnsupportedLanguage`), and a parse (`UnparseableInput` over the whole snippet); it
/// matches the clusters whose id one of its fragments bears, in report order.
[[nodiscard]] LiveResult<FindSimilarResult> find_similar_in_text(const LiveSession& session,
                                                                 const FindSimilarRequest& request);

} // namespace kovrix::core::live
