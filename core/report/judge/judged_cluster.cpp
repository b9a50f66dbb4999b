/*
 * Turns one ranked cluster into its report record and decides whether the report hides it.
 * judge_cluster builds the occurrences, routes the cluster to a bucket with its signals, then gets
 * views of the copies, either with trees or, when the copy plan says so, with text alone beside
 * per-copy values. Those views settle whether the cluster is data and feed the hide filters.
 * decide_hidden comes last because it reads the finished record: configuration first, then hidden
 * occurrences, then noise and the filters.
 */
#include "core/report/judge/judged_cluster.h"

#include "core/base/log.h"
#include "core/lang/language.h"
#include "core/report/bucket.h"
#include "core/report/bucket_assignment.h"
#include "core/report/hide/cluster_filters.h"
#include "core/report/hide/occurrence_facts.h"
#include "core/report/judge/build_log.h"
#include "core/report/judge/copy_facts.h"
#include "core/report/location.h"

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::report {

namespace {

// Clusters this large whose copies share almost no structure yet embed alike are the embedding
// model matching on size and vocabulary, not real clones.
constexpr std::uint64_t kNoiseMinNodes = 500;
// Both bounds are needed together: a structural score strictly below this one and an embedding
// score at or above the next.
constexpr double kNoiseMaxStructural = 0.1;
constexpr double kNoiseMinEmbedding = 0.8;
// Strictly more copies than this: a cluster of 10 is not noise by this rule, one of 11 can be.
constexpr std::uint64_t kNoiseMinSize = 10;

// Gives one occurrence per member, in member order. A file without a path leaves the occurrence's
// path empty and cannot hide it by path.
std::vector<ReportOccurrence> build_occurrences(const RankedCluster& ranked,
                                                const ReportFileFactsTable& facts,
                                                const FileTable& files) {
  std::vector<ReportOccurrence> out;
  out.reserve(ranked.members.size());
  for (const Fingerprint& m : ranked.members) {
    ReportOccurrence o;
    o.start_byte = m.start_byte;
    o.end_byte = m.end_byte;
    // The lookup is unchecked, so every member's file has to be among the ids the table was built
    // for.
    const ReportFileFacts& file = facts.of(m.file_id);
    if (file.has_path) {
      o.path = file.relative;
      o.hidden = file.hidden_path;
    }
    // Without a line index the line numbers keep their defaults and the generated-code marker is
    // not consulted.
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
    // A file of unknown language proves no difference, so one known language beside unknown ones
    // still counts as the same.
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
  // This branch and the one over trees below apply the same tests under the same conditions. A
  // change to one belongs in the other too, or the verdict would depend on how the cluster was
  // judged.
  if (copies != nullptr) {
    // Judged by its copies' values: the views carry no trees.
    bool hide = cluster_filters::signature_filter(*copies) ||
                cluster_filters::body_filter(*copies) || cluster_filters::item_filter(*copies) ||
                cluster_filters::framework_filter(language, views, *copies);
    // Combined with the earlier result, so this test can add a reason to hide but not undo one.
    if (bucket == CloneBucket::SameBehavior)
      hide = cluster_filters::decorator_filter(*copies) || hide;
    // Only for copies within a single file: two copies in one file can reach the member-list test,
    // one copy in each of two files cannot.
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

HideDecision decide_hidden(const ReportCluster& cluster, const RankedCluster& ranked,
                           const ReportInput& input, const config::Config& config,
                           const ReportFileFactsTable& facts,
                           std::optional<std::string_view> language,
                           const std::optional<std::vector<cluster_filters::OccurrenceView>>& views,
                           const std::vector<const cluster_filters::OccurrenceFacts*>* copies) {
  const CloneBucket bucket = cluster.clone_bucket();
  HideDecision d;
  // The two drops are worked out independently, so a cluster that is both data and structural-only
  // can carry both flags. Either one settles the decision before paths or filters are looked at.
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
          // With three copies, two under built-in hidden paths and one hidden only by a user's
          // pattern, this fails for the third, so the hiding is put down to the configuration.
          const ReportFileFacts& file = facts.of(m.file_id);
          return file.has_path && (file.builtin_hidden_path || file.generated_header);
        });
    return d;
  }
  // The bucket alone is enough; otherwise all four limits must be met. With 600 nodes, structural
  // 0.05 and embedding 0.85, a cluster of 12 copies is noise and one of 10 is not.
  bool noise =
      bucket == CloneBucket::LooselySimilar ||
      (cluster.canonical_node_count > kNoiseMinNodes &&
       cluster.signals.structural < kNoiseMaxStructural &&
       cluster.signals.embedding_cos >= kNoiseMinEmbedding && cluster.size > kNoiseMinSize);
  // Lifts either kind of noise, but leaves the filters below their say. The members are walked
  // only when the answer can matter.
  if (noise && config.allow_cross_language_comparison &&
      languages_differ(ranked, input.file_table()))
    noise = false;
  bool filtered = false;
  // Without one language or without views no filter runs, and noise alone decides.
  if (language && views)
    filtered = hidden_by_filters(cluster, bucket, ranked, *language, *views, copies);
  d.hidden = noise || filtered;
  return d;
}

// Views of the copies without their trees, for the judging of a cluster by its copies' values,
// which reads their texts only. None when a copy's file has no content.
std::optional<std::vector<cluster_filters::OccurrenceView>>
report_views_without_trees(std::span<const Fingerprint> members, std::string_view language,
                           const FileTable& files) {
  // Uses the name the language support itself carries, when there is one; otherwise the given name
  // stands.
  if (const auto* support = lang::language_support_by_name(language))
    language = support->name;
  std::vector<cluster_filters::OccurrenceView> views;
  views.reserve(members.size());
  for (const Fingerprint& m : members) {
    const auto source = files.bytes(m.file_id);
    // One copy without content gives up the views of the whole cluster, which then goes without
    // the data test and the filters.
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

} // namespace

JudgedCluster judge_cluster(const RankedCluster& ranked, const ReportInput& input,
                            const config::Config& config, const ReportFileFactsTable& facts,
                            cluster_filters::SnippetTrees& trees, const FileTable& files,
                            std::size_t index, ReportCopyFactsPlan* copy_plan) {
  ReportCluster cluster;
  cluster.id = ranked.id;
  cluster.weight = ranked.weight;
  cluster.size = ranked.members.size();
  // The first member's node count stands for the whole cluster; an empty cluster gets 0.
  cluster.canonical_node_count = ranked.members.empty() ? 0 : ranked.members.front().node_count;
  cluster.occurrences = build_occurrences(ranked, facts, files);
  cluster.occurrences_total = cluster.occurrences.size();
  cluster.occurrences_truncated = false;

  // Routing comes before the rest because the signals, the bucket, the summary and the
  // interpretation are all filled from its result.
  const RoutedCluster routed = route_cluster(ranked, input.file_table(), trees);
  cluster.signals = {ranked.structural, routed.token_jaccard, ranked.embedding_cos, routed.fused};
  cluster.bucket = std::string(bucket_key(routed.bucket));
  cluster.summary = cluster_summary(cluster.size, cluster.canonical_node_count, ranked.members,
                                    cluster.occurrences, files, cluster.signals);
  cluster.interpretation = bucket_interpretation(routed.bucket);
  // Stands unless the data test below succeeds, and so also for a cluster without one language or
  // without views.
  cluster.category = "logic";

  const std::optional<std::string_view> language =
      cluster_language(ranked.members, input.file_table());
  // Looked up by the cluster's index in the run, not its place in the judging order. Without a
  // plan the cluster is judged over trees.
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
  // Has to come before decide_hidden, which asks whether the cluster is data. Views exist only
  // when a language does, so reading `language` here is sound.
  if (views && cluster_filters::is_data_cluster(*language, *views, ranked.content_literal_share))
    cluster.category = "data";

  // A non-null pointer is what selects judging by values. The list behind it is left empty when
  // all copies are hidden, which works because decide_hidden then returns before any filter reads
  // it.
  const HideDecision decision = decide_hidden(cluster, ranked, input, config, facts, language,
                                              views, by_facts ? &copies : nullptr);
  return {std::move(cluster), decision};
}

void log_cluster_hidden(const ReportCluster& cluster, const RankedCluster& ranked,
                        const HideDecision& decision) {
  // Returns before anything of the cluster is read: with this event off, the judging run may
  // already have emptied a hidden cluster's record.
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

} // namespace kovrix::core::report
