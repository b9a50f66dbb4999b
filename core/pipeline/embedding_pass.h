// The semantic step of an analysis run: every fragment's source text is embedded once per
// distinct text (through the on-disk embedding cache, then the provider in batches), and
// fragments whose vectors are near neighbours become semantic candidate pairs. It runs on the
// caller's thread; only the neighbour index uses other threads.
#pragma once

#include "core/base/error.h"
#include "core/detection/fingerprint.h"
#include "core/embedding/ann.h"
#include "core/embedding/cache.h"
#include "core/embedding/provider.h"
#include "core/report/records.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrix::core::pipeline {

/// Time a pass may spend in failed provider calls before it stops calling the provider: the
/// snippets still waiting are then rejected with the last provider error. Without it a provider
/// that hangs would cost two 60-second time-outs for every call of every halving.
inline constexpr std::chrono::seconds kDefaultProviderFailureBudget{180};

/// The embedding part of a run's options, handed in by the caller of the analysis run.
struct RunOptions {
  /// Sleep after each provider batch except the last; none or zero means no sleep.
  std::optional<std::chrono::milliseconds> pause;
  /// Borrowed for the run; none means no pass.
  const embedding::EmbeddingProvider* provider = nullptr;
  /// Told after each provider batch how many fragments are settled; called on the run's thread.
  std::function<void(std::uint64_t)> progress;
  embedding::EmbeddingPolicy embedding_policy = embedding::EmbeddingPolicy::Off;
  /// See `kDefaultProviderFailureBudget`.
  std::chrono::milliseconds provider_failure_budget = kDefaultProviderFailureBudget;
  /// Keep what the report build worked out for each cluster from one analysis of the session to
  /// the next (a live session analyses again and again; a single run would only pay for it).
  bool keep_report_judgements = false;
  /// Keep the files' signatures once the run has ranked its clusters, so that the next analysis
  /// of the session signs only the files that changed (a live session analyses again and again;
  /// a single run would only carry them through its report build).
  bool keep_signatures = false;
  /// Keep the run's surviving pairs, so that the next analysis of the session judges only the
  /// pairs a change can touch (needs `keep_signatures`; a single run has no next analysis).
  bool keep_pairs = false;
  /// The session is analysed this once (a command-line run with nothing to replay): the run lets
  /// go of each file's fingerprints and normalised tree as soon as it has read them for the last
  /// time, so that they do not add to the peaks of the steps after.
  bool single_analysis = false;
};

/// The source bytes of a file by id; none when the run has no bytes for it.
using SourceLookup = std::function<std::optional<std::string_view>(std::uint32_t file_id)>;

/// One distinct snippet text and the fragments that share it (ascending).
struct SnippetGroup {
  std::vector<std::uint64_t> fragment_indices;
  std::string snippet;
  std::string content_hash;
};

/// Which fragments received a vector, in the order they were settled.
struct EmbeddingOutcome {
  std::vector<std::pair<embedding::Vector, std::uint64_t>> embedded;
  std::uint64_t indexed = 0;
  std::uint64_t failed = 0;
};

struct EmbeddingPassOutput {
  /// Fragment indices, not necessarily ascending within a pair.
  std::vector<embedding::EmbeddingNeighbourPair> pairs;
  /// The vector of every embedded fragment, as the provider or the cache gave it.
  std::map<std::uint64_t, embedding::Vector> vectors;
  /// None whenever the pass did not run to its end.
  std::optional<report::EmbeddingProvenance> provenance;
};

/// Runs the pass over the run's fragments (a fragment's position is its index). Under policy
/// `off` or without a provider it does nothing. An unusable provider or cache fails the run
/// with `CoreError` `Embedding` under `required` and costs only the pass under `auto`.
[[nodiscard]] CoreResult<EmbeddingPassOutput>
run_embedding_pass(std::span<const Fingerprint> fragments, const SourceLookup& sources,
                   const std::filesystem::path& root, const RunOptions& options);

/// The same with the sources held in a map by file id.
[[nodiscard]] CoreResult<EmbeddingPassOutput>
run_embedding_pass(std::span<const Fingerprint> fragments,
                   const std::map<std::uint32_t, std::string>& sources,
                   const std::filesystem::path& root, const RunOptions& options);

/// The fragment's text: its byte range clamped to the file, decoded lossily.
[[nodiscard]] std::string fragment_snippet(std::optional<std::string_view> source,
                                           std::uint64_t start_byte, std::uint64_t end_byte);

/// Distinct snippets in order of their first fragment.
[[nodiscard]] std::vector<SnippetGroup> group_snippets(std::span<const Fingerprint> fragments,
                                                       const SourceLookup& sources);

/// Adds one (copy of the vector, index) entry per index and counts them as indexed.
void assign_shared_embedding(EmbeddingOutcome& outcome, std::span<const std::uint64_t> indices,
                             const embedding::Vector& vector);

/// Counts the group's fragments as failed and logs the rejection with `reason`.
void log_rejected_subtree(EmbeddingOutcome& outcome, const SnippetGroup& group,
                          std::string_view reason);

/// Remaining time the pass may spend in failed provider calls.
struct ProviderFailureBudget {
  std::chrono::steady_clock::duration left;
  /// The last provider error, given as the reason once the budget is spent.
  std::string last_error;
};

/// Embeds one batch; on a provider error the batch is split in halves down to single snippets,
/// while the failure budget lasts. Afterwards every group has a vector for all its fragments
/// (also written to the cache) or is rejected.
void embed_with_halving(const embedding::EmbeddingProvider& provider,
                        const embedding::EmbeddingCache& cache, EmbeddingOutcome& outcome,
                        std::span<const SnippetGroup* const> groups, std::size_t dimensions,
                        ProviderFailureBudget& budget);

} // namespace kovrix::core::pipeline
