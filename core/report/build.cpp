#include "core/report/build.h"

#include "core/base/log.h"
#include "core/base/manifest.h"
#include "core/base/parallel.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/lang/language.h"
#include "core/report/boilerplate.h"
#include "core/report/bucket.h"
#include "core/report/context.h"
#include "core/report/hide/cluster_filters.h"
#include "core/report/hide/occurrence_facts.h"
#include "core/report/hiding.h"
#include "core/report/location.h"
#include "core/report/nesting.h"
#include "core/report/bucket_assignment.h"
#include "core/report/weights.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>
#include <vector>

namespace kovrix::core::report {

namespace {

// Clusters this large whose copies share almost no structure yet embed alike are the embedding
// model matching on size and vocabulary, not real clones.
constexpr std::uint64_t kNoiseMinNodes = 500;
constexpr double kNoiseMaxStructural = 0.1;
constexpr double kNoiseMinEmbedding = 0.8;
constexpr std::uint64_t kNoiseMinSize = 10;

struct HideDecision {
  bool hidden = false;
  bool dropped_as_data = false;
  bool dropped_as_structural_only = false;
  bool by_config = false; // the user's configuration hid it, not a built-in rule
};

std::string_view language_of(const FileTable& files, std::uint32_t id) {
  const auto language = files.language(id);
  return language ? lang::profile(*language).name : std::string_view();
}

// What the report makes of a file whatever the cluster, worked out once per file for a build
// rather than once per occurrence: in a large tree a file holds hundreds of copies.
struct ReportFileFacts {
  bool has_path = false;
  std::filesystem::path relative;   // to the root; empty without a path
  bool hidden_path = false;         // hidden by its path, built-in rules or the user's
  bool builtin_hidden_path = false; // hidden by its path under the built-in rules alone
  bool generated_header = false;    // false without content
};

class ReportFileFactsTable {
public:
  // Facts of every file in `ids`, worked out side by side.
  ReportFileFactsTable(const ReportInput& input, const config::Config& config,
                       std::span<const std::uint32_t> ids) {
    std::uint32_t top = 0;
    for (const std::uint32_t id : ids)
      top = std::max(top, id);
    facts_.resize(ids.empty() ? 0 : std::size_t{top} + 1);
    const auto paths = input.file_paths();
    const FileTable& files = input.file_table();
    parallel::for_each_index(ids.size(), [&](std::size_t k) {
      const std::uint32_t id = ids[k];
      ReportFileFacts& f = facts_[id];
      f.has_path = id < paths.size();
      if (f.has_path) {
        f.relative = root_relative(paths[id], input.root);
        f.hidden_path = is_hidden_path(config, paths[id], language_of(files, id));
        f.builtin_hidden_path = is_builtin_hidden_path(config, paths[id]);
      }
      if (const auto bytes = files.bytes(id))
        f.generated_header = has_generated_header(*bytes);
    });
  }

