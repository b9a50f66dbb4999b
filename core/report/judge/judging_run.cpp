#include "core/report/judge/judging_run.h"

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/report/judge/build_log.h"

#include <algorithm>
#include <deque>
#include <limits>

namespace kovrix::core::report {

namespace {

// Judges clusters side by side, parsing the raw trees their judging reads and letting each go
// as soon as no cluster still to be judged reads it. A raw tree takes tens of bytes per source
// byte, so trees are parsed no further ahead than memory allows: clusters are taken up in judging
// order, and one whose new files would bring the files held over the budget (in source bytes)
// waits until trees have gone. The budget is the most that judging in waves of clusters, each
// file's tree held from the first wave reading it to the last, would hold at once; taking
// clusters up one by one never needs more. Within it, workers judge the clusters whose trees are
// ready while others parse, so a large file's parse holds up only the clusters that read it, not
// every worker. Trees are not let go sooner, to be parsed again when a later cluster reads them:
// a bundled script that clusters all through the build read would be parsed again and again, and
// the memory its trees came and went in is not handed back either.
class ReportJudgingRun {
public:
  ReportJudgingRun(const ReportInput& input, const config::Config& config,
                   const ReportFileFactsTable& facts, cluster_filters::SnippetTrees& trees,
                   std::vector<std::size_t> order,
                   const std::vector<std::vector<std::uint32_t>>& files_of,
                   std::vector<std::optional<JudgedCluster>>& slots,
                   std::span<const std::uint32_t> keep, ReportCopyFactsPlan* copy_plan)
      : input_(input), config_(config), facts_(facts), trees_(trees), files_(input.file_table()),
        order_(std::move(order)), files_of_(files_of), slots_(slots), keep_(keep),
        copy_plan_(copy_plan), new_bytes_(order_.size(), 0), pending_(order_.size(), 0) {
    index_files();
    budget_ = wave_budget();
  }

  void run() {
    parallel::run_scheduler([this](parallel::SchedulerLock& lock) { return step(lock); },
                            std::max<std::size_t>(1, parallel::thread_count()));
  }

private:
  enum class Parse : std::uint8_t { NotAsked, Queued, Done };

  struct File {
    std::uint32_t id = 0;
    std::uint64_t bytes = 0;
    bool held_before = false; // the table held its tree before the build: it stays
    Parse parse = Parse::NotAsked;
    std::size_t first = 0;            // position in `order_` of the first cluster reading it
    std::size_t uses_left = 0;        // clusters reading it not yet judged
    std::vector<std::size_t> waiting; // positions of clusters waiting for its parse
  };

  std::span<const std::uint32_t> files_at(std::size_t position) const {
    return files_of_[order_[position]];
  }

  std::size_t local(std::uint32_t id) const { return local_of_[id]; }

  // Gives every file read a state of its own, and every position the bytes of the files it is
  // the first to read.
  void index_files() {
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    for (std::size_t p = 0; p < order_.size(); ++p) {
      // Only the judging of one-language clusters reads trees; only their files are parsed here.
      reads_trees_.push_back(
          cluster_language(input_.clusters[order_[p]].members, files_).has_value());
      for (const std::uint32_t id : files_at(p)) {
        if (id >= local_of_.size())
          local_of_.resize(std::size_t{id} + 1, kNone);
        if (local_of_[id] == kNone) {
          local_of_[id] = file_state_.size();
          File f;
          f.id = id;
          const auto bytes = files_.bytes(id);
          f.bytes = bytes ? bytes->size() : 0;
          f.held_before = files_.has_syntax_tree(id);
          f.parse = f.held_before ? Parse::Done : Parse::NotAsked;
          f.first = p;
          if (!f.held_before)
            new_bytes_[p] += f.bytes;
          file_state_.push_back(std::move(f));
        }
        ++file_state_[local_of_[id]].uses_left;
      }
    }
  }

  // The budget: the most that the trees of waves of clusters, each wave's files held from the
  // first wave reading them to the last, hold at once.
  std::uint64_t wave_budget() const {
    const std::size_t wave = std::max<std::size_t>(1, parallel::thread_count() * 16);
    const std::size_t waves = (order_.size() + wave - 1) / wave;
    std::vector<std::size_t> last(file_state_.size(), 0);
    for (std::size_t p = 0; p < order_.size(); ++p)
      for (const std::uint32_t id : files_at(p))
        last[local(id)] = p;
    std::vector<std::int64_t> change(waves + 1, 0);
    for (std::size_t k = 0; k < file_state_.size(); ++k) {
      if (file_state_[k].held_before)
        continue;
      const auto bytes = static_cast<std::int64_t>(file_state_[k].bytes);
      change[file_state_[k].first / wave] += bytes;
      change[last[k] / wave + 1] -= bytes;
    }
    std::uint64_t budget = 0;
    std::int64_t held = 0;
    for (const std::int64_t c : change) {
      held += c;
      budget = std::max(budget, static_cast<std::uint64_t>(std::max<std::int64_t>(held, 0)));
    }
    return budget;
  }

