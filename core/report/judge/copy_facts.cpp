#include "core/report/judge/copy_facts.h"

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/report/build.h"
#include "core/report/judge/build_log.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

namespace kovrix::core::report {

bool plan_copy_facts(const ReportInput& input, std::span<const std::size_t> order,
                     const std::vector<std::vector<std::uint32_t>>& files_of,
                     const ReportCopyFacts& kept, ReportCopyFactsPlan& plan) {
  const FileTable& files = input.file_table();
  const std::size_t count = input.clusters.size();
  plan.kept = &kept;
  plan.by_facts.assign(count, 0);
  plan.worked_out.resize(count);
  plan.parse_of = files_of;
  bool any = false;
  for (const std::size_t i : order) {
    const RankedCluster& ranked = input.clusters[i];
    const auto language = cluster_language(ranked.members, files);
    if (!language || !cluster_filters::judged_by_copy_facts(*language))
      continue;
    if (!std::all_of(files_of[i].begin(), files_of[i].end(),
                     [&](std::uint32_t id) { return files.bytes(id).has_value(); }))
      continue;
    plan.by_facts[i] = 1;
    any = true;
    std::vector<std::uint32_t> parse;
    for (const Fingerprint& m : ranked.members)
      if (!kept.contains(report_copy_key(m, files)))
        parse.push_back(m.file_id);
    std::sort(parse.begin(), parse.end());
    parse.erase(std::unique(parse.begin(), parse.end()), parse.end());
    plan.parse_of[i] = std::move(parse);
  }
  return any;
}

std::vector<const cluster_filters::OccurrenceFacts*>
report_copy_facts(const RankedCluster& ranked, std::size_t index, std::string_view language,
                  ReportCopyFactsPlan& plan, cluster_filters::SnippetTrees& trees,
                  const FileTable& files) {
  auto& mine = plan.worked_out[index];
  mine.reserve(ranked.members.size()); // the pointers handed out stay valid
  std::vector<const cluster_filters::OccurrenceFacts*> copies;
  copies.reserve(ranked.members.size());
  for (const Fingerprint& m : ranked.members) {
    const ReportCopyKey key = report_copy_key(m, files);
    if (const auto at = plan.kept->find(key); at != plan.kept->end()) {
      copies.push_back(&at->second);
      continue;
    }
    const std::array<cluster_filters::OccurrenceSpan, 1> span{cluster_filters::OccurrenceSpan{
        .start_byte = m.start_byte, .end_byte = m.end_byte, .file_id = m.file_id}};
    const auto views = cluster_filters::occurrence_views(span, language, trees);
    mine.emplace_back(key, views ? cluster_filters::occurrence_facts(views->front())
                                 : cluster_filters::OccurrenceFacts{});
    copies.push_back(&mine.back().second);
  }
  return copies;
}

namespace {

// A copy to measure and the language its cluster is judged in.
struct CopyToMeasure {
  ReportCopyKey key;
  std::string_view language;
};

// The copies of one file to measure.
using FileCopies = std::pair<std::uint32_t, std::vector<CopyToMeasure>>;

// How far beyond the largest file the sources of the files measured at once may go.
constexpr std::uint64_t kMeasuredHeadroomBytes = std::uint64_t{2} << 20;
// How many copies of one file a worker measures at a time: few enough that a bundle's thousands
// of copies spread over every worker, enough that taking them costs little.
constexpr std::size_t kCopiesPerRun = 8;

std::size_t source_size(const FileTable& files, std::uint32_t id) {
  const auto bytes = files.bytes(id);
  return bytes ? bytes->size() : std::size_t{0};
}

// The copies without a kept value of the clusters judged by their copies' values (and not all
// hidden), each once however many clusters hold it, by file: largest file first, so that no large
// file's parse is left to the end of the phase; by id among equals, so the order does not hang on
// a map's. Empties those clusters' parse lists.
std::vector<FileCopies> copies_to_measure(const ReportInput& input,
                                          std::span<const std::size_t> order,
                                          const ReportFileFactsTable& facts,
                                          const ReportCopyFacts& kept, ReportCopyFactsPlan& plan) {
  const FileTable& files = input.file_table();
  std::unordered_map<std::uint32_t, std::vector<CopyToMeasure>> by_file;
  std::unordered_map<ReportCopyKey, std::uint8_t, ReportCopyKeyHash> asked;
  for (const std::size_t i : order) {
    if (plan.by_facts[i] == 0)
      continue;
    plan.parse_of[i].clear();
    const RankedCluster& ranked = input.clusters[i];
    if (all_copies_hidden(ranked, facts, files))
      continue;
    const auto language = cluster_language(ranked.members, files);
    for (const Fingerprint& m : ranked.members) {
      const ReportCopyKey key = report_copy_key(m, files);
      if (kept.contains(key) || !asked.try_emplace(key, 0).second)
        continue;
      by_file[m.file_id].push_back({key, *language});
    }
  }
  asked = {};
  std::vector<FileCopies> work(std::make_move_iterator(by_file.begin()),
                               std::make_move_iterator(by_file.end()));
  by_file = {};
  std::sort(work.begin(), work.end(), [&](const FileCopies& x, const FileCopies& y) {
    const std::size_t sx = source_size(files, x.first);
    const std::size_t sy = source_size(files, y.first);
    return sx != sy ? sx > sy : x.first < y.first;
  });
  return work;
}

// Measures the copies of `work` side by side, file by file. A file starts only while the sources
// of the files being measured stay within the two largest files' sizes and a little more, a file
// larger than that little more counting only when it is the largest: a bundled script's tree
// takes tens of bytes per source byte, and two bundles parsed side by side would hold both trees
// at once (a large file's tree lives in mappings of its own, which go as soon as it is let go).
// The worker that parses a file measures its copies a few at a time; a worker that can start no
// file measures them with it, so a bundle's thousands of copies are not left to one thread while
// the others wait.
class FileByFileMeasuring {
public:
  FileByFileMeasuring(const std::vector<FileCopies>& work, const FileTable& files,
                      cluster_filters::SnippetTrees& trees, std::span<const std::uint32_t> keep)
      : work_(work), files_(files), trees_(trees), keep_(keep), bytes_(work.size()),
        found_(work.size()), held_before_(work.size(), 0), started_(work.size(), 0),
        next_copy_(work.size(), 0), running_(work.size(), 0), mine_(workers_, kNone) {
    for (std::size_t k = 0; k < work_.size(); ++k) {
      found_[k].resize(work_[k].second.size());
      bytes_[k] = source_size(files_, work_[k].first);
    }
    const std::uint64_t second =
        bytes_.size() < 2 || bytes_[1] > kMeasuredHeadroomBytes ? 0 : bytes_[1];
    budget_ = bytes_[0] + second + kMeasuredHeadroomBytes;
  }

