/*
 * Finds the clusters a file range or a pasted snippet belongs to, in two steps. `prepare_search`
 * does everything that reads the session: it answers a range completely, but only checks a snippet
 * and collects what its search needs. `complete_search` then passes the finished answer on or
 * parses and matches the snippet. Both steps must get the same request, since the second reads the
 * snippet from it again. Either route applies the result limit in `finish`.
 */
#include "core/live/query/find_similar.h"

#include "core/base/paths.h"
#include "core/detection/cluster.h"
#include "core/detection/fingerprint.h"
#include "core/lang/language.h"
#include "core/lang/source_file.h"
#include "core/live/cluster_lookup.h"

#include <set>
#include <string_view>
#include <utility>

namespace kovrix::core::live {

namespace {

// The path as the operating system resolves it, or unchanged when it cannot (a file that does
// not exist yet).
std::filesystem::path resolved_or_given(const std::filesystem::path& path) {
  auto canonical = paths::canonicalize(path);
  return canonical ? std::move(*canonical) : path;
}

// Cuts before it sums, so the total covers just the clusters returned. With occurrence counts 4, 3
// and 2 and a limit of 2, the first two clusters stay and the total is 7.
FindSimilarResult finish(std::vector<report::ReportCluster> clusters,
                         std::optional<std::uint64_t> max_results) {
  // The comparison runs in 64 bits before the cast, so a huge limit is never narrowed, and
  // `resize` can only shrink the list. A limit of 0 leaves no clusters and a total of 0.
  if (max_results && *max_results <= clusters.size())
    clusters.resize(static_cast<std::size_t>(*max_results));
  FindSimilarResult result{
      .clusters = std::move(clusters), .total_occurrences = 0, .below_min_nodes = false};
  for (const auto& cluster : result.clusters)
    result.total_occurrences += occurrence_count(cluster);
  return result;
}

// File and root are both resolved before they are compared, so a root reached through a symbolic
// link still matches its files. The error carries the resolved paths, not the ones the caller
// gave.
LiveResult<FindSimilarResult> open_range(const LiveSession& session, const OpenRangeInput& input,
                                         std::optional<std::uint64_t> max_results) {
  const std::filesystem::path given(input.path);
  const auto joined = resolve_occurrence_path(session.workspace_root(), given);
  const auto path = resolved_or_given(joined);
  const auto root = resolved_or_given(session.workspace_root());
  if (!paths::PathKey(path).starts_with(paths::PathKey(root)))
    return std::unexpected(LiveError(LiveError::PathOutsideWorkspace{path, root}));
  return finish(clusters_at_range(*session.report(), input.path, input.start_byte, input.end_byte),
                max_results);
}

// Runs the cheap checks in a fixed order: open analysis, language, size, line length. The first
// that fails decides the error, so an unknown language is reported even for an oversized snippet.
LiveResult<SnippetSearch> prepare_snippet(const LiveSession& session, const SnippetInput& input) {
  if (session.pipeline() == nullptr)
    return std::unexpected(LiveError(LiveError::AnalysisNotReady{}));
  // An open analysis always covers every registered language.
  const lang::LanguageProfile* language = nullptr;
  // The loop goes on after a match because the names are collected in the same pass, and the error
  // has to list the whole registry.
  std::vector<std::string> registered;
  for (const lang::LanguageProfile* profile : lang::language_registry()) {
    registered.emplace_back(profile->name);
    if (language == nullptr && profile->name == input.language)
      language = profile;
  }
  if (language == nullptr)
    return std::unexpected(
        LiveError(LiveError::UnsupportedLanguage{input.language, std::move(registered)}));
  // The limits of an analysed file, with a far smaller size: one huge paste must not hold the
  // memory (and, before, the session) of a whole analysis.
  std::string refusal;
  // A snippet of exactly 1048576 bytes passes; one byte more is refused, and is not scanned for
  // long lines.
  if (input.snippet.size() > kMaxSnippetBytes)
    refusal = "larger than " + std::to_string(kMaxSnippetBytes) + " bytes";
  else
    refusal = lang::long_line_reason(input.snippet);
  if (!refusal.empty())
    return std::unexpected(LiveError(LiveError::UnparseableInput{
        0, input.snippet.size(), "snippet not searched: " + std::move(refusal)}));
  // The shared pointer keeps this report alive for the second step, even if the session installs a
  // newer one in between.
  return SnippetSearch{
      .language = language, .min_nodes = session.min_nodes(), .report = session.report()};
}

// Uses only what `prepare_snippet` collected, so the fragment size and the cluster ids come from
// the same moment of the session.
LiveResult<FindSimilarResult> search_snippet(const SnippetSearch& search, const SnippetInput& input,
                                             std::optional<std::uint64_t> max_results) {
  auto tree = search.language->parse_for_analysis(input.snippet, /*file_id=*/0);
  if (!tree)
    return std::unexpected(
        LiveError(LiveError::UnparseableInput{0, input.snippet.size(), tree.error().message()}));

  // No language name: the import exclusion needs one, the literal-table exclusion does not.
  const auto fingerprints = fingerprint_tree(tree->root(), search.min_nodes, std::nullopt);
  // An empty list is a successful answer with the flag set. It differs from a snippet that had
  // fragments but matched nothing, which returns no clusters with the flag off.
  if (fingerprints.empty())
    return FindSimilarResult{.clusters = {}, .total_occurrences = 0, .below_min_nodes = true};
  // Hashes are turned into the short hex form because the report's cluster ids are compared as
  // text. Fragments with equal ids collapse into one entry.
  std::set<std::string, std::less<>> ids;
  for (const auto& fingerprint : fingerprints)
    ids.insert(short_hex_id(fingerprint.hash));
  std::vector<report::ReportCluster> matched;
  // Walking the report rather than the ids keeps the report's order and adds a cluster once,
  // however many fragments bear its id.
  for (const auto& cluster : search.report->clusters)
    if (ids.contains(cluster.id))
      matched.push_back(cluster);
  return finish(std::move(matched), max_results);
}

} // namespace

LiveResult<PreparedSearch> prepare_search(const LiveSession& session,
                                          const FindSimilarRequest& request) {
  if (const auto* range = std::get_if<OpenRangeInput>(&request.input)) {
    auto found = open_range(session, *range, request.max_results);
    if (!found)
      return std::unexpected(std::move(found.error()));
    return PreparedSearch(std::move(*found));
  }
  auto search = prepare_snippet(session, std::get<SnippetInput>(request.input));
  if (!search)
    return std::unexpected(std::move(search.error()));
  return PreparedSearch(std::move(*search));
}

// A prepared snippet paired with a range request would make `std::get` throw
// `std::bad_variant_access`.
LiveResult<FindSimilarResult> complete_search(PreparedSearch prepared,
                                              const FindSimilarRequest& request) {
  if (auto* done = std::get_if<FindSimilarResult>(&prepared))
    return std::move(*done);
  return search_snippet(std::get<SnippetSearch>(prepared), std::get<SnippetInput>(request.input),
                        request.max_results);
}

// Runs both steps under the caller's lock, so a snippet's parse holds it too; callers that want it
// released in between call the two steps themselves.
LiveResult<FindSimilarResult> find_similar_in_text(const LiveSession& session,
                                                   const FindSimilarRequest& request) {
  auto prepared = prepare_search(session, request);
  if (!prepared)
    return std::unexpected(std::move(prepared.error()));
  return complete_search(std::move(*prepared), request);
}

} // namespace kovrix::core::live
