// The per-copy values clusters are judged by in the languages whose hide rules read one copy at a
// time: which clusters are judged by them, working them out file by file (each file's tree
// parsed once and let go as soon as its copies are measured), and keeping them from one build to
// the next by file version and byte range.
#pragma once

#include "core/detection/cluster.h"
#include "core/detection/fingerprint.h"
#include "core/detection/storage/file_table.h"
#include "core/report/build.h"
#include "core/report/hide/occurrence_facts.h"
#include "core/report/hide/snippets.h"
#include "core/report/judge/file_facts.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovrix::core::report {

// One copy of a cluster at one version of its file: what its kept per-copy values are found by.
struct ReportCopyKey {
  std::uint32_t file_id = 0;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint64_t version = 0;
  friend bool operator==(const ReportCopyKey&, const ReportCopyKey&) = default;
};

struct ReportCopyKeyHash {
  std::size_t operator()(const ReportCopyKey& key) const noexcept {
    std::uint64_t h = key.version * 0x9E3779B97F4A7C15ULL;
    h ^= (std::uint64_t{key.file_id} << 32 | key.start_byte) + 0x632BE59BD9B4E019ULL + (h << 6) +
         (h >> 2);
    h ^= std::uint64_t{key.end_byte} + 0x85EBCA77C2B2AE63ULL + (h << 6) + (h >> 2);
    return static_cast<std::size_t>(h);
  }
};

using ReportCopyFacts =
    std::unordered_map<ReportCopyKey, cluster_filters::OccurrenceFacts, ReportCopyKeyHash>;

[[nodiscard]] inline ReportCopyKey report_copy_key(const Fingerprint& member,
                                                   const FileTable& files) {
  return {member.file_id, member.start_byte, member.end_byte, files.version(member.file_id)};
}

// Which clusters a build judges by their copies' per-copy values rather than by views over raw
// trees, the values kept from the last build, and those this build works out, by cluster index.
// Only the thread judging a cluster writes its entry; the kept values are only read meanwhile.
struct ReportCopyFactsPlan {
  const ReportCopyFacts* kept = nullptr;
  std::vector<std::uint8_t> by_facts;
  std::vector<std::vector<std::uint32_t>> parse_of; // the files parsed for each cluster
  std::vector<std::vector<std::pair<ReportCopyKey, cluster_filters::OccurrenceFacts>>> worked_out;
};

// Decides which of the clusters still to judge (`order`) are judged by their copies' per-copy
// values, and which files each cluster has parsed for it (`plan.parse_of`, by cluster index):
// for those, only the files of copies without kept values; for the others, all their files.
// Every cluster of a language whose hide rules all read one copy at a time is: its copies'
// values are worked out file by file, each tree going as soon as its file's copies are measured,
// where judging cluster by cluster holds a file's tree from the first cluster reading it to the
// last. False when no cluster is.
[[nodiscard]] bool plan_copy_facts(const ReportInput& input, std::span<const std::size_t> order,
                                   const std::vector<std::vector<std::uint32_t>>& files_of,
                                   const ReportCopyFacts& kept, ReportCopyFactsPlan& plan);

// Works out, file by file and side by side, the per-copy values of the copies of the clusters
// judged by them that have no kept value (but not those of a cluster whose copies are all
// hidden: no filter reads them), adding them to `kept`, and empties those clusters' parse lists:
// each file's tree is parsed, read for all its copies by whichever workers are free and let go at
// once (unless the table held it before or it is in `keep`, ascending, for the next build).
void work_out_copy_facts(const ReportInput& input, std::span<const std::size_t> order,
                         const ReportFileFactsTable& facts, cluster_filters::SnippetTrees& trees,
                         std::span<const std::uint32_t> keep, ReportCopyFacts& kept,
                         ReportCopyFactsPlan& plan);

// The per-copy values of every copy of cluster `index`, kept or worked out from the copy's tree
// (the trees of the copies without kept values are parsed by then).
[[nodiscard]] std::vector<const cluster_filters::OccurrenceFacts*>
report_copy_facts(const RankedCluster& ranked, std::size_t index, std::string_view language,
                  ReportCopyFactsPlan& plan, cluster_filters::SnippetTrees& trees,
                  const FileTable& files);

// The per-copy values to keep for the next build: those of every copy of the clusters this build
// judged by them, taken from this build's work or from the values kept before.
[[nodiscard]] ReportCopyFacts keep_copy_facts(const ReportInput& input, ReportCopyFactsPlan& plan,
                                              ReportCopyFacts earlier);

} // namespace kovrix::core::report
