/*
 * Checks the functions that turn reports and their parts into JSON values, next to the direct text
 * writer. A whole report must hold the same data by either route, though key order differs: the
 * text follows field order, the value sorts its keys. The put functions each add one named member
 * to an object the caller owns, and those that can fail on a bad path must leave that member out.
 */
#include "core/report/values.h"

#include "core/base/json/value.h"
#include "tests/support/sample_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kovrix::core::report {
namespace {

using Json = nlohmann::json;

// report_to_json has to match the compact writer byte for byte. The start and end checks pin the
// order by itself, in case both functions changed together.
TEST(ReportValuesTest, ReportTextIsTheCompactReportInFieldOrder) {
  const Report report = testing::sample_report();
  std::string text;
  ASSERT_TRUE(report_to_json(text, report).has_value());
  std::string expected;
  ASSERT_TRUE(write_report_json(report, expected, json::Layout::Compact).has_value());
  EXPECT_EQ(text, expected);
  EXPECT_TRUE(text.starts_with("{\"tool_version\":"));
  EXPECT_NE(text.find(",\"clusters\":[{"), std::string::npos);
  // Depends on the sample report having exactly one cluster hidden by configuration.
  EXPECT_TRUE(text.ends_with("}],\"clusters_hidden_by_config\":1}"));
}

// The value form and the text form are two routes to one report: the same members, at every
// level, with the same values (a non-finite float is null in both).
TEST(ReportValuesTest, TheReportValueHoldsEveryMemberOfTheReportText) {
  Report report = testing::sample_report();
  // Guards the sample: with a zero count or no clusters, the checks below would prove much less.
  ASSERT_NE(report.clusters_hidden_by_config, 0u);
  ASSERT_FALSE(report.clusters.empty());
  // Puts a null inside a nested object, so both routes have to treat a non-finite float alike
  // below the top level.
  report.clusters[0].signals.embedding_cos = std::numeric_limits<double>::quiet_NaN();
  std::string text;
  ASSERT_TRUE(write_report_json(report, text, json::Layout::Compact).has_value());
  const auto value = report_to_value(report);
  ASSERT_TRUE(value.has_value());
  // Json keeps object keys sorted, so parsing the text drops its field order and the comparison is
  // about members and values only.
  EXPECT_EQ(*value, Json::parse(text));
  EXPECT_EQ((*value)["clusters_hidden_by_config"], report.clusters_hidden_by_config);
}

TEST(ReportValuesTest, AClusterIsOneObjectWithKeysInByteOrderAndNonFiniteFloatsAsNull) {
  ReportCluster cluster;
  cluster.id = "0123456789abcdef";
  cluster.weight = 2.5;
  cluster.size = 2;
  cluster.canonical_node_count = 40;
  // NaN sits between ordinary numbers, so the null has to land on embedding_cos and not on a
  // neighbour.
  cluster.signals = {1.0, 0.75, std::numeric_limits<double>::quiet_NaN(), 0.5};
  cluster.bucket = "identical";
  cluster.category = "logic";
  cluster.occurrences = {{"src/a.py", 10, 90, 2, 6, false}, {"src/b.py", 0, 80, 1, 5, true}};
  cluster.occurrences_total = 2;
  cluster.summary = "s";
  cluster.interpretation = "i";
  const auto value = cluster_to_value(cluster);
  ASSERT_TRUE(value.has_value());
  // Sorting applies at each level: within an occurrence end_byte comes before path, though path is
  // the first field of the struct. Array elements keep their order, so src/a.py stays ahead of
  // src/b.py.
  EXPECT_EQ(json::compact_text(*value),
            "{\"bucket\":\"identical\",\"canonical_node_count\":40,\"category\":\"logic\","
            "\"id\":\"0123456789abcdef\",\"interpretation\":\"i\",\"occurrences\":["
            "{\"end_byte\":90,\"end_line\":6,\"hidden\":false,\"path\":\"src/a.py\","
            "\"start_byte\":10,\"start_line\":2},"
            "{\"end_byte\":80,\"end_line\":5,\"hidden\":true,\"path\":\"src/b.py\","
            "\"start_byte\":0,\"start_line\":1}],"
            "\"occurrences_total\":2,\"occurrences_truncated\":false,\"signals\":{"
            "\"embedding_cos\":null,\"fused\":0.5,\"structural\":1.0,\"token_jaccard\":0.75},"
            "\"size\":2,\"summary\":\"s\",\"weight\":2.5}");
}

// One bad path makes the whole conversion fail, whether it is in a single cluster, a list or a
// hint, instead of leaving out the entry that holds it.
TEST(ReportValuesTest, APathThatIsNotUtf8FailsTheWholeValue) {
  ReportCluster good = testing::sample_cluster("aaaa", "identical", "a.py", "b.py");
  ReportCluster bad = testing::sample_cluster("bbbb", "identical", "a.py", "b\xFF.py");
  EXPECT_EQ(cluster_to_value(bad).error().message(), "path contains invalid UTF-8 characters");
  // The good cluster comes first, so the failure arises after one entry has already been
  // converted.
  const std::vector<ReportCluster> clusters{good, bad};
  EXPECT_FALSE(clusters_to_value(clusters).has_value());

  Json object = Json::object();
  EXPECT_FALSE(put_clusters(object, clusters).has_value());
  EXPECT_FALSE(object.contains("clusters")); // nothing half built

  // The same object is used again, this time with the bad path in a hint's occurrence.
  ReportBoilerplateHint hint{"imports", "python", "info", "r", {{"x\xFF.py", 0, 4}}};
  EXPECT_FALSE(put_boilerplate_hints(object, std::vector{hint}).has_value());
  EXPECT_FALSE(object.contains("boilerplate_hints"));
}

TEST(ReportValuesTest, EntryWritersKeepEveryKeyAndWriteAbsentValuesAsNull) {
  const Report report = testing::sample_report();
  Json object = Json::object();
  // An absent value is written as null and an empty list as [], so a reader finds the key in
  // either case.
  put_embedding_provenance(object, std::nullopt);
  put_optional_string(object, "default_value", std::nullopt);
  put_optional_string(object, "message", std::string("started"));
  put_string_list(object, "per_site_arguments", std::vector<std::string>{});
  // Given out of alphabetical order on purpose: keys are sorted, list elements are not.
  put_string_list(object, "names", std::vector<std::string>{"b", "a"});
  // first(1) requires at least one action hint in the sample report; on an empty span it is
  // undefined behaviour.
  put_action_hints(object, std::span(report.action_hints).first(1));
  ASSERT_TRUE(put_boilerplate_hints(object, std::vector{ReportBoilerplateHint{
                                                "imports", "go", "info", "r", {{"m.go", 3, 9}}}})
                  .has_value());
  // The sample's pattern and recommendation are pasted in as they are, so this holds only while
  // neither contains a character that JSON escapes. A hint occurrence has just a path and two
  // offsets, without the lines and hidden flag of a cluster occurrence.
  EXPECT_EQ(json::compact_text(object),
            "{\"action_hints\":[{\"pattern\":\"" + report.action_hints[0].pattern +
                "\",\"recommendation\":\"" + report.action_hints[0].recommendation +
                "\"}],\"boilerplate_hints\":[{\"kind\":\"imports\",\"language\":\"go\","
                "\"occurrences\":[{\"end_byte\":9,\"path\":\"m.go\",\"start_byte\":3}],"
                "\"recommendation\":\"r\",\"severity\":\"info\"}],\"default_value\":null,"
                "\"embedding_provenance\":null,\"message\":\"started\",\"names\":[\"b\",\"a\"],"
                "\"per_site_arguments\":[]}");

  // A fresh object, since the first one already holds a null under this key.
  Json with = Json::object();
  put_embedding_provenance(with, report.embedding_provenance);
  ASSERT_TRUE(report.embedding_provenance.has_value());
  EXPECT_EQ(with["embedding_provenance"]["model_id"], report.embedding_provenance->model_id);
  // Counts the members, so a provenance field that is added or lost is noticed even though only
  // model_id is compared.
  EXPECT_EQ(with["embedding_provenance"].size(), 7u);
}

} // namespace
} // namespace kovrix::core::report