  // Every copy's values, by file and copy as in `work`.
  std::vector<std::vector<cluster_filters::OccurrenceFacts>> run() {
    parallel::run_scheduler([this](parallel::SchedulerLock& lock) { return step(lock); }, workers_);
    return std::move(found_);
  }

private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  parallel::Turn step(parallel::SchedulerLock& lock) {
    if (done_ == work_.size())
      return parallel::Turn::Done;
    std::size_t& mine = mine_[lock.worker()]; // the file this worker parsed and measures
    if (mine != kNone && next_copy_[mine] < work_[mine].second.size()) {
      measure_run(mine, lock);
      return parallel::Turn::Again;
    }
    mine = kNone;
    if (const std::size_t pick = file_to_start(); pick != kNone) {
      start(pick, lock);
      mine = pick;
      lock.wake_all();
      return parallel::Turn::Again;
    }
    if (!open_.empty()) {
      measure_run(open_.front(), lock);
      return parallel::Turn::Again;
    }
    return parallel::Turn::Wait;
  }

  // The first file not started whose source fits the budget beside those being measured.
  std::size_t file_to_start() {
    while (first_waiting_ < work_.size() && started_[first_waiting_] != 0)
      ++first_waiting_;
    for (std::size_t k = first_waiting_; k < work_.size(); ++k)
      if (started_[k] == 0 && (in_flight_ == 0 || in_flight_ + bytes_[k] <= budget_))
        return k;
    return kNone;
  }

  // Parses file `k`'s tree and opens its copies to every worker.
  void start(std::size_t k, parallel::SchedulerLock& lock) {
    started_[k] = 1;
    in_flight_ += bytes_[k];
    const std::uint32_t id = work_[k].first;
    lock.unlocked([&] {
      held_before_[k] = files_.has_syntax_tree(id) ? 1 : 0;
      (void)trees_.tree_for_file(id);
    });
    open_.insert(std::upper_bound(open_.begin(), open_.end(), k), k);
  }