  // Takes up the clusters that fit, in order, queueing the parses they wait for; under the lock.
  void take_up() {
    while (next_ < order_.size()) {
      const std::size_t p = next_;
      if (held_ > 0 && held_ + new_bytes_[p] > budget_)
        return;
      held_ += new_bytes_[p];
      ++next_;
      const bool parse = reads_trees_[p];
      std::vector<std::size_t> queued;
      for (const std::uint32_t id : files_at(p)) {
        File& f = file_state_[local(id)];
        if (!parse || f.parse == Parse::Done)
          continue;
        ++pending_[p];
        f.waiting.push_back(p);
        if (f.parse == Parse::NotAsked) {
          f.parse = Parse::Queued;
          queued.push_back(local(id));
        }
      }
      // Largest first: a large file's parse is what its clusters wait longest for.
      std::stable_sort(queued.begin(), queued.end(), [&](std::size_t x, std::size_t y) {
        return file_state_[x].bytes > file_state_[y].bytes;
      });
      parses_.insert(parses_.end(), queued.begin(), queued.end());
      if (pending_[p] == 0)
        ready_.push_back(p);
    }
  }

  parallel::Turn step(parallel::SchedulerLock& lock) {
    if (judged_ == order_.size())
      return parallel::Turn::Done;
    take_up();
    // Judging first: it lets trees go, and parses run ahead of it anyway.
    if (!ready_.empty()) {
      const std::size_t p = ready_.front();
      ready_.pop_front();
      judge(p, lock);
      return parallel::Turn::Again;
    }
    if (!parses_.empty()) {
      const std::size_t k = parses_.front();
      parses_.pop_front();
      parse(k, lock);
      return parallel::Turn::Again;
    }
    return parallel::Turn::Wait;
  }

  void parse(std::size_t k, parallel::SchedulerLock& lock) {
    const std::uint32_t id = file_state_[k].id;
    lock.unlocked([&] { (void)files_.syntax_tree(id); });
    File& f = file_state_[k];
    f.parse = Parse::Done;
    for (const std::size_t p : f.waiting)
      if (--pending_[p] == 0)
        ready_.push_back(p);
    f.waiting = {};
    lock.wake_all();
  }

  void judge(std::size_t p, parallel::SchedulerLock& lock) {
    const std::size_t i = order_[p];
    lock.unlocked([&] {
      JudgedCluster judged =
          judge_cluster(input_.clusters[i], input_, config_, facts_, trees_, files_, i, copy_plan_);
      // A hidden cluster reaches the report only through the hidden-cluster event: with no later
      // build to keep it for, all it shows goes here, side by side, not one by one after judging.
      if (judged.decision.hidden && input_.judgements == nullptr && !log_hidden_)
        judged.cluster = ReportCluster{};
      slots_[i].emplace(std::move(judged));
    });
    std::vector<std::size_t> unread; // files no cluster still to come reads
    for (const std::uint32_t id : files_at(p)) {
      File& f = file_state_[local(id)];
      if (--f.uses_left == 0 && !f.held_before)
        unread.push_back(local(id));
    }
    if (!unread.empty()) {
      // Freeing a large tree takes a good part of what parsing it took: outside the lock. A
      // tree kept for the next build no longer counts against this one's budget either.
      lock.unlocked([&] {
        for (const std::size_t k : unread) {
          if (!std::binary_search(keep_.begin(), keep_.end(), file_state_[k].id))
            files_.forget_syntax_tree(file_state_[k].id);
        }
      });
      for (const std::size_t k : unread)
        held_ -= file_state_[k].bytes;
    }
    ++judged_;
    lock.wake_all();
  }

  const ReportInput& input_;
  const config::Config& config_;
  const ReportFileFactsTable& facts_;
  cluster_filters::SnippetTrees& trees_;
  const FileTable& files_;
  const std::vector<std::size_t> order_;
  const std::vector<std::vector<std::uint32_t>>& files_of_;
  std::vector<std::optional<JudgedCluster>>& slots_;
  const std::span<const std::uint32_t> keep_;
  ReportCopyFactsPlan* const copy_plan_;
  const bool log_hidden_ = log::enabled(log::Level::Debug, kBuildLogTarget);

  // Fixed before the run.
  std::vector<std::size_t> local_of_;    // file id -> index into file_state_
  std::uint64_t budget_ = 0;             // source bytes
  std::vector<bool> reads_trees_;        // per position
  std::vector<std::uint64_t> new_bytes_; // per position: of the files it reads first

  // Under the scheduler's lock.
  std::vector<File> file_state_;
  std::vector<std::size_t> pending_; // per position: parses still awaited
  std::size_t next_ = 0;             // the next position to take up
  std::uint64_t held_ = 0;           // source bytes of the files taken up and not yet let go
  std::size_t judged_ = 0;
  std::deque<std::size_t> ready_;  // positions whose trees are all parsed
  std::deque<std::size_t> parses_; // files to parse
};

} // namespace

void judge_clusters_in_order(const ReportInput& input, const config::Config& config,
                             const ReportFileFactsTable& facts,
                             cluster_filters::SnippetTrees& trees, std::vector<std::size_t> order,
                             const std::vector<std::vector<std::uint32_t>>& files_of,
                             std::vector<std::optional<JudgedCluster>>& slots,
                             std::span<const std::uint32_t> keep, ReportCopyFactsPlan* copy_plan) {
  ReportJudgingRun(input, config, facts, trees, std::move(order), files_of, slots, keep, copy_plan)
      .run();
}

} // namespace kovrix::core::report
