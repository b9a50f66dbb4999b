/*
 * Renders a finished report in two forms, by appending to one string from top to bottom. The text
 * report walks the whole report, from repository totals through hints to the clusters, and passes
 * hint and cluster texts through one escaping helper. The two cluster functions write the start of
 * a Markdown document into a string the caller owns. The heading holds the title line, so it has
 * to be appended before the facts.
 */
#include "core/render/text.h"

#include "core/base/text.h"
#include "core/report/bucket.h"

#include <string_view>

namespace kovrix::core::render {

using text::fixed_f64;

// A text taken from the report, with control characters escaped: the summaries name files, and
// a file name (or a report read back from disk) may carry escape sequences or line breaks.
static std::string shown(std::string_view s) {
  return text::escape_controls(s);
}

std::string render_text(const report::Report& report) {
  const report::RepoMetrics& m = report.metrics;
  std::string out;
  // The cluster count covers the clusters listed below; hidden ones appear only as a number and
  // get no block.
  out += "kovrix " + report.tool_version + " -- " + std::to_string(report.files_analysed) +
         " file(s), " + std::to_string(report.clusters.size()) + " cluster(s), " +
         std::to_string(report.clusters_hidden) + " hidden\n";
  // In a report from build_report the duplicated lines include those of nested clusters that were
  // dropped from the list, so this share can cover code that no block below shows.
  out += "repo: " + fixed_f64(m.duplication_percent, 1) + "% duplicated (" +
         std::to_string(m.duplicated_loc) + " / " + std::to_string(m.analysed_loc) + " LOC, " +
         std::to_string(m.clusters_total) + " clusters across " +
         std::to_string(m.duplicated_files) + " files)\n";
  // Without a threshold source there is no verdict to print. The verdict is the stored flag; the
  // percentages are not compared again here.
  if (m.threshold.source != report::ThresholdSource::None)
    out += "threshold: " + fixed_f64(m.threshold.percent, 2) + "% (" +
           (m.threshold.breached ? "breached" : "ok") + ")\n";
  if (const auto& p = report.embedding_provenance)
    out += "embeddings: " + p->provider_id + "/" + p->model_id + "@" + p->model_version + " (" +
           std::to_string(p->dimensions) + "-d)\n";
  else
    out += "embeddings: off\n";
  // The line is left out only when both counters are zero, so 0 hits with 5 misses still prints.
  if (report.cache_stats.hits != 0 || report.cache_stats.misses != 0)
    out += "cache: " + std::to_string(report.cache_stats.hits) + " hit / " +
           std::to_string(report.cache_stats.misses) + " miss\n";

  out += "-- action hints --\n";
  for (const report::ActionHint& hint : report.action_hints)
    out += "  [" + shown(hint.pattern) + "] " + shown(hint.recommendation) + "\n";
  // This title disappears with an empty list, while the action hints title is printed regardless.
  if (!report.boilerplate_hints.empty()) {
    out += "-- boilerplate hints --\n";
    for (const report::ReportBoilerplateHint& hint : report.boilerplate_hints)
      out += "  [" + shown(hint.language) + "/" + shown(hint.kind) + "] " +
             shown(hint.recommendation) + " (" + std::to_string(hint.occurrences.size()) +
             " occurrence(s))\n";
  }

  // The number is the position in this report, counted from 1; the bracketed id is what identifies
  // the cluster.
  std::size_t n = 0;
  for (const report::ReportCluster& cluster : report.clusters) {
    const bool data = cluster.is_data();
    out += "#" + std::to_string(++n) + " [" + shown(cluster.id) + "]" +
           (data ? " [data table]" : "") + " weight=" + fixed_f64(cluster.weight, 2) +
           " size=" + std::to_string(cluster.size) +
           " nodes=" + std::to_string(cluster.canonical_node_count) + "\n";
    out += "  " + shown(cluster.summary) + "\n";
    out += "  :: ";
    // A data cluster gets the fixed advice in place of its stored interpretation, which
    // render_cluster_heading still shows.
    out += data ? std::string(report::kDataClusterAdvice) : shown(cluster.interpretation);
    out += "\n";
  }
  return out;
}

void render_cluster_heading(std::string& out, const report::ReportCluster& cluster) {
  out += "# Kovrix cluster `" + cluster.id + "`\n\n";
  if (!cluster.summary.empty())
    out += cluster.summary + "\n\n";
  // A cluster document shows the stored interpretation, data clusters included.
  if (!cluster.interpretation.empty())
    out += "_" + cluster.interpretation + "_\n\n";
}

void render_cluster_facts(std::string& out, const report::ReportCluster& cluster) {
  const report::ReportSignals& s = cluster.signals;
  out += "- weight: `" + fixed_f64(cluster.weight, 2) + "`\n";
  out += "- size: `" + std::to_string(cluster.size) + "` nodes (canonical `" +
         std::to_string(cluster.canonical_node_count) + "`)\n";
  out += "- signals: structural=`" + fixed_f64(s.structural, 2) + "` jaccard=`" +
         fixed_f64(s.token_jaccard, 2) + "` embedding=`" + fixed_f64(s.embedding_cos, 2) +
         "` fused=`" + fixed_f64(s.fused, 2) + "`\n\n";
}

} // namespace kovrix::core::render