  // Only for a file of `ids`.
  [[nodiscard]] const ReportFileFacts& of(std::uint32_t id) const { return facts_[id]; }

private:
  std::vector<ReportFileFacts> facts_; // by file id
};

// Whether `build_occurrences` hides every occurrence of the cluster (and it has some): such a
// cluster is hidden before any per-language filter reads its copies.
bool all_copies_hidden(const RankedCluster& ranked, const ReportFileFactsTable& facts,
                       const FileTable& files) {
  return !ranked.members.empty() &&
         std::all_of(ranked.members.begin(), ranked.members.end(), [&](const Fingerprint& m) {
           const ReportFileFacts& file = facts.of(m.file_id);
           if (file.has_path && file.hidden_path)
             return true;
           return files.line_index(m.file_id) != nullptr && file.generated_header;
         });
}

std::vector<ReportOccurrence> build_occurrences(const RankedCluster& ranked,
                                                const ReportFileFactsTable& facts,
                                                const FileTable& files) {
  std::vector<ReportOccurrence> out;
  out.reserve(ranked.members.size());
  for (const Fingerprint& m : ranked.members) {
    ReportOccurrence o;
    o.start_byte = m.start_byte;
    o.end_byte = m.end_byte;
    const ReportFileFacts& file = facts.of(m.file_id);
    if (file.has_path) {
      o.path = file.relative;
      o.hidden = file.hidden_path;
    }
    if (const LineIndex* index = files.line_index(m.file_id)) {
      const LineSpan lines = occurrence_lines(*index, m.start_byte, m.end_byte);
      o.start_line = lines.start_line;
      o.end_line = lines.end_line;
      if (!o.hidden)
        o.hidden = file.generated_header;
    }
    out.push_back(std::move(o));
  }
  return out;
}

// Noise is kept when cross-language comparison is on and the members' languages differ:
// such a pair is exactly what the user asked to see.
bool languages_differ(const RankedCluster& ranked, const FileTable& files) {
  std::optional<lang::LanguageId> reference;
  for (const Fingerprint& m : ranked.members) {
    const auto language = files.language(m.file_id);
    if (!language)
      continue;
    if (!reference)
      reference = language;
    else if (*reference != *language)
      return true;
  }
  return false;
}

std::size_t distinct_files(const RankedCluster& ranked) {
  std::set<std::uint32_t> files;
  for (const Fingerprint& m : ranked.members)
    files.insert(m.file_id);
  return files.size();
}

/// The per-language hide tests, in their fixed order. Needs the cluster's one language and
/// views of its occurrences; without either the cluster is judged by the earlier rules alone.
bool hidden_by_filters(const ReportCluster& cluster, CloneBucket bucket,
                       const RankedCluster& ranked, std::string_view language,
                       std::span<const cluster_filters::OccurrenceView> views,
                       const std::vector<const cluster_filters::OccurrenceFacts*>* copies) {
  if (copies != nullptr) {
    // Judged by its copies' values: the views carry no trees.
    bool hide = cluster_filters::signature_filter(*copies) ||
                cluster_filters::body_filter(*copies) || cluster_filters::item_filter(*copies) ||
                cluster_filters::framework_filter(language, views, *copies);
    if (bucket == CloneBucket::SameBehavior)
      hide = cluster_filters::decorator_filter(*copies) || hide;
    if (bucket == CloneBucket::StructuralOnly && !cluster.is_data() && !ranked.members.empty() &&
        distinct_files(ranked) <= 1 && ranked.content_substance_varies)
      hide = cluster_filters::member_list_filter(*copies) || hide;
    return hide;
  }
  bool hide = cluster_filters::signature_filter(views) || cluster_filters::body_filter(views) ||
              cluster_filters::item_filter(views) ||
              cluster_filters::framework_filter(language, views);
  if (bucket == CloneBucket::SameBehavior)
    hide = cluster_filters::decorator_filter(views) || hide;
  if (bucket == CloneBucket::StructuralOnly && !cluster.is_data() && !ranked.members.empty() &&
      distinct_files(ranked) <= 1 && ranked.content_substance_varies)
    hide = cluster_filters::member_list_filter(views) || hide;
  return hide;
}

HideDecision
decide_hidden(const ReportCluster& cluster, const RankedCluster& ranked, const ReportInput& input,
              const config::Config& config, const ReportFileFactsTable& facts,
              std::optional<std::string_view> language,
              const std::optional<std::vector<cluster_filters::OccurrenceView>>& views,
              const std::vector<const cluster_filters::OccurrenceFacts*>* copies) {
  const CloneBucket bucket = cluster.clone_bucket();
  HideDecision d;
  d.dropped_as_data = cluster.is_data() && config.data_clones == config::RankingMode::Ignore;
  d.dropped_as_structural_only = config.structural_only == config::RankingMode::Ignore &&
                                 bucket == CloneBucket::StructuralOnly;
  if (d.dropped_as_data || d.dropped_as_structural_only) {
    d.hidden = true;
    d.by_config = true;
    return d;
  }
  d = HideDecision{};
  if (!cluster.occurrences.empty() &&
      std::all_of(cluster.occurrences.begin(), cluster.occurrences.end(),
                  [](const ReportOccurrence& o) { return o.hidden; })) {
    d.hidden = true;
    // The user's own patterns count only when a built-in rule would not have hidden every
    // occurrence anyway.
    d.by_config =
        !std::all_of(ranked.members.begin(), ranked.members.end(), [&](const Fingerprint& m) {
          const ReportFileFacts& file = facts.of(m.file_id);
          return file.has_path && (file.builtin_hidden_path || file.generated_header);
        });
    return d;
  }
  bool noise =
      bucket == CloneBucket::LooselySimilar ||
      (cluster.canonical_node_count > kNoiseMinNodes &&
       cluster.signals.structural < kNoiseMaxStructural &&
       cluster.signals.embedding_cos >= kNoiseMinEmbedding && cluster.size > kNoiseMinSize);
  if (noise && config.allow_cross_language_comparison &&
      languages_differ(ranked, input.file_table()))
    noise = false;
  bool filtered = false;
  if (language && views)
    filtered = hidden_by_filters(cluster, bucket, ranked, *language, *views, copies);
  d.hidden = noise || filtered;
  return d;
}

constexpr std::string_view kBuildLogTarget = "kovrix_core::report";

void log_cluster_hidden(const ReportCluster& cluster, const RankedCluster& ranked,
                        const HideDecision& decision) {
  if (!log::enabled(log::Level::Debug, kBuildLogTarget))
    return;
  log::debug(kBuildLogTarget, "cluster hidden from report",
             {{"cluster", log::Value::display(cluster.id)},
              {"bucket", log::Value::display(bucket_key(cluster.clone_bucket()))},
              {"category", log::Value::display(cluster.category)},
              {"occurrences", cluster.occurrences.size()},
              {"structural", cluster.signals.structural},
              {"token_jaccard", cluster.signals.token_jaccard},
              {"embedding_cos", cluster.signals.embedding_cos},
              {"content_agreement", ranked.content_agreement},
              {"content_rename_consistency", ranked.content_rename_consistency},
              {"content_substance_varies", ranked.content_substance_varies},
              {"dropped_as_data", decision.dropped_as_data},
              {"dropped_as_structural_only", decision.dropped_as_structural_only}});
}

// Where a report build's time goes, step by step: one TRACE event per step under a target outside
// the report's own, so that turning it on does not also turn on the per-cluster events.
constexpr std::string_view kStepLogTarget = "kovrix_core::steps::report";

class ReportStepClock {
public:
  ReportStepClock() : on_(log::enabled(log::Level::Trace, kStepLogTarget)) {
    if (on_)
      last_ = std::chrono::steady_clock::now();
  }

