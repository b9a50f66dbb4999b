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
#include "core/report/judge/build_log.h"
#include "core/report/judge/copy_facts.h"
#include "core/report/judge/file_facts.h"
#include "core/report/judge/judged_cluster.h"
#include "core/report/judge/judging_run.h"
#include "core/report/judge/kept_judgements.h"
#include "core/report/nesting.h"
#include "core/report/weights.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace kovrix::core::report {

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
    examples += ':';
    examples += std::to_string(index->line_of(p));
    examples += ':';
    examples += std::to_string(index->column_of(p));
  }
  std::string more;
  if (occurrences.size() > shown_count) {
    more = " (+";
    more += std::to_string(occurrences.size() - shown_count);
    more += " more)";
  }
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

// The clusters still to judge (those without a slot), in the order of their first file: the copy
// values are worked out in it, and the judging order starts from it.
std::vector<std::size_t> clusters_to_judge(const std::vector<std::vector<std::uint32_t>>& files_of,
                                           const std::vector<std::optional<JudgedCluster>>& slots) {
  std::vector<std::size_t> order;
  order.reserve(slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i)
    if (!slots[i])
      order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const auto first = [&](std::size_t i) {
      return files_of[i].empty() ? std::numeric_limits<std::uint32_t>::max() : files_of[i].front();
    };
    return first(x) < first(y);
  });
  return order;
}

// The files the clusters of `order` read, ascending, each once.
std::vector<std::uint32_t> files_read(std::span<const std::size_t> order,
                                      const std::vector<std::vector<std::uint32_t>>& files_of) {
  std::vector<std::uint32_t> ids;
  for (const std::size_t i : order)
    ids.insert(ids.end(), files_of[i].begin(), files_of[i].end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Every cluster judged, in the clusters' order (each slot filled). Clusters are judged in an
// order that holds each file's tree over a short stretch; the order of judging changes no result.
std::vector<std::optional<JudgedCluster>>
judge_report_clusters(const ReportInput& input, const config::Config& config,
                      cluster_filters::SnippetTrees& trees, ReportStepClock& clock) {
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
  const std::vector<std::size_t> order = clusters_to_judge(files_of, slots);
  const std::vector<std::uint32_t> ids = files_read(order, files_of);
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
  judge_clusters_in_order(input, config, facts, trees, std::move(tree_order), parse_of, slots, hot,
                          by_facts ? &copy_plan : nullptr);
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

namespace {

// The judged clusters a build shows, in the clusters' order, and what it hid.
struct ShownClusters {
  std::vector<ReportCluster*> shown;
  std::vector<const RankedCluster*> ranked;
  std::uint64_t hidden = 0;
  std::uint64_t hidden_by_config = 0;
};

// Takes the shown clusters out of `judged` where they lie and logs the hidden ones, here after
// the parallel part so that the log reads the same with any thread count.
ShownClusters take_shown(const ReportInput& input,
                         std::vector<std::optional<JudgedCluster>>& judged) {
  ShownClusters out;
  for (std::size_t i = 0; i < judged.size(); ++i) {
    const RankedCluster& ranked = input.clusters[i];
    JudgedCluster& one = *judged[i];
    if (one.decision.hidden) {
      log_cluster_hidden(one.cluster, ranked, one.decision);
      ++out.hidden;
      out.hidden_by_config += one.decision.by_config ? 1U : 0U;
      continue;
    }
    out.shown.push_back(&one.cluster);
    out.ranked.push_back(&ranked);
  }
  return out;
}

// The shown clusters in the order the reader sees them, without those nested in a cluster above
// them, moved once into the result: a large tree's clusters take megabytes, and each fresh copy
// of them would cost a save noticeably in page faults alone.
std::vector<ReportCluster> rank_shown(std::vector<ReportCluster*>& shown,
                                      const config::Config& config, ReportStepClock& clock) {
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
  return kept;
}

} // namespace

Report build_report(const ReportInput& input) {
  static const config::Config kDefaultConfig;
  const config::Config& config = input.config ? *input.config : kDefaultConfig;
  cluster_filters::SnippetTrees trees(input.file_table());

  // Clusters are judged in parallel and taken back in their ranked order.
  ReportStepClock clock;
  std::vector<std::optional<JudgedCluster>> judged =
      judge_report_clusters(input, config, trees, clock);
  ShownClusters shown = take_shown(input, judged);
  clock.step("take judged", shown.shown.size());
  std::vector<ReportCluster> kept = rank_shown(shown.shown, config, clock);
  judged = {};
  clock.step("drop nested", kept.size());
  log_bucket_distribution(kept, shown.hidden);

  Report report;
  report.tool_version = std::string(kToolVersion);
  report.min_nodes = input.min_nodes;
  report.files_analysed = input.files_analysed;
  report.clusters_hidden = shown.hidden;
  report.clusters_hidden_by_config = shown.hidden_by_config;
  report.cache_stats = {input.cache_hits, input.cache_misses};
  report.metrics = repo_metrics(shown.ranked, input);
  // The lines above count the nested clusters' copies too (they are duplicated lines all the
  // same), but the cluster total is the one the reader is shown everywhere: the clusters listed.
  report.metrics.clusters_total = kept.size();
  clock.step("metrics", shown.ranked.size());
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
