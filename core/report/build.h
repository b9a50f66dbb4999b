// The report build: turns the ranked clusters of one analysis run into the canonical `Report`
// (locations, hidden flags, buckets, categories, hiding, weights, metrics and hints). It reads
// no files: every text, path and count comes in the run's hand-over.
#pragma once

#include "core/pipeline/session/render.h"
#include "core/report/location.h"
#include "core/report/records.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kovrix::core::report {

/// Builds the report of one run. Never fails; logs one DEBUG event per hidden cluster and one
/// INFO "bucket distribution" event, and parses files into a tree cache private to this call.
[[nodiscard]] Report build_report(const pipeline::ReportInput& input);

/// The one language of all members: none without members, with an empty table, when a member's
/// file has no language or two members differ.
[[nodiscard]] std::optional<std::string_view>
cluster_language(std::span<const Fingerprint> members, const lang::FileLanguages& languages);

/// "{n} copies of a {nodes}-node subtree at {examples}{more} [structural=…, token_jaccard=…,
/// embedding_cos=…]" with up to three "path:line:column" examples ("path:line unavailable"
/// without the file's text, looked up in `lines`) and the shown signals at two decimals.
[[nodiscard]] std::string cluster_summary(std::uint64_t member_count,
                                          std::uint64_t canonical_node_count,
                                          std::span<const Fingerprint> members,
                                          std::span<const ReportOccurrence> occurrences,
                                          LineIndexes& lines, const ReportSignals& shown);

} // namespace kovrix::core::report