  // Measures the next run of file `k`'s copies and, when that was its last, lets its tree go
  // (outside the lock: freeing a large tree takes a good part of what parsing it took).
  void measure_run(std::size_t k, parallel::SchedulerLock& lock) {
    const std::size_t n = work_[k].second.size();
    const std::size_t begin = next_copy_[k];
    const std::size_t end = std::min(n, begin + kCopiesPerRun);
    next_copy_[k] = end;
    if (end == n)
      std::erase(open_, k);
    ++running_[k];
    lock.unlocked([&] { measure(k, begin, end); });
    if (--running_[k] != 0 || next_copy_[k] != n)
      return;
    const std::uint32_t id = work_[k].first;
    if (held_before_[k] == 0 && !std::binary_search(keep_.begin(), keep_.end(), id))
      lock.unlocked([&] { files_.forget_syntax_tree(id); });
    in_flight_ -= bytes_[k];
    ++done_;
    lock.wake_all();
  }

  void measure(std::size_t k, std::size_t begin, std::size_t end) {
    const std::uint32_t id = work_[k].first;
    for (std::size_t c = begin; c < end; ++c) {
      const CopyToMeasure& copy = work_[k].second[c];
      const std::array<cluster_filters::OccurrenceSpan, 1> span{cluster_filters::OccurrenceSpan{
          .start_byte = copy.key.start_byte, .end_byte = copy.key.end_byte, .file_id = id}};
      const auto views = cluster_filters::occurrence_views(span, copy.language, trees_);
      if (views)
        found_[k][c] = cluster_filters::occurrence_facts(views->front());
    }
  }

  const std::vector<FileCopies>& work_;
  const FileTable& files_;
  cluster_filters::SnippetTrees& trees_;
  const std::span<const std::uint32_t> keep_;
  const std::size_t workers_ = std::max<std::size_t>(1, parallel::thread_count());
  std::uint64_t budget_ = 0;         // source bytes
  std::vector<std::uint64_t> bytes_; // per file: its source's size

  // Each slot is written by the one worker that measures its copy.
  std::vector<std::vector<cluster_filters::OccurrenceFacts>> found_;
  // Written by the worker that starts the file, read once it is measured.
  std::vector<std::uint8_t> held_before_;

  // Under the scheduler's lock.
  std::vector<std::uint8_t> started_;
  std::vector<std::size_t> next_copy_; // per file: the next copy to hand out
  std::vector<std::size_t> running_;   // per file: runs of copies handed out, not done
  std::vector<std::size_t> open_;      // files with copies to hand out, in order
  std::vector<std::size_t> mine_;      // per worker: the file it parsed and measures
  std::size_t first_waiting_ = 0;
  std::size_t done_ = 0;
  std::uint64_t in_flight_ = 0;
};

} // namespace

void work_out_copy_facts(const ReportInput& input, std::span<const std::size_t> order,
                         const ReportFileFactsTable& facts, cluster_filters::SnippetTrees& trees,
                         std::span<const std::uint32_t> keep, ReportCopyFacts& kept,
                         ReportCopyFactsPlan& plan) {
  const std::vector<FileCopies> work = copies_to_measure(input, order, facts, kept, plan);
  if (work.empty())
    return; // no worker is started for nothing: a save often measures no copy
  std::vector<std::vector<cluster_filters::OccurrenceFacts>> found =
      FileByFileMeasuring(work, input.file_table(), trees, keep).run();
  for (std::size_t k = 0; k < work.size(); ++k)
    for (std::size_t c = 0; c < work[k].second.size(); ++c)
      kept.try_emplace(work[k].second[c].key, std::move(found[k][c]));
}

ReportCopyFacts keep_copy_facts(const ReportInput& input, ReportCopyFactsPlan& plan,
                                ReportCopyFacts earlier) {
  const FileTable& files = input.file_table();
  ReportCopyFacts next;
  for (std::size_t i = 0; i < plan.by_facts.size(); ++i) {
    if (plan.by_facts[i] == 0)
      continue;
    for (auto& [key, value] : plan.worked_out[i])
      next.try_emplace(key, std::move(value));
    for (const Fingerprint& m : input.clusters[i].members) {
      const ReportCopyKey key = report_copy_key(m, files);
      if (next.contains(key))
        continue;
      if (auto node = earlier.extract(key))
        next.insert(std::move(node));
    }
  }
  if (log::enabled(log::Level::Trace, kStepLogTarget)) {
    std::size_t bytes = next.bucket_count() * sizeof(void*);
    for (const auto& [key, value] : next)
      bytes += sizeof(key) + sizeof(value) + 2 * sizeof(void*) + value.heap_bytes();
    std::size_t worked = 0;
    for (const auto& mine : plan.worked_out)
      worked += mine.size();
    log::trace(kStepLogTarget, "per-copy values kept",
               {{"copies", static_cast<std::uint64_t>(next.size())},
                {"worked_out", static_cast<std::uint64_t>(worked)},
                {"bytes", static_cast<std::uint64_t>(bytes)}});
  }
  return next;
}

} // namespace kovrix::core::report
