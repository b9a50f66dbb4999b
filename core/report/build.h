// The report build: turns the ranked clusters of one analysis run into the canonical `Report`
// (locations, hidden flags, buckets, categories, hiding, weights, metrics and hints). It reads
// no files: every text, path and count comes in the run's hand-over.
#pragma once

#include "core/base/config.h"
#include "core/detection/cluster.h"
#include "core/detection/fingerprint.h"
#include "core/detection/storage/file_table.h"
#include "core/report/hide/snippets.h"
#include "core/report/judgements.h"
#include "core/report/location.h"
#include "core/report/records.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::report {

/// What an analysis run hands to the report build: everything the build reads of one run. The
/// build only reads it and reads no files. The per-file tables are borrowed from the caller (the
/// session), which must keep them alive and unchanged for the build's duration; a null table
/// reads as empty.
struct ReportInput {
  /// None when the embedding pass did not run or was abandoned.
  std::optional<EmbeddingProvenance> embedding_provenance;
  /// Ranked clusters after subsumption, with their content evidence, in engine order.
  std::vector<RankedCluster> clusters;
  /// The session's files: paths by id as discovered (the root joined with the relative path),
  /// languages, bytes, line counts and raw trees. A null table reads as empty.
  const FileTable* files = nullptr;
  std::filesystem::path root;
  /// The session's configuration; a null pointer reads as the default configuration.
  std::shared_ptr<const config::Config> config;
  std::span<const ImportRange> import_ranges;
  std::uint64_t files_analysed = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t cache_misses = 0;
  std::uint32_t min_nodes = 0;
  /// Where earlier builds' judgements are kept and this build's go; none keeps nothing.
  ReportJudgements* judgements = nullptr;

  [[nodiscard]] const FileTable& file_table() const;
  [[nodiscard]] std::span<const std::filesystem::path> file_paths() const {
    return file_table().paths();
  }
};

/// Builds the report of one run. Never fails; logs one DEBUG event per hidden cluster and one
/// INFO "bucket distribution" event. Parses the files its clusters touch through the table's raw
/// tree cache and lets go of each tree it parsed once no cluster still to be judged reads it;
/// trees the table held before the call stay.
[[nodiscard]] Report build_report(const ReportInput& input);

/// The clusters of `order` (indices into `files_of`, which lists each cluster's file ids) in the
/// order a build judges them: one that holds each file's raw tree over a short stretch, so that
/// few trees are held at once. Every cluster of `order` once; files whose trees the table holds
/// already cost nothing.
[[nodiscard]] std::vector<std::size_t>
short_lived_tree_order(std::span<const std::size_t> order,
                       const std::vector<std::vector<std::uint32_t>>& files_of,
                       const FileTable& files);

/// The one language of all members: none without members, when a member's file has no language
/// or two members differ.
[[nodiscard]] std::optional<std::string_view> cluster_language(std::span<const Fingerprint> members,
                                                               const FileTable& files);

/// "{n} copies of a {nodes}-node subtree at {examples}{more} [structural=…, token_jaccard=…,
/// embedding_cos=…]" with up to three "path:line:column" examples ("path:line unavailable"
/// without the file's text in `files`) and the shown signals at two decimals.
[[nodiscard]] std::string cluster_summary(std::uint64_t member_count,
                                          std::uint64_t canonical_node_count,
                                          std::span<const Fingerprint> members,
                                          std::span<const ReportOccurrence> occurrences,
                                          const FileTable& files, const ReportSignals& shown);

} // namespace kovrix::core::report
