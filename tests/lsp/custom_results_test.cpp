/*
 * Checks how the records behind the server's answers become JSON: which members are written, in
 * what order, and when nothing is written at all. The sample builders return a fresh cluster,
 * report or session configuration, which the tests use as it is or change in a few members. One
 * test compares the compact text of each value with a literal. The other puts a bad path into a
 * record and expects no value, which `value_or_null` then turns into null.
 */
#include "lsp/custom_results.h"

#include "core/base/json/value.h"
#include "core/report/values.h"

#include <gtest/gtest.h>

#include <limits>

namespace kovrix::lsp {
namespace {

using Json = nlohmann::json;
namespace report = core::report;

report::ReportCluster sample_cluster() {
  report::ReportCluster c;
  c.id = "0123456789abcdef";
  // JSON has no NaN or infinity, so this weight and the infinite third signal must come out as
  // null. The other signals keep their values: 1.0 as `structural`, 0.5 as `token_jaccard` and
  // 0.75 as `fused`.
  c.weight = std::numeric_limits<double>::quiet_NaN();
  c.size = 4;
  c.canonical_node_count = 3;
  c.signals = {1.0, 0.5, std::numeric_limits<double>::infinity(), 0.75};
  c.bucket = "nearly_identical";
  c.category = "logic";
  // One copy is listed against a total of 2, yet the expected text has `occurrences_truncated` as
  // false: the writer does not work the flag out from the two counts.
  c.occurrences.push_back({"src/a.py", 0, 10, 1, 2, false});
  c.occurrences_total = 2;
  c.summary = "s";
  c.interpretation = "i";
  return c;
}

// `clusters_hidden_by_config` and `embedding_provenance` are left unset, so the expected text
// shows their defaults, 0 and null.
report::Report sample_report() {
  report::Report r;
  r.tool_version = "1.2.3";
  r.min_nodes = 30;
  r.files_analysed = 2;
  r.clusters_hidden = 1;
  r.cache_stats = {3, 4};
  r.metrics.analysed_loc = 100;
  r.metrics.duplicated_loc = 20;
  // 20 of 100 lines. As a double it is written `20.0`, not `20`.
  r.metrics.duplication_percent = 20.0;
  r.metrics.clusters_total = 1;
  r.metrics.duplicated_files = 2;
  r.metrics.threshold = {5.0, true, report::ThresholdSource::Config};
  r.metrics.per_file.push_back({"src/a.py", 50, 10, 20.0});
  r.schema_doc = "doc";
  r.action_hints.push_back({"bucket=near", "Merge."});
  r.boilerplate_hints.push_back({"imports", "python", "info", "Tidy.", {{"src/a.py", 0, 9}}});
  r.clusters.push_back(sample_cluster());
  return r;
}

core::live::SessionConfig sample_config() {
  core::live::SessionConfig config;
  config.workspace_root = "/ws";
  config.min_nodes = 30;
  config.languages = {"python", "rust"};
  config.cache_root = "/ws/.kovrix/cache";
  config.incremental = true;
  return config;
}

// The compact text of a written value. A refused one gives a marker that is not JSON, so a
// comparison fails with a readable message and the empty result is not dereferenced.
std::string text(const ValueResult& value) {
  return value ? core::json::compact_text(*value) : "<not written>";
}

TEST(CustomResultsTest, RecordsAreWrittenWithSortedKeysAndNullForTheAbsent) {
  auto config = sample_config();
  // The last three numbers are the attempted, indexed and failed subtrees: 5 = 4 + 1.
  config.embedding_provenance = report::EmbeddingProvenance{"ollama", "nomic", "v1", 768, 5, 4, 1};
  config.exclusion_config_path = "/ws/.kovrix.toml";
  // Members left unset here are still written: two empty cluster lists, and metrics of zeros with
  // the threshold source `none`.
  core::pipeline::ReportDelta delta;
  delta.from_generation = 3;
  delta.to_generation = 5;
  delta.clusters_removed = {"aaa"};
  delta.cache_stats = {1, 0};
  delta.tool_version = "1.2.3";
  // The two flags at the end are `recommended` and then `reachable`; the first model gives them
  // different values, so a swap would show. It also lacks a version and dimensions, which must be
  // written as null and not left out.
  const std::vector<core::live::EmbeddingModelInfo> models = {
      {"ollama", "nomic", std::nullopt, std::nullopt, false, true},
      {"ollama", "mxbai", "latest", 1024, true, true},
  };

  const struct {
    const char* name;
    std::string actual;
    const char* expected;
  } cases[] = {
      {"report: every member, non-finite floats null, texts kept",
       text(core::report::report_to_value(sample_report())),
       R"({"action_hints":[{"pattern":"bucket=near","recommendation":"Merge."}],)"
       R"("boilerplate_hints":[{"kind":"imports","language":"python","occurrences":)"
       R"([{"end_byte":9,"path":"src/a.py","start_byte":0}],"recommendation":"Tidy.",)"
       R"("severity":"info"}],"cache_stats":{"hits":3,"misses":4},)"
       R"("clusters":[{"bucket":"nearly_identical","canonical_node_count":3,)"
       R"("category":"logic","id":"0123456789abcdef","interpretation":"i",)"
       R"("occurrences":[{"end_byte":10,"end_line":2,"hidden":false,"path":"src/a.py",)"
       R"("start_byte":0,"start_line":1}],"occurrences_total":2,)"
       R"("occurrences_truncated":false,"signals":{"embedding_cos":null,"fused":0.75,)"
       R"("structural":1.0,"token_jaccard":0.5},"size":4,"summary":"s","weight":null}],)"
       R"("clusters_hidden":1,"clusters_hidden_by_config":0,"embedding_provenance":null,)"
       R"("files_analysed":2,)"
       R"("metrics":{"analysed_loc":100,"clusters_total":1,"duplicated_files":2,)"
       R"("duplicated_loc":20,"duplication_percent":20.0,"per_file":[{"analysed_loc":50,)"
       R"("duplicated_loc":10,"duplication_percent":20.0,"path":"src/a.py"}],)"
       R"("threshold":{"breached":true,"percent":5.0,"source":"config"}},"min_nodes":30,)"
       R"("schema_doc":"doc","tool_version":"1.2.3"})"},
      {"delta", text(delta_to_value(delta)),
       R"({"cache_stats":{"hits":1,"misses":0},"clusters_added":[],)"
       R"("clusters_removed":["aaa"],"clusters_updated":[],"from_generation":3,)"
       R"("metrics":{"analysed_loc":0,"clusters_total":0,"duplicated_files":0,)"
       R"("duplicated_loc":0,"duplication_percent":0.0,"per_file":[],)"
       R"("threshold":{"breached":false,"percent":0.0,"source":"none"}},)"
       R"("to_generation":5,"tool_version":"1.2.3"})"},
      {"clusters of a file without a match", text(file_clusters_to_value({"src/a.py", {}, 0})),
       R"({"clusters":[],"path":"src/a.py","total_occurrences":0})"},
      {"find similar", text(find_similar_result_to_value({{}, 0, true})),
       R"({"below_min_nodes":true,"clusters":[],"total_occurrences":0})"},
      {"session config with everything", text(session_config_to_value(config)),
       R"({"cache_root":"/ws/.kovrix/cache","embedding_provenance":{"attempted_subtrees":5,)"
       R"("dimensions":768,"failed_subtrees":1,"indexed_subtrees":4,"model_id":"nomic",)"
       R"("model_version":"v1","provider_id":"ollama"},)"
       R"("exclusion_config_path":"/ws/.kovrix.toml","incremental":true,)"
       R"("languages":["python","rust"],"min_nodes":30,"workspace_root":"/ws"})"},
      {"session config without provenance or exclusions",
       text(session_config_to_value(sample_config())),
       R"({"cache_root":"/ws/.kovrix/cache","embedding_provenance":null,)"
       R"("exclusion_config_path":null,"incremental":true,"languages":["python","rust"],)"
       R"("min_nodes":30,"workspace_root":"/ws"})"},
      {"models", core::json::compact_text(embedding_models_to_value(models)),
       R"([{"dimensions":null,"model_id":"nomic","model_version":null,"provider_id":"ollama",)"
       R"("reachable":true,"recommended":false},{"dimensions":1024,"model_id":"mxbai",)"
       R"("model_version":"latest","provider_id":"ollama","reachable":true,)"
       R"("recommended":true}])"},
  };
  // Compared as text, because comparing parsed values would miss a wrong key order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual, c.expected);
  }
}

// Each case has a bad path in a different place while the rest of the record stays valid. One such
// path must void the whole value; dropping or altering just that entry would fail here.
TEST(CustomResultsTest, APathThatIsNotUtf8MakesTheWholeAnswerNull) {
  // The byte 0xFF occurs nowhere in UTF-8. A hex escape takes in every hex digit that follows it,
  // so the next character must not be one; the dot ends it here.
  const std::string bad = "src/\xff.py";
  auto occurrence = sample_report();
  occurrence.clusters[0].occurrences[0].path = bad;
  auto per_file = sample_report();
  per_file.metrics.per_file[0].path = bad;
  auto boilerplate = sample_report();
  boilerplate.boilerplate_hints[0].occurrences[0].path = bad;
  auto root = sample_config();
  root.workspace_root = "/w\xff";
  auto exclusion = sample_config();
  exclusion.exclusion_config_path = "/ws/\xff.toml";
  core::pipeline::ReportDelta delta;
  // Copied after the path was spoiled above; taken earlier, the delta would hold a valid cluster
  // and be written.
  delta.clusters_updated = occurrence.clusters;

  const struct {
    const char* name;
    ValueResult value;
  } cases[] = {
      {"occurrence path", core::report::report_to_value(occurrence)},
      {"per-file path", core::report::report_to_value(per_file)},
      {"boilerplate path", core::report::report_to_value(boilerplate)},
      {"updated cluster of a delta", delta_to_value(delta)},
      {"requested file", file_clusters_to_value({bad, {}, 0})},
      {"workspace root", session_config_to_value(root)},
      {"exclusion file", session_config_to_value(exclusion)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.value.has_value());
    EXPECT_TRUE(value_or_null(c.value).is_null());
  }
}

} // namespace
} // namespace kovrix::lsp
