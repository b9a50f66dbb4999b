/*
 * Computes the numbers that rank clusters and sum up duplication for a run. `weigh_cluster` sets a
 * cluster's weight from its visible copies, and `reweigh_clusters` does so for a whole list before
 * sorting it. `repo_metrics` works in stages: it adds up the analysed lines, collects the line
 * intervals of the copies that count, merges them per file into duplicated lines, and from those
 * derives the percentages, the per-file rows and the threshold state. Line totals saturate when
 * added, and counts are capped before they become floats.
 */
#include "core/report/weights.h"

#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/lang/language.h"
#include "core/report/bucket.h"
#include "core/report/hiding.h"
#include "core/report/location.h"
#include "core/report/threshold.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace kovrix::core::report {

namespace {

constexpr std::uint64_t kCountCap = 4294967295u; // counts enter floats capped at 2^32 - 1

// A count of 5000000000 enters as 4294967295.0. Capped values are exact in a double, and the
// product of two stays finite.
double capped(std::uint64_t count) {
  return static_cast<double>(std::min(count, kCountCap));
}

// The default is a function-local static, so the returned reference stays valid when the input has
// no configuration.
const config::Config& config_of(const ReportInput& input) {
  static const config::Config kDefault;
  return input.config ? *input.config : kDefault;
}

} // namespace

RankingSettings RankingSettings::from(const config::Config& config) {
  // The braces fill by position, so this order has to follow the fields of `RankingSettings`.
  return {config.data_clone_weight, config.structural_only_weight, config.data_clones,
          config.structural_only};
}

bool weight_order(const ReportCluster& a, const ReportCluster& b) {
  const bool a_nan = std::isnan(a.weight);
  const bool b_nan = std::isnan(b.weight);
  // When just one weight is NaN, the other cluster comes first. Without this step NaN would tie
  // with every number, which is not a valid ordering for the sort.
  if (a_nan != b_nan)
    return b_nan;
  if (!a_nan && a.weight != b.weight)
    return a.weight > b.weight;
  return a.id < b.id;
}

// With 3 visible copies, 40 nodes and a fused signal of 0.9, the base is 2 * 40 = 80 and the
// weight 72; a demoted structural-only cluster with factor 0.5 ends at 36. A data cluster takes
// its own factor on the 80 and leaves the fused signal out.
void weigh_cluster(ReportCluster& c, const RankingSettings& settings) {
  const auto visible = static_cast<std::uint64_t>(
      std::count_if(c.occurrences.begin(), c.occurrences.end(),
                    [](const ReportOccurrence& o) { return !o.hidden; }));
  double base = 0.0;
  // Fewer than two visible copies leave the base at 0, and the test also keeps `visible - 1` from
  // wrapping at zero. A node count of 0 is raised to 1 so that it does not wipe out the weight.
  if (visible >= 2)
    base = capped(visible - 1) * capped(std::max<std::uint64_t>(1, c.canonical_node_count));
  if (c.is_data()) {
    const double factor =
        settings.data_clones == config::RankingMode::Demote ? settings.data_clone_weight : 1.0;
    c.weight = base * factor;
    return;
  }
  c.weight = base * c.signals.fused;
  if (c.clone_bucket() == CloneBucket::StructuralOnly &&
      settings.structural_only == config::RankingMode::Demote)
    c.weight *= settings.structural_only_weight;
}

// All weights are set before the sort, since the order depends on them. Clusters equal in weight
// and id keep their relative order.
void reweigh_clusters(std::vector<ReportCluster>& clusters, const RankingSettings& settings) {
  for (ReportCluster& c : clusters)
    weigh_cluster(c, settings);
  std::stable_sort(clusters.begin(), clusters.end(), weight_order);
}

// 30 duplicated of 120 analysed lines give 25. No analysed lines give 0 instead of a division by
// zero, and the result is held at 100 when more lines are duplicated than analysed.
double duplication_percent(std::uint64_t duplicated, std::uint64_t analysed) {
  if (analysed == 0)
    return 0.0;
  return std::min(100.0, capped(duplicated) / capped(analysed) * 100.0);
}

