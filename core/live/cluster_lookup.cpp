/*
 * Answers which clusters of a report touch a file or a byte range, and which cluster an id text
 * names. Paths are compared by whole components in RequestedPath; the two functions that scan a
 * full report wrap it in ScannedPath, which remembers the answer for each spelling. The file query
 * sorts its clusters by first position, while the range query keeps report order and drops a
 * cluster whose place is already claimed. Nothing is kept between calls.
 */
#include "core/live/cluster_lookup.h"

#include "core/base/log.h"
#include "core/base/paths.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kClusterLookupLogTarget = "kovrix_core::live::cluster_lookup";

// The requested path, split once for a scan over every occurrence of a snapshot.
class RequestedPath {
public:
  explicit RequestedPath(std::string_view path) : key_(path) {}

  [[nodiscard]] bool matches(const std::filesystem::path& occurrence) const {
    const paths::PathKey other(occurrence);
    // Tested both ways because either side may be the longer one: a full path can be asked for
    // where the report holds a relative one, or the reverse.
    return other.ends_with(key_) || key_.ends_with(other);
  }

private:
  paths::PathKey key_;
};

// `RequestedPath` for a scan over a whole snapshot: a snapshot names each file in many
// occurrences, so each spelling is split and compared once. The remembered spellings are views
// into the snapshot, which must outlive the scan.
class ScannedPath {
public:
  explicit ScannedPath(std::string_view path) : requested_(path), spelling_(path) {}

  [[nodiscard]] bool matches(const std::filesystem::path& occurrence) const {
    // native() refers to the string inside the occurrence's path, so the view can serve as a map
    // key; a view of a temporary string would dangle after this call.
    const std::string_view spelling = occurrence.native();
    // One spelling is one path, and a path ends with itself.
    if (spelling == spelling_)
      return true;
    if (const auto known = answers_.find(spelling); known != answers_.end())
      return known->second;
    const bool answer = requested_.matches(occurrence);
    answers_.emplace(spelling, answer);
    return answer;
  }

private:
  RequestedPath requested_;
  std::string spelling_;
  // Filled from the const matches(), so one ScannedPath must not be shared between threads.
  mutable std::unordered_map<std::string_view, bool> answers_;
};

std::uint64_t length(const report::ReportOccurrence& occurrence) {
  // An inverted occurrence counts as 0 long; the plain unsigned subtraction would wrap to a huge
  // length and win every comparison.
  return occurrence.end_byte > occurrence.start_byte ? occurrence.end_byte - occurrence.start_byte
                                                     : 0;
}

bool overlaps(std::uint64_t a_start, std::uint64_t a_end, std::uint64_t b_start,
              std::uint64_t b_end) {
  // Ends are exclusive: [0,10) and [10,20) do not overlap, since 10 < 10 fails. An empty range
  // strictly inside another does: [5,5) against [0,10) passes both tests.
  return a_start < b_end && b_start < a_end;
}

// The smallest start byte among the occurrences in the path; none when no occurrence is there.
template <typename Path>
std::optional<std::uint64_t> first_start(const Path& path,
                                         std::span<const report::ReportOccurrence> occurrences) {
  // Stays empty until a path matches; the first match is then compared with itself, so no sentinel
  // can be mistaken for a real start.
  std::optional<std::uint64_t> first;
  for (const auto& occurrence : occurrences)
    if (path.matches(occurrence.path))
      first = std::min(first.value_or(occurrence.start_byte), occurrence.start_byte);
  return first;
}

} // namespace

bool path_matches(std::string_view requested, std::string_view occurrence) {
  return RequestedPath(requested).matches(std::filesystem::path(occurrence));
}

std::uint64_t occurrence_count(const report::ReportCluster& cluster) {
  // With a total of 0, a size of 3 and 5 listed occurrences the result is 5; with a total of 40
  // and 10 listed it is 40.
  const std::uint64_t stated =
      cluster.occurrences_total != 0 ? cluster.occurrences_total : cluster.size;
  return std::max<std::uint64_t>(stated, cluster.occurrences.size());
}

std::uint64_t first_start_in_file(std::string_view path,
                                  std::span<const report::ReportOccurrence> occurrences) {
  return first_start(RequestedPath(path), occurrences)
      .value_or(std::numeric_limits<std::uint64_t>::max());
}

FileClusters clusters_for_file(const report::Report& report, std::string_view path) {
  const ScannedPath requested(path);
  // Holds pointers into the report so that sorting moves small pairs; each selected cluster is
  // copied once, when the order is final.
  std::vector<std::pair<std::uint64_t, const report::ReportCluster*>> selected;
  for (const auto& cluster : report.clusters)
    if (const auto first = first_start(requested, cluster.occurrences))
      selected.emplace_back(*first, &cluster);
  std::ranges::stable_sort(selected, {}, [](const auto& entry) { return entry.first; });
  FileClusters out{.path = std::string(path), .clusters = {}, .total_occurrences = 0};
  out.clusters.reserve(selected.size());
  for (const auto& [key, cluster] : selected) {
    out.clusters.push_back(*cluster);
    out.total_occurrences += occurrence_count(*cluster);
  }
  return out;
}

std::vector<report::ReportCluster> clusters_at_range(const report::Report& report,
                                                     std::string_view path,
                                                     std::uint64_t start_byte,
                                                     std::uint64_t end_byte) {
  const ScannedPath requested(path);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> claimed;
  std::vector<report::ReportCluster> out;
  for (const auto& cluster : report.clusters) {
    const report::ReportOccurrence* representative = nullptr;
    for (const auto& occurrence : cluster.occurrences) {
      // The integer test comes first, so paths are compared only for occurrences that lie in the
      // range.
      if (!overlaps(occurrence.start_byte, occurrence.end_byte, start_byte, end_byte) ||
          !requested.matches(occurrence.path))
        continue;
      // `>=`: on equal lengths the later occurrence of the list represents the cluster.
      if (representative == nullptr || length(occurrence) >= length(*representative))
        representative = &occurrence;
    }
    if (representative == nullptr)
      continue;
    // Only representatives claim space. After [0,100) is taken, a representative at [50,80) is
    // dropped and one at [100,150) is kept.
    const bool taken = std::ranges::any_of(claimed, [&](const auto& range) {
      return overlaps(range.first, range.second, representative->start_byte,
                      representative->end_byte);
    });
    if (taken)
      continue;
    claimed.emplace_back(representative->start_byte, representative->end_byte);
    out.push_back(cluster);
  }
  return out;
}

LiveResult<const report::ReportCluster*>
cluster_by_id_prefix(std::span<const report::ReportCluster> clusters, std::string_view id) {
  const auto unknown = [&] {
    return std::unexpected(LiveError(LiveError::UnknownCluster{std::string(id)}));
  };
  // The whole list is searched for an exact id before any prefix is tried, so an id that is also
  // the start of a longer one still names its own cluster.
  for (const auto& cluster : clusters)
    if (cluster.id == id)
      return &cluster;
  if (id.size() < kMinClusterIdPrefix)
    return unknown();
  const auto starts = [&](const report::ReportCluster& c) { return c.id.starts_with(id); };
  const auto first = std::ranges::find_if(clusters, starts);
  if (first == clusters.end())
    return unknown();
  // One further match is enough to refuse, because picking the first would make the answer depend
  // on report order.
  if (std::any_of(std::next(first), clusters.end(), starts)) {
    log::warn(kClusterLookupLogTarget, "cluster_by_id_prefix_ambiguous_returning_unknown",
              {{"prefix", std::string(id)}});
    return unknown();
  }
  return &*first;
}

} // namespace kovrix::core::live
