// Which clusters of one report snapshot touch a file, a byte range of a file, or answer to an
// id the user typed. Pure functions over an immutable report: they take no lock and every
// cluster they return is a copy, so a caller may keep it after the snapshot is replaced.
#pragma once

#include "core/live/error.h"
#include "core/report/records.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::live {

/// The clusters that touch one file, ordered by where they first appear in it.
struct FileClusters {
  std::string path; // as requested, unchanged
  std::vector<report::ReportCluster> clusters;
  std::uint64_t total_occurrences = 0;

  friend bool operator==(const FileClusters&, const FileClusters&) = default;
};

/// True when the components of one path are a trailing run of the other's (equal included).
/// ".." is an ordinary name and case matters, so `src/a.rs` matches `a.rs`, `./src/a.rs` and
/// `/ws/src/a.rs` but not `xa.rs`; the empty path matches everything.
[[nodiscard]] bool path_matches(std::string_view requested, std::string_view occurrence);

/// How many copies a cluster stands for: the larger of the listed occurrences and
/// `occurrences_total` (or `size` when that is 0). The list may be truncated.
[[nodiscard]] std::uint64_t occurrence_count(const report::ReportCluster& cluster);

/// The smallest start byte among the occurrences in `path`; the u64 maximum when none is.
[[nodiscard]] std::uint64_t
first_start_in_file(std::string_view path, std::span<const report::ReportOccurrence> occurrences);

/// Copies of the clusters with an occurrence in `path` (hidden ones count), stably ordered by
/// `first_start_in_file`, with the sum of their occurrence counts.
[[nodiscard]] FileClusters clusters_for_file(const report::Report& report, std::string_view path);

/// Copies of the clusters with an occurrence in `path` overlapping [start, end), in report
/// order. Each is represented by its longest such occurrence (the later one on a tie); a
/// cluster whose representative overlaps one already taken is left out, so the earlier cluster
/// of the report wins. The range is used as given, even inverted.
[[nodiscard]] std::vector<report::ReportCluster> clusters_at_range(const report::Report& report,
                                                                   std::string_view path,
                                                                   std::uint64_t start_byte,
                                                                   std::uint64_t end_byte);

/// The cluster a user's id names: an exact id first; else, for a text of at least 7 bytes, the
/// one cluster whose id starts with it. Fails with `UnknownCluster` carrying `id` as given when
/// nothing matches, when the text is shorter and not exact, or when the prefix is ambiguous
/// (also logged at WARN). The result borrows `clusters`.
[[nodiscard]] LiveResult<const report::ReportCluster*>
cluster_by_id_prefix(std::span<const report::ReportCluster> clusters, std::string_view id);

/// The shortest prefix that `cluster_by_id_prefix` accepts without an exact match.
inline constexpr std::size_t kMinClusterIdPrefix = 7;

} // namespace kovrix::core::live
