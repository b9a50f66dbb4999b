// Which known clusters a stretch of code belongs to: a byte range of a workspace file, looked up
// in the current snapshot, or unsaved text in a named language, fingerprinted like an analysed
// file and matched against the snapshot's cluster ids. Nothing of the live state changes.
#pragma once

#include "core/lang/language.h"
#include "core/live/error.h"
#include "core/live/session.h"
#include "core/report/records.h"

#include <cstdint>
#include <memory>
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

/// The largest snippet searched. A snippet is a selection, not a file; parsing costs far more
/// memory and time than the text it reads, so a larger one is refused before anything is done.
inline constexpr std::uint64_t kMaxSnippetBytes = std::uint64_t{1} << 20;

/// What a search takes from the session while its lock is held: the answer itself for a range
/// (a lookup in the snapshot), or for a snippet the language, the fragment size and a snapshot,
/// so that the parse and the fingerprints run after the lock is let go.
struct SnippetSearch {
  const lang::LanguageProfile* language = nullptr;
  std::uint32_t min_nodes = 0;
  std::shared_ptr<const report::Report> report;
};
using PreparedSearch = std::variant<FindSimilarResult, SnippetSearch>;

/// The part of `find_similar_in_text` that needs the session (the caller holds its lock): the
/// same errors, except a snippet's parse failure, which `complete_search` reports. A snippet
/// larger than `kMaxSnippetBytes`, or holding a line longer than an analysed file may hold, is
/// refused here with `UnparseableInput` over the whole snippet.
[[nodiscard]] LiveResult<PreparedSearch> prepare_search(const LiveSession& session,
                                                        const FindSimilarRequest& request);

/// The rest of the search, without the session: parses and fingerprints a snippet and matches
/// it against the snapshot taken by `prepare_search`.
[[nodiscard]] LiveResult<FindSimilarResult> complete_search(PreparedSearch prepared,
                                                            const FindSimilarRequest& request);

/// Answers `request` from the session's current snapshot; the caller holds the session's lock.
/// A range answers also before an analysis is open: its path must lie under the root once both
/// are resolved on disk (`PathOutsideWorkspace` otherwise; a path that does not exist is taken
/// as joined), and the clusters are looked up with the path as given. A snippet needs an open
/// analysis (`AnalysisNotReady`), a registered language name, exact case
/// (`UnsupportedLanguage`), and a parse (`UnparseableInput` over the whole snippet); it
/// matches the clusters whose id one of its fragments bears, in report order. Both halves above
/// in one go.
[[nodiscard]] LiveResult<FindSimilarResult> find_similar_in_text(const LiveSession& session,
                                                                 const FindSimilarRequest& request);

} // namespace kovrix::core::live