namespace {

// Per file (by id), the inclusive line intervals of its counted copies, and how many kept
// clusters have at least two counted copies.
struct CountedCopyLines {
  // Indexed by file id and grown on demand, so a file without counted copies has an empty list or
  // lies past the end.
  std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> spans;
  std::uint64_t clusters = 0;
};

CountedCopyLines counted_copy_lines(std::span<const RankedCluster* const> kept,
                                    const ReportInput& input) {
  const config::Config& config = config_of(input);
  const FileTable& files = input.file_table();
  const auto paths = files.paths();
  CountedCopyLines counted_lines;
  auto& spans = counted_lines.spans;
  // Whether a file's copies count at all, worked out once per file: a file of a large tree holds
  // hundreds of copies.
  enum class FileCounts : std::uint8_t { NotAsked, Yes, No };
  std::vector<FileCounts> file_counts;
  // The answer is kept per file id. A file counts when its bytes are at hand and, if it has a
  // path, neither the hiding rules nor a generated header rule it out. Widening the id before
  // adding 1 keeps the largest id from wrapping to size 0.
  const auto counts = [&](std::uint32_t id) {
    if (id >= file_counts.size())
      file_counts.resize(std::size_t{id} + 1, FileCounts::NotAsked);
    if (file_counts[id] == FileCounts::NotAsked) {
      const bool has_path = id < paths.size();
      bool hidden = false;
      if (has_path) {
        const auto found = files.language(id);
        const std::string_view language = found ? lang::profile(*found).name : std::string_view();
        hidden = is_hidden_path(config, paths[id], language);
      }
      const auto source = files.bytes(id);
      hidden = hidden || !source || (has_path && has_generated_header(*source));
      file_counts[id] = hidden ? FileCounts::No : FileCounts::Yes;
    }
    return file_counts[id] == FileCounts::Yes;
  };
  for (const RankedCluster* cluster : kept) {
    std::uint64_t counted = 0;
    for (const Fingerprint& m : cluster->members) {
      if (!counts(m.file_id))
        continue;
      const auto source = files.bytes(m.file_id);
      const LineIndex& index = *files.line_index(m.file_id);
      const std::uint64_t length = source->size();
      // Clamps the range to the text and turns the exclusive end into the last byte. In a text of
      // 100 bytes, 90..120 gives start 90 and last byte 99; an empty range 50..50 gives 50 for
      // both, so it still covers one line.
      const std::uint64_t end = std::min(std::uint64_t{m.end_byte}, length);
      const std::uint64_t start = std::min(std::uint64_t{m.start_byte}, end);
      const std::uint64_t last_byte = std::min(std::max(end == 0 ? 0 : end - 1, start), length);
      if (m.file_id >= spans.size())
        spans.resize(std::size_t{m.file_id} + 1);
      spans[m.file_id].emplace_back(index.line_of(start), index.line_of(last_byte));
      ++counted;
    }
    // Two copies within one file are enough. A cluster with a single counted copy is left out of
    // this total, though its lines are already in `spans`.
    if (counted >= 2)
      counted_lines.clusters = text::sat_add<std::uint64_t>(counted_lines.clusters, 1);
  }
  return counted_lines;
}

// The duplicated lines of each file that has copies: its intervals merged, so a line two copies
// share counts once. Adds them to the totals in `metrics`.
std::map<std::uint32_t, std::uint64_t>
duplicated_lines_by_file(std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>& spans,
                         RepoMetrics& metrics) {
  std::map<std::uint32_t, std::uint64_t> duplicated;
  for (std::uint32_t file_id = 0; file_id < spans.size(); ++file_id) {
    auto& intervals = spans[file_id];
    if (intervals.empty())
      continue;
    std::sort(intervals.begin(), intervals.end());
    std::uint64_t lines = 0;
    std::uint64_t covered_to = 0; // last line already counted
    for (const auto& [first, last] : intervals) {
      const std::uint64_t from = std::max(first, covered_to + 1);
      if (last >= from)
        lines = text::sat_add(lines, last - from + 1);
      covered_to = std::max(covered_to, last);
    }
    duplicated[file_id] = lines;
    metrics.duplicated_loc = text::sat_add(metrics.duplicated_loc, lines);
    if (lines > 0)
      ++metrics.duplicated_files;
  }
  return duplicated;
}

// One row per analysed or duplicated file, most duplicated first, then by path.
std::vector<FileMetric>
per_file_duplication(std::span<const std::uint32_t> counted_ids,
                     const std::map<std::uint32_t, std::uint64_t>& duplicated,
                     const ReportInput& input) {
  const FileTable& files = input.file_table();
  const auto paths = files.paths();
  // The set merges both sources, so a file that is analysed and duplicated gets one row.
  std::set<std::uint32_t> ids(counted_ids.begin(), counted_ids.end());
  for (const auto& entry : duplicated)
    ids.insert(entry.first);
  std::vector<std::pair<paths::PathKey, FileMetric>> rows;
  for (std::uint32_t id : ids) {
    if (id >= paths.size())
      continue;
    FileMetric row;
    row.path = root_relative(paths[id], input.root);
    if (const auto lc = files.line_count(id))
      row.analysed_loc = *lc;
    if (const auto dup = duplicated.find(id); dup != duplicated.end())
      row.duplicated_loc = dup->second;
    row.duplication_percent = duplication_percent(row.duplicated_loc, row.analysed_loc);
    // The key is built from `row.path` before the row is moved, since `std::move` is only a cast
    // and the pair is constructed after both arguments exist.
    rows.emplace_back(paths::PathKey(row.path), std::move(row));
  }
  // `duplication_percent` returns no NaN, so comparing percentages directly is a valid order.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second.duplication_percent != b.second.duplication_percent)
      return a.second.duplication_percent > b.second.duplication_percent;
    return a.first < b.first;
  });
  std::vector<FileMetric> per_file;
  for (auto& row : rows)
    per_file.push_back(std::move(row.second));
  return per_file;
}

} // namespace

RepoMetrics repo_metrics(std::span<const RankedCluster* const> kept, const ReportInput& input) {
  const config::Config& config = config_of(input);
  RepoMetrics metrics;
  const FileTable& files = input.file_table();
  const std::vector<std::uint32_t> counted_ids = files.content_ids();
  for (const std::uint32_t id : counted_ids)
    metrics.analysed_loc = text::sat_add(metrics.analysed_loc, *files.line_count(id));

  CountedCopyLines counted = counted_copy_lines(kept, input);
  metrics.clusters_total = counted.clusters;
  // Sorts the spans in place and fills `duplicated_loc` and `duplicated_files` in `metrics`, so it
  // has to run before the percentage below is taken.
  const auto duplicated = duplicated_lines_by_file(counted.spans, metrics);
  metrics.duplication_percent = duplication_percent(metrics.duplicated_loc, metrics.analysed_loc);
  metrics.per_file = per_file_duplication(counted_ids, duplicated, input);

  // No command-line choice is passed here, so the source comes out as `Config` or `None`.
  metrics.threshold = decide_threshold(std::nullopt, /*cleared=*/false,
                                       config.max_duplication_percent, metrics.duplication_percent);
  return metrics;
}

} // namespace kovrix::core::report