  // `count`: how many things the step went over, for reading the time against.
  void step(std::string_view name, std::uint64_t count = 0) {
    if (!on_)
      return;
    const auto now = std::chrono::steady_clock::now();
    log::trace(kStepLogTarget, "report step",
               {{"step", log::Value::display(name)},
                {"micros", static_cast<std::uint64_t>(
                               std::chrono::duration_cast<std::chrono::microseconds>(now - last_)
                                   .count())},
                {"count", count}});
    last_ = std::chrono::steady_clock::now();
  }

private:
  bool on_;
  std::chrono::steady_clock::time_point last_;
};

void log_bucket_distribution(std::span<const ReportCluster> kept, std::uint64_t hidden) {
  std::array<std::uint64_t, 5> counts{};
  for (const ReportCluster& c : kept)
    ++counts[static_cast<std::size_t>(c.clone_bucket())];
  log::info(kBuildLogTarget, "bucket distribution",
            {{"visible", kept.size()},
             {"hidden", hidden},
             {"identical", counts[0]},
             {"nearly_identical", counts[1]},
             {"structural_only", counts[2]},
             {"loosely_similar", counts[3]},
             {"same_behavior", counts[4]}});
}

} // namespace

std::optional<std::string_view> cluster_language(std::span<const Fingerprint> members,
                                                 const FileTable& files) {
  if (members.empty())
    return std::nullopt;
  std::optional<lang::LanguageId> language;
  for (const Fingerprint& m : members) {
    const auto found = files.language(m.file_id);
    if (!found)
      return std::nullopt;
    if (!language)
      language = found;
    else if (*language != *found)
      return std::nullopt;
  }
  return lang::profile(*language).name;
}

std::string cluster_summary(std::uint64_t member_count, std::uint64_t canonical_node_count,
                            std::span<const Fingerprint> members,
                            std::span<const ReportOccurrence> occurrences, const FileTable& files,
                            const ReportSignals& shown) {
  const std::size_t shown_count = std::min<std::size_t>(3, occurrences.size());
  std::string examples;
  for (std::size_t i = 0; i < shown_count; ++i) {
    const ReportOccurrence& o = occurrences[i];
    if (i > 0)
      examples += ", ";
    examples += paths::display(o.path); // shown lossily, like every path in a text
    const LineIndex* index = i < members.size() ? files.line_index(members[i].file_id) : nullptr;
    if (index == nullptr) {
      examples += ":line unavailable";
      continue;
    }
    const std::uint64_t p = std::min(o.start_byte, index->size());
    examples += ":" + std::to_string(index->line_of(p)) + ":" + std::to_string(index->column_of(p));
  }
  std::string more;
  if (occurrences.size() > shown_count)
    more = " (+" + std::to_string(occurrences.size() - shown_count) + " more)";
  return std::to_string(member_count) + " copies of a " + std::to_string(canonical_node_count) +
         "-node subtree at " + examples + more +
         " [structural=" + text::fixed_f64(shown.structural, 2) +
         ", token_jaccard=" + text::fixed_f64(shown.token_jaccard, 2) +
         ", embedding_cos=" + text::fixed_f64(shown.embedding_cos, 2) + "]";
}

const FileTable& ReportInput::file_table() const {
  static const FileTable kNone;
  return files != nullptr ? *files : kNone;
}

namespace {

struct JudgedCluster {
  ReportCluster cluster;
  HideDecision decision;
};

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

ReportCopyKey report_copy_key(const Fingerprint& member, const FileTable& files) {
  return {member.file_id, member.start_byte, member.end_byte, files.version(member.file_id)};
}

} // namespace

struct ReportJudgements::Kept {
  struct Entry {
    RankedCluster ranked;
    std::vector<std::uint64_t> versions; // of the cluster's files, ascending by id
    JudgedCluster judged;
    std::uint64_t taken_by = 0; // the build that last took it
  };
  std::shared_ptr<const config::Config> config;
  std::filesystem::path root;
  std::unordered_map<std::string, Entry> by_id;
  std::uint64_t builds = 0;
  // The per-copy values of the copies of the clusters the last build judged by them, for the
  // next build to judge those clusters again without parsing the copies' files.
  ReportCopyFacts copy_facts;
  // The files whose raw trees the last build left in the table for the next one.
  std::vector<std::uint32_t> hot_files;
};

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

namespace {

// Everything the report shows or decides about one cluster, from the cluster alone and the
// shared caches (both safe for concurrent use), so clusters can be judged side by side.
// Which clusters a build judges by their copies' per-copy values rather than by views over raw
// trees, the values kept from the last build, and those this build works out, by cluster index.
// Only the thread judging a cluster writes its entry; the kept values are only read meanwhile.
struct ReportCopyFactsPlan {
  const ReportCopyFacts* kept = nullptr;
  std::vector<std::uint8_t> by_facts;
  std::vector<std::vector<std::uint32_t>> parse_of; // the files parsed for each cluster
  std::vector<std::vector<std::pair<ReportCopyKey, cluster_filters::OccurrenceFacts>>> worked_out;
};

// Views of the copies without their trees, for the judging of a cluster by its copies' values,
// which reads their texts only. None when a copy's file has no content.
std::optional<std::vector<cluster_filters::OccurrenceView>>
report_views_without_trees(std::span<const Fingerprint> members, std::string_view language,
                           const FileTable& files) {
  if (const auto* support = lang::language_support_by_name(language))
    language = support->name;
  std::vector<cluster_filters::OccurrenceView> views;
  views.reserve(members.size());
  for (const Fingerprint& m : members) {
    const auto source = files.bytes(m.file_id);
    if (!source)
      return std::nullopt;
    views.push_back(cluster_filters::OccurrenceView{.language = language,
                                                    .source = *source,
                                                    .start_byte = m.start_byte,
                                                    .end_byte = m.end_byte,
                                                    .tree = {},
                                                    .file_id = m.file_id,
                                                    .token_digests = nullptr});
  }
  return views;
}

// The per-copy values of every copy of cluster `index`, kept or worked out from the copy's tree
// (the trees of the copies without kept values are parsed by then).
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

JudgedCluster judge_cluster(const RankedCluster& ranked, const ReportInput& input,
                            const config::Config& config, const ReportFileFactsTable& facts,
                            cluster_filters::SnippetTrees& trees, const FileTable& files,
                            std::size_t index, ReportCopyFactsPlan* copy_plan) {
  ReportCluster cluster;
  cluster.id = ranked.id;
  cluster.weight = ranked.weight;
  cluster.size = ranked.members.size();
  cluster.canonical_node_count = ranked.members.empty() ? 0 : ranked.members.front().node_count;
  cluster.occurrences = build_occurrences(ranked, facts, files);
  cluster.occurrences_total = cluster.occurrences.size();
  cluster.occurrences_truncated = false;

  const RoutedCluster routed = route_cluster(ranked, input.file_table(), trees);
  cluster.signals = {ranked.structural, routed.token_jaccard, ranked.embedding_cos, routed.fused};
  cluster.bucket = std::string(bucket_key(routed.bucket));
  cluster.summary = cluster_summary(cluster.size, cluster.canonical_node_count, ranked.members,
                                    cluster.occurrences, files, cluster.signals);
  cluster.interpretation = bucket_interpretation(routed.bucket);
  cluster.category = "logic";

  const std::optional<std::string_view> language =
      cluster_language(ranked.members, input.file_table());
  const bool by_facts = copy_plan != nullptr && copy_plan->by_facts[index] != 0;
  std::optional<std::vector<cluster_filters::OccurrenceView>> views;
  std::vector<const cluster_filters::OccurrenceFacts*> copies;
  if (language && by_facts) {
    views = report_views_without_trees(ranked.members, *language, files);
    // A cluster all of whose copies are hidden is never put to the per-copy filters.
    if (!all_copies_hidden(ranked, facts, files))
      copies = report_copy_facts(ranked, index, *language, *copy_plan, trees, files);
  } else if (language) {
    const auto spans = cluster_filters::occurrence_spans(ranked.members);
    views = cluster_filters::occurrence_views(spans, *language, trees);
  }
  if (views && cluster_filters::is_data_cluster(*language, *views, ranked.content_literal_share))
    cluster.category = "data";

  const HideDecision decision = decide_hidden(cluster, ranked, input, config, facts, language,
                                              views, by_facts ? &copies : nullptr);
  return {std::move(cluster), decision};
}

// Judges clusters side by side, parsing the raw trees their judging reads and letting each go
// as soon as no cluster still to be judged reads it. A raw tree takes tens of bytes per source
// byte, so trees are parsed no further ahead than memory allows: clusters are taken up in judging
// order, and one whose new files would bring the files held over the budget (in source bytes)
// waits until trees have gone. The budget is the most that judging in waves of clusters, each
// file's tree held from the first wave reading it to the last, would hold at once; taking
// clusters up one by one never needs more. Within it, workers judge the clusters whose trees are
// ready while others parse, so a large file's parse holds up only the clusters that read it, not
// every worker. Letting trees go sooner, to be parsed again when a later cluster reads them, was
// tried: a bundled script that clusters all through the build read was then parsed again and
// again, and the memory its trees came and went in was not handed back either.
class ReportJudgingRun {
public:
  // `order`: the clusters to judge (indices into `input.clusters` and `slots`), in judging order.
  // The trees of `keep` (ascending) stay in the table after the build.
  ReportJudgingRun(const ReportInput& input, const config::Config& config,
                   const ReportFileFactsTable& facts, cluster_filters::SnippetTrees& trees,
                   std::vector<std::size_t> order,
                   const std::vector<std::vector<std::uint32_t>>& files_of,
                   std::vector<std::optional<JudgedCluster>>& slots,
                   std::span<const std::uint32_t> keep, ReportCopyFactsPlan* copy_plan)
      : input_(input), config_(config), facts_(facts), trees_(trees), files_(input.file_table()),
        order_(std::move(order)), files_of_(files_of), slots_(slots), keep_(keep),
        copy_plan_(copy_plan),
        new_bytes_(order_.size(), 0), pending_(order_.size(), 0) {
    plan();
  }

