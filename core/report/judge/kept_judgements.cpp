#include "core/report/judge/kept_judgements.h"

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/report/judge/build_log.h"

#include <algorithm>

namespace kovrix::core::report {

ReportJudgements::ReportJudgements() : kept_(std::make_unique<Kept>()) {}
ReportJudgements::~ReportJudgements() = default;
ReportJudgements::ReportJudgements(ReportJudgements&&) noexcept = default;
ReportJudgements& ReportJudgements::operator=(ReportJudgements&&) noexcept = default;

std::size_t ReportJudgements::size() const {
  return kept_->by_id.size();
}

std::size_t ReportJudgements::copies_kept() const {
  return kept_->copy_facts.size();
}

void ReportJudgements::clear(const FileTable& files) {
  for (const std::uint32_t id : kept_->hot_files)
    files.forget_syntax_tree(id);
  *kept_ = Kept();
}

std::vector<std::uint32_t> member_files(const RankedCluster& ranked) {
  std::vector<std::uint32_t> ids;
  ids.reserve(ranked.members.size());
  for (const Fingerprint& member : ranked.members)
    ids.push_back(member.file_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

static std::vector<std::uint64_t> file_versions(const FileTable& files,
                                                std::span<const std::uint32_t> ids) {
  std::vector<std::uint64_t> versions;
  versions.reserve(ids.size());
  for (const std::uint32_t id : ids)
    versions.push_back(files.version(id));
  return versions;
}

CarriedJudgements reuse_judgements(const ReportInput& input,
                                   std::vector<std::vector<std::uint32_t>>& files_of,
                                   std::vector<std::optional<JudgedCluster>>& slots) {
  ReportJudgements::Kept& earlier = input.judgements->kept();
  if (earlier.config != input.config || earlier.root != input.root) {
    earlier.by_id.clear();
    earlier.copy_facts.clear();
  }
  const std::size_t count = input.clusters.size();
  // Which clusters are found again, side by side (only reading the kept map).
  std::vector<std::uint8_t> found(count, 0);
  parallel::for_each_index(
      count,
      [&](std::size_t i) {
        const RankedCluster& ranked = input.clusters[i];
        const auto at = earlier.by_id.find(ranked.id);
        const bool same = at != earlier.by_id.end() && at->second.ranked == ranked &&
                          at->second.versions == file_versions(input.file_table(), files_of[i]);
        found[i] = same ? std::uint8_t{1} : std::uint8_t{0};
      },
      64);
  // Each entry is taken once: a second cluster under the same id is judged anew.
  const std::uint64_t build = ++earlier.builds;
  std::vector<const ReportJudgements::Kept::Entry*> taken(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    if (found[i] == 0)
      continue;
    const auto at = earlier.by_id.find(input.clusters[i].id);
    if (at == earlier.by_id.end() || at->second.taken_by == build)
      continue;
    at->second.taken_by = build;
    taken[i] = &at->second;
  }
  // What this build does not take is stale by now: let it go before the build's own peak.
  std::erase_if(earlier.by_id, [&](const auto& entry) { return entry.second.taken_by != build; });
  CarriedJudgements carried(count, 0);
  // A hidden cluster reaches the report only through the hidden-cluster event: without that
  // event its decision alone is taken, not a copy of all it shows.
  const bool log_hidden = log::enabled(log::Level::Debug, kBuildLogTarget);
  parallel::for_each_index(
      count,
      [&](std::size_t i) {
        if (taken[i] == nullptr)
          return;
        carried[i] = 1;
        const JudgedCluster& judged = taken[i]->judged;
        if (judged.decision.hidden && !log_hidden)
          slots[i].emplace(JudgedCluster{ReportCluster{}, judged.decision});
        else
          slots[i].emplace(judged);
        files_of[i].clear();
      },
      64);
  return carried;
}

// The trees kept are those of a build that took most of its judgements from the last one: the
// clusters judged again are those over the files being edited, and the next edit judges them
// again. Only while their sources come to at most this, since a raw tree takes tens of bytes per
// source byte.
constexpr std::size_t kHotTreeBytes = std::size_t{4} << 20;

std::vector<std::uint32_t> hot_files(const ReportInput& input,
                                     const std::vector<std::vector<std::uint32_t>>& files_of,
                                     const std::vector<std::optional<JudgedCluster>>& slots) {
  if (input.judgements == nullptr)
    return {};
  const FileTable& files = input.file_table();
  std::vector<std::uint32_t> hot;
  const auto reused = static_cast<std::size_t>(
      std::count_if(slots.begin(), slots.end(), [](const auto& slot) { return slot.has_value(); }));
  if (reused * 2 > slots.size()) {
    for (std::size_t i = 0; i < files_of.size(); ++i)
      hot.insert(hot.end(), files_of[i].begin(), files_of[i].end());
    std::sort(hot.begin(), hot.end());
    hot.erase(std::unique(hot.begin(), hot.end()), hot.end());
    std::size_t bytes = 0;
    for (const std::uint32_t id : hot)
      bytes += files.bytes(id) ? files.bytes(id)->size() : 0;
    log::debug(kBuildLogTarget, "report judgements taken from the last build",
               {{"reused", static_cast<std::uint64_t>(reused)},
                {"judged", static_cast<std::uint64_t>(slots.size() - reused)},
                {"hot_files", static_cast<std::uint64_t>(hot.size())},
                {"hot_bytes", static_cast<std::uint64_t>(bytes)}});
    if (bytes > kHotTreeBytes)
      hot.clear();
  }
  for (const std::uint32_t id : input.judgements->kept().hot_files) {
    if (!std::binary_search(hot.begin(), hot.end(), id))
      files.forget_syntax_tree(id);
  }
  return hot;
}

void keep_judgements(const ReportInput& input,
                     const std::vector<std::optional<JudgedCluster>>& slots,
                     const CarriedJudgements& carried) {
  ReportJudgements::Kept& kept = input.judgements->kept();
  if (kept.config != input.config || kept.root != input.root) {
    kept.by_id.clear();
    kept.config = input.config;
    kept.root = input.root;
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (carried[i] != 0)
      continue;
    const RankedCluster& ranked = input.clusters[i];
    if (kept.by_id.contains(ranked.id))
      continue;
    kept.by_id.try_emplace(ranked.id,
                           ReportJudgements::Kept::Entry{
                               ranked, file_versions(input.file_table(), member_files(ranked)),
                               *slots[i], kept.builds});
  }
}

} // namespace kovrix::core::report
