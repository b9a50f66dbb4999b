/*
 * Builds report records field by field, without running an analysis, and offers two small helpers
 * that read them. The full report takes both its clusters from sample_cluster and then overrides
 * fields, so a change to the base values there reaches the report too. The action hints and the
 * second cluster's interpretation come from core instead of literals, so a change in core changes
 * the report.
 */
#include "tests/support/sample_report.h"

#include "core/report/bucket.h"
#include "core/report/json.h"

#include <gtest/gtest.h>

#include <utility>

namespace kovrix::testing {

using core::report::ReportCluster;
using core::report::ReportOccurrence;

ReportCluster sample_cluster(std::string id, std::string bucket_key, std::string path_a,
                             std::string path_b) {
  ReportCluster c;
  c.id = std::move(id);
  c.weight = 12.345;
  // This count, occurrences_total and the summary repeat the length of the occurrence list; a
  // caller that adds an occurrence must update all three.
  c.size = 2;
  c.canonical_node_count = 57;
  c.signals = {.structural = 1.0, .token_jaccard = 0.985, .embedding_cos = 0.0, .fused = 0.995};
  c.bucket = std::move(bucket_key);
  c.category = "logic";
  c.occurrences = {
      ReportOccurrence{.path = std::move(path_a),
                       .start_byte = 0,
                       .end_byte = 10,
                       .start_line = 1,
                       .end_line = 1,
                       .hidden = false},
      ReportOccurrence{.path = std::move(path_b),
                       .start_byte = 4,
                       .end_byte = 14,
                       .start_line = 1,
                       .end_line = 2,
                       .hidden = false},
  };
  c.occurrences_total = 2;
  c.summary = "2 copies across 2 files";
  // The three escaped bytes are an em dash in UTF-8. The space after the last escape ends it; a
  // hex digit there would be read as part of it.
  c.interpretation = "Identical code. Safe to extract \xE2\x80\x94 every copy is the same. "
                     "(Type-1 or Type-2 exact clone)";
  return c;
}

core::report::Report sample_report() {
  core::report::Report r;
  r.tool_version = "0.32.0";
  r.min_nodes = 20;
  r.files_analysed = 14;
  r.clusters_hidden = 3;
  r.clusters_hidden_by_config = 1;
  r.cache_stats = {.hits = 12, .misses = 3};
  r.metrics.analysed_loc = 1200;
  r.metrics.duplicated_loc = 148;
  // 148 of 1200 lines is 12.33 percent, below the threshold of 15, hence breached is false.
  r.metrics.duplication_percent = 12.333333333333334;
  r.metrics.clusters_total = 2;
  r.metrics.duplicated_files = 4;
  r.metrics.threshold = {
      .percent = 15.0, .breached = false, .source = core::report::ThresholdSource::Config};
  // Holds line feeds, quotes, angle brackets and an ampersand, which JSON or HTML output has to
  // escape.
  r.schema_doc = "# Reading this report\n\nClusters are <worst> first & \"ranked\".\n";
  r.action_hints = core::report::default_action_hints();
  r.boilerplate_hints = {core::report::ReportBoilerplateHint{
      .kind = "imports",
      .language = "python",
      .severity = "info",
      .recommendation = "Group the repeated imports in one module.",
      .occurrences = {{.path = "a.py", .start_byte = 0, .end_byte = 20},
                      {.path = "b.py", .start_byte = 0, .end_byte = 20}}}};
  r.embedding_provenance = core::report::EmbeddingProvenance{.provider_id = "ollama",
                                                             .model_id = "nomic-embed-text",
                                                             .model_version = "0a109f422b47",
                                                             .dimensions = 768,
                                                             .attempted_subtrees = 40,
                                                             .indexed_subtrees = 38,
                                                             .failed_subtrees = 1};

  // The heavier cluster goes first: 48.5 against 7.125.
  ReportCluster first = sample_cluster("3f2a9c0d11e4b7a8", "identical", "src/a.rs", "src/b.rs");
  first.weight = 48.5;
  ReportCluster second =
      sample_cluster("0b1c2d3e4f506172", "nearly_identical", "data/x.py", "data/y.py");
  second.category = "data";
  second.weight = 7.125;
  second.size = 3;
  second.canonical_node_count = 210;
  second.signals = {.structural = 0.995, .token_jaccard = 1.0, .embedding_cos = 0.0, .fused = 0.9};
  second.summary = "3 copies across 2 files";
  second.interpretation =
      core::report::bucket_interpretation(core::report::CloneBucket::NearlyIdentical);
  // The third occurrence copies the second, path included, so there are 3 copies in 2 files and
  // the report's duplicated_files stays at 4.
  second.occurrences.push_back(second.occurrences.back());
  second.occurrences.back().start_byte = 40;
  second.occurrences_total = 3;
  r.clusters = {first, second};
  return r;
}

// The expectation is not fatal, so after a failed write the caller still gets whatever text was
// produced.
std::string compact_json(const core::report::Report& report) {
  std::string out;
  EXPECT_TRUE(core::report::write_report_json(report, out).has_value());
  return out;
}

std::vector<std::string> cluster_ids(const std::vector<ReportCluster>& clusters) {
  std::vector<std::string> out;
  for (const auto& c : clusters)
    out.push_back(c.id);
  return out;
}

} // namespace kovrix::testing