  // Fills the slot of every cluster of `order`; returns once every tree it parsed has gone.
  void run() {
    const std::size_t workers = std::max<std::size_t>(1, parallel::thread_count());
    parallel::for_each_index(
        workers, [&](std::size_t) { work(); }, 1, workers);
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

  void plan() {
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
    // The budget: the most that the trees of waves of clusters, each wave's files held from the
    // first wave reading them to the last, hold at once.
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
    std::int64_t held = 0;
    for (const std::int64_t c : change) {
      held += c;
      budget_ = std::max(budget_, static_cast<std::uint64_t>(std::max<std::int64_t>(held, 0)));
    }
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

  void work() {
    std::unique_lock lock(mutex_);
    try {
      for (;;) {
        if (failed_ || judged_ == order_.size())
          return;
        take_up();
        // Judging first: it lets trees go, and parses run ahead of it anyway.
        if (!ready_.empty()) {
          const std::size_t p = ready_.front();
          ready_.pop_front();
          judge(p, lock);
          continue;
        }
        if (!parses_.empty()) {
          const std::size_t k = parses_.front();
          parses_.pop_front();
          parse(k, lock);
          continue;
        }
        done_.wait(lock);
      }
    } catch (...) {
      if (!lock.owns_lock())
        lock.lock();
      failed_ = true;
      done_.notify_all();
      throw;
    }
  }

  void parse(std::size_t k, std::unique_lock<std::mutex>& lock) {
    const std::uint32_t id = file_state_[k].id;
    lock.unlock();
    (void)files_.syntax_tree(id);
    lock.lock();
    File& f = file_state_[k];
    f.parse = Parse::Done;
    for (const std::size_t p : f.waiting)
      if (--pending_[p] == 0)
        ready_.push_back(p);
    f.waiting = {};
    done_.notify_all();
  }

  void judge(std::size_t p, std::unique_lock<std::mutex>& lock) {
    const std::size_t i = order_[p];
    lock.unlock();
    JudgedCluster judged =
        judge_cluster(input_.clusters[i], input_, config_, facts_, trees_, files_, i, copy_plan_);
    // A hidden cluster reaches the report only through the hidden-cluster event: with no later
    // build to keep it for, all it shows goes here, side by side, not one by one after judging.
    if (judged.decision.hidden && input_.judgements == nullptr && !log_hidden_)
      judged.cluster = ReportCluster{};
    slots_[i].emplace(std::move(judged));
    lock.lock();
    std::vector<std::size_t> unread; // files no cluster still to come reads
    for (const std::uint32_t id : files_at(p)) {
      File& f = file_state_[local(id)];
      if (--f.uses_left == 0 && !f.held_before)
        unread.push_back(local(id));
    }
    if (!unread.empty()) {
      // Freeing a large tree takes a good part of what parsing it took: outside the lock. A
      // tree kept for the next build no longer counts against this one's budget either.
      lock.unlock();
      for (const std::size_t k : unread) {
        if (!std::binary_search(keep_.begin(), keep_.end(), file_state_[k].id))
          files_.forget_syntax_tree(file_state_[k].id);
      }
      lock.lock();
      for (const std::size_t k : unread)
        held_ -= file_state_[k].bytes;
    }
    ++judged_;
    done_.notify_all();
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

  // Fixed by `plan`.
  std::vector<std::size_t> local_of_;    // file id -> index into file_state_
  std::uint64_t budget_ = 0;             // source bytes
  std::vector<bool> reads_trees_;        // per position
  std::vector<std::uint64_t> new_bytes_; // per position: of the files it reads first

  // Under `mutex_`.
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<File> file_state_;
  std::vector<std::size_t> pending_; // per position: parses still awaited
  std::size_t next_ = 0;             // the next position to take up
  std::uint64_t held_ = 0;           // source bytes of the files taken up and not yet let go
  std::size_t judged_ = 0;
  std::deque<std::size_t> ready_;  // positions whose trees are all parsed
  std::deque<std::size_t> parses_; // files to parse
  bool failed_ = false;
};

// The ids of the cluster's files, ascending, each once.
std::vector<std::uint32_t> member_files(const RankedCluster& ranked) {
  std::vector<std::uint32_t> ids;
  ids.reserve(ranked.members.size());
  for (const Fingerprint& member : ranked.members)
    ids.push_back(member.file_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::uint64_t> file_versions(const FileTable& files,
                                         std::span<const std::uint32_t> ids) {
  std::vector<std::uint64_t> versions;
  versions.reserve(ids.size());
  for (const std::uint32_t id : ids)
    versions.push_back(files.version(id));
  return versions;
}

// Which clusters this build takes from the earlier one, by cluster index (1: taken).
using CarriedJudgements = std::vector<std::uint8_t>;

// Fills the slots of the clusters an earlier build judged with what it found, and empties their
// file lists (they read no tree). The entries taken stay kept as they are; the others go.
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

// The files whose raw trees stay in the table after a build that took most of its judgements from
// the last one: the clusters judged again are those over the files being edited, and the next
// edit judges them again. Only while their sources come to at most `kHotTreeBytes`, since a raw
// tree takes tens of bytes per source byte; the trees an earlier build kept and this one does not
// are let go.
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
    log::debug("kovrix_core::report", "report judgements taken from the last build",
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

// Keeps this build's judgements, in place of the earlier ones: those taken from the earlier build
// stay as they were, the others are kept with a copy of their cluster and its files' versions
// (the first of several clusters under one id).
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
    kept.by_id.try_emplace(
        ranked.id, ReportJudgements::Kept::Entry{
                       ranked, file_versions(input.file_table(), member_files(ranked)), *slots[i],
                       kept.builds});
  }
}

// Decides which of the clusters still to judge (`order`) are judged by their copies' per-copy
// values, and which files each cluster has parsed for it (`plan.parse_of`, by cluster index):
// for those, only the files of copies without kept values; for the others, all their files.
// Every cluster of a language whose hide rules all read one copy at a time is: its copies'
// values are worked out file by file, each tree going as soon as its file's copies are measured,
// where judging cluster by cluster holds a file's tree from the first cluster reading it to the
// last. False when no cluster is.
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

// How far beyond the largest file the sources of the files measured at once may go.
constexpr std::uint64_t kMeasuredHeadroomBytes = std::uint64_t{2} << 20;
// How many copies of one file a worker measures at a time: few enough that a bundle's thousands
// of copies spread over every worker, enough that taking them costs little.
constexpr std::size_t kCopiesPerRun = 8;

// Works out, file by file and side by side, the per-copy values of the copies of the clusters
// judged by them that have no kept value (but not those of a cluster whose copies are all
// hidden: no filter reads them), adding them to `kept`, and empties those clusters' parse lists:
// each file's tree is parsed, read for all its copies by whichever workers are free and let go at
// once (unless the table held it before or it stays for the next build).
void work_out_copy_facts(const ReportInput& input, std::span<const std::size_t> order,
                         const ReportFileFactsTable& facts, cluster_filters::SnippetTrees& trees,
                         std::span<const std::uint32_t> keep, ReportCopyFacts& kept,
                         ReportCopyFactsPlan& plan) {
  const FileTable& files = input.file_table();
  struct Copy {
    ReportCopyKey key;
    std::string_view language;
  };
  // The copies to measure, by file, each once however many clusters hold it.
  std::unordered_map<std::uint32_t, std::vector<Copy>> by_file;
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
  std::vector<std::pair<std::uint32_t, std::vector<Copy>>> work(
      std::make_move_iterator(by_file.begin()), std::make_move_iterator(by_file.end()));
  by_file = {};
  // Largest first, so that no large file's parse is left to the end of the phase; by id among
  // equals, so the order does not hang on the map's.
  const auto size_of = [&](std::uint32_t id) {
    const auto bytes = files.bytes(id);
    return bytes ? bytes->size() : std::size_t{0};
  };
  std::sort(work.begin(), work.end(), [&](const auto& x, const auto& y) {
    const std::size_t sx = size_of(x.first);
    const std::size_t sy = size_of(y.first);
    return sx != sy ? sx > sy : x.first < y.first;
  });
  if (work.empty())
    return; // no worker is started for nothing: a save often measures no copy
  // Every copy's values, in the copies' order; each slot is written by the one worker that
  // measures its copy.
  std::vector<std::vector<cluster_filters::OccurrenceFacts>> found(work.size());
  for (std::size_t k = 0; k < work.size(); ++k)
    found[k].resize(work[k].second.size());
  std::vector<std::uint8_t> held_before(work.size(), 0);
  const auto measure = [&](std::size_t k, std::size_t begin, std::size_t end) {
    const std::uint32_t id = work[k].first;
    for (std::size_t c = begin; c < end; ++c) {
      const Copy& copy = work[k].second[c];
      const std::array<cluster_filters::OccurrenceSpan, 1> span{cluster_filters::OccurrenceSpan{
          .start_byte = copy.key.start_byte, .end_byte = copy.key.end_byte, .file_id = id}};
      const auto views = cluster_filters::occurrence_views(span, copy.language, trees);
      if (views)
        found[k][c] = cluster_filters::occurrence_facts(views->front());
    }
  };
  // A file starts only while the sources of the files being measured stay within the two largest
  // files' sizes and a little more, a file larger than that little more counting only when it is
  // the largest: a bundled script's tree takes tens of bytes per source byte, and two bundles
  // parsed side by side held both trees at once (a large file's tree lives in mappings of its
  // own, which go as soon as it is let go). The worker that parses a file measures its copies a
  // few at a time; a worker that can start no file measures them with it, so a bundle's
  // thousands of copies are not left to one thread while the others wait.
  std::vector<std::uint64_t> bytes(work.size());
  for (std::size_t k = 0; k < work.size(); ++k)
    bytes[k] = size_of(work[k].first);
  const std::uint64_t second = bytes.size() < 2 || bytes[1] > kMeasuredHeadroomBytes ? 0 : bytes[1];
  const std::uint64_t budget = bytes[0] + second + kMeasuredHeadroomBytes;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::vector<std::uint8_t> started(work.size(), 0);
  std::vector<std::size_t> next_copy(work.size(), 0); // the next copy to hand out
  std::vector<std::size_t> running(work.size(), 0);   // runs of copies handed out, not done
  std::vector<std::size_t> open;                      // files with copies to hand out, in order
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t first_waiting = 0;
  std::size_t done = 0;
  std::uint64_t in_flight = 0;
  bool failed = false;
  // Measures the next run of file `k`'s copies and, when that was its last, lets its tree go;
  // under the lock, which it gives up meanwhile (freeing a large tree takes a good part of what
  // parsing it took).
  const auto measure_run = [&](std::size_t k, std::unique_lock<std::mutex>& lock) {
    const std::size_t n = work[k].second.size();
    const std::size_t begin = next_copy[k];
    const std::size_t end = std::min(n, begin + kCopiesPerRun);
    next_copy[k] = end;
    if (end == n)
      std::erase(open, k);
    ++running[k];
    lock.unlock();
    measure(k, begin, end);
    lock.lock();
    if (--running[k] != 0 || next_copy[k] != n)
      return;
    const std::uint32_t id = work[k].first;
    if (held_before[k] == 0 && !std::binary_search(keep.begin(), keep.end(), id)) {
      lock.unlock();
      files.forget_syntax_tree(id);
      lock.lock();
    }
    in_flight -= bytes[k];
    ++done;
    changed.notify_all();
  };
  const std::size_t workers = std::max<std::size_t>(1, parallel::thread_count());
  parallel::for_each_index(
      workers,
      [&](std::size_t) {
        std::unique_lock lock(mutex);
        std::size_t mine = kNone; // the file this worker parsed and measures
        try {
          for (;;) {
            if (failed || done == work.size())
              return;
            if (mine != kNone && next_copy[mine] < work[mine].second.size()) {
              measure_run(mine, lock);
              continue;
            }
            mine = kNone;
            while (first_waiting < work.size() && started[first_waiting] != 0)
              ++first_waiting;
            std::size_t pick = kNone;
            for (std::size_t k = first_waiting; k < work.size(); ++k) {
              if (started[k] == 0 && (in_flight == 0 || in_flight + bytes[k] <= budget)) {
                pick = k;
                break;
              }
            }
            if (pick != kNone) {
              started[pick] = 1;
              in_flight += bytes[pick];
              const std::uint32_t id = work[pick].first;
              lock.unlock();
              held_before[pick] = files.has_syntax_tree(id) ? 1 : 0;
              (void)trees.tree_for_file(id);
              lock.lock();
              open.insert(std::upper_bound(open.begin(), open.end(), pick), pick);
              mine = pick;
              changed.notify_all();
              continue;
            }
            if (!open.empty()) {
              measure_run(open.front(), lock);
              continue;
            }
            changed.wait(lock);
          }
        } catch (...) {
          if (!lock.owns_lock())
            lock.lock();
          failed = true;
          changed.notify_all();
          throw;
        }
      },
      1, workers);
  for (std::size_t k = 0; k < work.size(); ++k)
    for (std::size_t c = 0; c < work[k].second.size(); ++c)
      kept.try_emplace(work[k].second[c].key, std::move(found[k][c]));
}

// The per-copy values to keep for the next build: those of every copy of the clusters this build
// judged by them, taken from this build's work or from the values kept before.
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

// How much a file's nearness to going counts for against the bytes a cluster's new files add:
// of the weights tried (1/2 to 8) the one that held the fewest trees at once on a standard
// library's worth of Python.
constexpr double kNearlyUnreadWeight = 4.0;

} // namespace

// The clusters of `order` (indices into `files_of`) in an order that holds each file's tree over
// a short stretch: a cluster whose files are all parsed is judged at once, since it can only let
// trees go; otherwise the next cluster is one reading a file already parsed that parses the fewest
// new bytes and brings its parsed files nearest to having no reader left (a file's bytes over
// its readers still to come), and only with no file parsed the first cluster left in `order`.
// Judging by the order of their first file instead held the large files of a tree across most
// of the build, read as they are by clusters all through it. Trees the table holds already cost
// nothing.
std::vector<std::size_t>
short_lived_tree_order(std::span<const std::size_t> order,
                       const std::vector<std::vector<std::uint32_t>>& files_of,
                       const FileTable& files) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  enum class State : std::uint8_t { Unparsed, Parsed, Unread };
  struct File {
    std::uint64_t bytes = 0;
    std::size_t left = 0;             // readers not yet in the order
    std::vector<std::size_t> readers; // positions in `order`
    State state = State::Unparsed;
  };
  std::unordered_map<std::uint32_t, std::size_t> local;
  std::vector<File> file;
  std::vector<std::vector<std::size_t>> files_at(order.size());
  std::vector<std::uint64_t> unparsed(order.size(), 0); // bytes of the files still to parse
  for (std::size_t p = 0; p < order.size(); ++p) {
    for (const std::uint32_t id : files_of[order[p]]) {
      const auto [at, added] = local.try_emplace(id, file.size());
      if (added) {
        File f;
        if (!files.has_syntax_tree(id))
          if (const auto bytes = files.bytes(id))
            f.bytes = bytes->size();
        file.push_back(std::move(f));
      }
      File& f = file[at->second];
      f.readers.push_back(p);
      ++f.left;
      unparsed[p] += f.bytes;
      files_at[p].push_back(at->second);
    }
  }
  std::vector<std::size_t> out;
  out.reserve(order.size());
  std::vector<std::uint8_t> taken(order.size(), 0);
  std::deque<std::size_t> free_now; // positions whose files are all parsed
  for (std::size_t p = 0; p < order.size(); ++p)
    if (unparsed[p] == 0)
      free_now.push_back(p);
  std::vector<std::size_t> parsed; // files parsed and still read, unordered
  const auto take = [&](std::size_t p) {
    taken[p] = 1;
    out.push_back(order[p]);
    for (const std::size_t k : files_at[p])
      if (--file[k].left == 0)
        file[k].state = State::Unread;
  };
  std::vector<std::size_t> seen(order.size(), kNone); // the step that last scored a position
  std::size_t first_left = 0;
  for (std::size_t step = 0; out.size() < order.size(); ++step) {
    while (!free_now.empty()) {
      const std::size_t p = free_now.front();
      free_now.pop_front();
      if (taken[p] == 0)
        take(p);
    }
    if (out.size() == order.size())
      break;
    std::erase_if(parsed, [&](std::size_t k) { return file[k].state == State::Unread; });
    std::size_t best = kNone;
    double best_score = 0;
    for (const std::size_t k : parsed) {
      // A file read all through the build stays parsed over many steps: its readers already
      // judged are not gone over again at each.
      std::erase_if(file[k].readers, [&](std::size_t p) { return taken[p] != 0; });
      for (const std::size_t p : file[k].readers) {
        if (seen[p] == step)
          continue;
        seen[p] = step;
        double nearly_unread = 0;
        for (const std::size_t j : files_at[p])
          if (file[j].state == State::Parsed)
            nearly_unread += static_cast<double>(file[j].bytes) / static_cast<double>(file[j].left);
        const double score = static_cast<double>(unparsed[p]) - kNearlyUnreadWeight * nearly_unread;
        if (best == kNone || score < best_score || (score == best_score && p < best)) {
          best = p;
          best_score = score;
        }
      }
    }
    if (best == kNone) {
      while (taken[first_left] != 0)
        ++first_left;
      best = first_left;
    }
    for (const std::size_t k : files_at[best]) {
      if (file[k].state != State::Unparsed)
        continue;
      file[k].state = State::Parsed;
      parsed.push_back(k);
      for (const std::size_t p : file[k].readers) {
        unparsed[p] -= file[k].bytes;
        if (unparsed[p] == 0 && taken[p] == 0 && p != best)
          free_now.push_back(p);
      }
    }
    take(best);
  }
  return out;
}

namespace {

// Every cluster judged, in the clusters' order (each slot filled). Clusters are judged in an
// order that holds each file's tree over a short stretch; the order of judging changes no result.
std::vector<std::optional<JudgedCluster>> judge_report_clusters(const ReportInput& input,
                                                 const config::Config& config,
                                                 cluster_filters::SnippetTrees& trees,
                                                 ReportStepClock& clock) {
  const std::size_t count = input.clusters.size();
  std::vector<std::vector<std::uint32_t>> files_of(count);
  parallel::for_each_index(
      count, [&](std::size_t i) { files_of[i] = member_files(input.clusters[i]); }, 64);
  std::vector<std::optional<JudgedCluster>> slots(count);
  // A cluster judged by an earlier build is taken from there and reads no tree now.
  CarriedJudgements carried(count, 0);
  if (input.judgements != nullptr)
    carried = reuse_judgements(input, files_of, slots);
  clock.step("reuse judgements", count);
  // The clusters still to judge, in the order of their first file: the copy values are worked
  // out in it, and the judging order starts from it.
  std::vector<std::size_t> order;
  order.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    if (!slots[i])
      order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const auto first = [&](std::size_t i) {
      return files_of[i].empty() ? std::numeric_limits<std::uint32_t>::max() : files_of[i].front();
    };
    return first(x) < first(y);
  });
  std::vector<std::uint32_t> ids;
  for (const std::size_t i : order)
    ids.insert(ids.end(), files_of[i].begin(), files_of[i].end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const ReportFileFactsTable facts(input, config, ids);
  const std::vector<std::uint32_t> hot = hot_files(input, files_of, slots);
  clock.step("file facts", ids.size());
  ReportCopyFacts kept_facts;
  if (input.judgements != nullptr)
    kept_facts = std::move(input.judgements->kept().copy_facts);
  ReportCopyFactsPlan copy_plan;
  const bool by_facts = plan_copy_facts(input, order, files_of, kept_facts, copy_plan);
  clock.step("plan copy values", order.size());
  if (by_facts)
    work_out_copy_facts(input, order, facts, trees, hot, kept_facts, copy_plan);
  clock.step("work out copy values", order.size());
  const std::size_t judging = order.size();
  const auto& parse_of = by_facts ? copy_plan.parse_of : files_of;
  std::vector<std::size_t> tree_order = short_lived_tree_order(order, parse_of, input.file_table());
  clock.step("order by trees", judging);
  ReportJudgingRun(input, config, facts, trees, std::move(tree_order), parse_of, slots, hot,
                   by_facts ? &copy_plan : nullptr)
      .run();
  clock.step("judge clusters", judging);
  if (input.judgements != nullptr) {
    keep_judgements(input, slots, carried);
    input.judgements->kept().hot_files = hot;
    input.judgements->kept().copy_facts =
        by_facts ? keep_copy_facts(input, copy_plan, std::move(kept_facts)) : ReportCopyFacts();
  }
  clock.step("keep judgements", count);
  return slots;
}

} // namespace

Report build_report(const ReportInput& input) {
  static const config::Config kDefaultConfig;
  const config::Config& config = input.config ? *input.config : kDefaultConfig;
  cluster_filters::SnippetTrees trees(input.file_table());

  // Clusters are judged in parallel and taken back in their ranked order; the hidden ones are
  // logged here, after the parallel part, so the log reads the same with any thread count.
  ReportStepClock clock;
  std::vector<std::optional<JudgedCluster>> judged =
      judge_report_clusters(input, config, trees, clock);

  // The shown clusters are weighed, ordered and checked for nesting where they were judged, and
  // moved once, into the report: a large tree's clusters take megabytes, and each fresh copy of
  // them cost a save tens of milliseconds in page faults alone.
  std::vector<ReportCluster*> shown;
  std::vector<const RankedCluster*> kept_ranked;
  std::uint64_t hidden_count = 0;
  std::uint64_t hidden_by_config = 0;
  for (std::size_t i = 0; i < judged.size(); ++i) {
    const RankedCluster& ranked = input.clusters[i];
    JudgedCluster& one = *judged[i];
    if (one.decision.hidden) {
      log_cluster_hidden(one.cluster, ranked, one.decision);
      ++hidden_count;
      hidden_by_config += one.decision.by_config ? 1U : 0U;
      continue;
    }
    shown.push_back(&one.cluster);
    kept_ranked.push_back(&ranked);
  }
  clock.step("take judged", shown.size());

  const RankingSettings settings = RankingSettings::from(config);
  for (ReportCluster* cluster : shown)
    weigh_cluster(*cluster, settings);
  std::stable_sort(shown.begin(), shown.end(), [](const ReportCluster* a, const ReportCluster* b) {
    return weight_order(*a, *b);
  });
  clock.step("reweigh", shown.size());
  // Only now, in the order the reader sees: a cluster whose copies all sit (nearly) inside the
  // copies of one shown above it is the same duplication again, whatever either's number of
  // copies. It is neither shown nor counted as hidden; its lines still count as duplicated.
  const std::vector<std::uint8_t> nested = nested_clusters(shown);
  std::vector<ReportCluster> kept;
  kept.reserve(shown.size() -
               static_cast<std::size_t>(std::count(nested.begin(), nested.end(), 1)));
  for (std::size_t k = 0; k < shown.size(); ++k)
    if (nested[k] == 0)
      kept.push_back(std::move(*shown[k]));
  judged = {};
  clock.step("drop nested", kept.size());
  log_bucket_distribution(kept, hidden_count);

  Report report;
  report.tool_version = std::string(kToolVersion);
  report.min_nodes = input.min_nodes;
  report.files_analysed = input.files_analysed;
  report.clusters_hidden = hidden_count;
  report.clusters_hidden_by_config = hidden_by_config;
  report.cache_stats = {input.cache_hits, input.cache_misses};
  report.metrics = repo_metrics(kept_ranked, input);
  // The lines above count the nested clusters' copies too (they are duplicated lines all the
  // same), but the cluster total is the one the reader is shown everywhere: the clusters listed.
  report.metrics.clusters_total = kept.size();
  clock.step("metrics", kept_ranked.size());
  report.schema_doc = std::string(kReportContext);
  report.action_hints = default_action_hints();
  report.boilerplate_hints =
      collect_boilerplate_hints(input.import_ranges, input.file_paths(), input.root, config);
  clock.step("boilerplate", input.import_ranges.size());
  report.embedding_provenance = input.embedding_provenance;
  report.clusters = std::move(kept);
  return report;
}

} // namespace kovrix::core::report
