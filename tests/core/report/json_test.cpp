/*
 * Exercises the JSON writer and reader for reports by comparing literal text, reading the text
 * back, and feeding the reader damaged input. A report is built by sample_report or left at its
 * defaults, turned into text by compact or pretty, often altered with patched, and then read back
 * so the value or the error can be checked. The edits match exact substrings of the written text,
 * so the sample values, the key order and the number format are shared state: changing one of them
 * can make a patch miss its target.
 */
#include "core/report/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace kovrix::core::report {
namespace {

// Fills the report with values whose written form later tests quote literally, so a changed number
// here needs the same change in those strings. clusters_hidden_by_config is not set and keeps its
// default.
Report sample_report() {
  Report r;
  r.tool_version = "0.32.0";
  r.min_nodes = 5;
  r.files_analysed = 2;
  r.clusters_hidden = 1;
  r.cache_stats = {12, 3};
  r.metrics.analysed_loc = 40;
  r.metrics.duplicated_loc = 12;
  r.metrics.duplication_percent = 30.0;
  r.metrics.clusters_total = 1;
  r.metrics.duplicated_files = 2;
  r.metrics.threshold = {25.5, true, ThresholdSource::Config};
  r.metrics.per_file = {{"src/a.rs", 20, 6, 30.0}, {"src/b.rs", 20, 6, 30.0}};
  // Mixes what string escaping has to handle: line feeds, quotes, a backslash, a tab, a control
  // byte with no short escape, and a two-byte UTF-8 character.
  r.schema_doc = "# Guide\n\n\"quoted\" \\ tab\t\x01 \xc3\xa9";
  r.action_hints = {{"bucket=identical", "Identical code."}};
  r.boilerplate_hints = {{"imports",
                          "rust",
                          "info",
                          "Repeated use declarations.",
                          {{"src/a.rs", 0, 10}, {"b.rs", 1, 2}}}};
  // Set here so that the optional is written as an object; the default report covers the null
  // form.
  r.embedding_provenance = EmbeddingProvenance{"ollama", "nomic", "abc", 768, 10, 9, 1};
  ReportCluster c;
  c.id = "0123456789abcdef";
  c.weight = 1e16;
  c.size = 2;
  c.canonical_node_count = 50;
  // Each signal probes one float form: a whole number, a small value written in plain decimals, a
  // smaller one that needs an exponent, and a negative zero whose sign must survive.
  c.signals = {1.0, 0.00001, 1.5e-7, -0.0};
  c.bucket = "identical";
  c.category = "logic";
  // The two entries differ in offsets, lines and the hidden flag, so a reader that mixed up fields
  // or entries would not give back an equal report.
  c.occurrences = {{"src/a.rs", 0, 30, 1, 3, false}, {"src/b.rs", 5, 35, 2, 4, true}};
  c.occurrences_total = 2;
  c.summary = "2 copies";
  c.interpretation = "Identical code.";
  r.clusters = {c};
  return r;
}

// Relies on the writer's default layout being the compact one. The check is non-fatal, so after a
// failed write the test goes on with whatever text is in the string.
std::string compact(const Report& r) {
  std::string out;
  EXPECT_TRUE(write_report_json(r, out).has_value());
  return out;
}

std::string pretty(const Report& r) {
  std::string out;
  EXPECT_TRUE(write_report_json(r, out, json::Layout::Pretty).has_value());
  return out;
}

// Compares the complete text, so a field that is added, renamed or moved in the report shows up
// here. Empty lists are written as [], the absent provenance as null, and a zero float as 0.0,
// which keeps it distinct from an integer.
TEST(ReportJsonTest, CompactFormWritesEveryKeyInFieldOrder) {
  Report r;
  r.tool_version = "0.32.0";
  r.cache_stats = {12, 3};
  EXPECT_EQ(
      compact(r),
      R"({"tool_version":"0.32.0","min_nodes":0,"files_analysed":0,"clusters_hidden":0,)"
      R"("cache_stats":{"hits":12,"misses":3},"metrics":{"analysed_loc":0,"duplicated_loc":0,)"
      R"("duplication_percent":0.0,"clusters_total":0,"duplicated_files":0,"threshold":)"
      R"({"percent":0.0,"breached":false,"source":"none"},"per_file":[]},"schema_doc":"",)"
      R"("action_hints":[],"boilerplate_hints":[],"embedding_provenance":null,"clusters":[],)"
      R"("clusters_hidden_by_config":0})");
}

TEST(ReportJsonTest, PrettyFormKeepsEmptyListsAndNullOnTheKeyLine) {
  Report r;
  const std::string text = pretty(r);
  // The 26 characters are the brace and line feed (2), the indent (2), the quoted key (14), the
  // colon and space (2), the empty string (2), the comma and line feed (2) and the next indent
  // (2).
  EXPECT_EQ(text.substr(0, 26), "{\n  \"tool_version\": \"\",\n  ");
  EXPECT_NE(text.find("\n  \"embedding_provenance\": null,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"clusters\": [],\n  \"clusters_hidden_by_config\": 0\n}"),
            std::string::npos);
  EXPECT_NE(text.find("\n  \"cache_stats\": {\n    \"hits\": 0,\n    \"misses\": 0\n  },"),
            std::string::npos);
  // The text ends at the closing brace, with no line feed after it.
  EXPECT_EQ(text.back(), '}');
}

TEST(ReportJsonTest, FloatsUseTheShortestExactForm) {
  const std::string text = compact(sample_report());
  // Shortest form means the exponent has no plus sign and no padding, and 1e16 gets no .0, while
  // whole numbers such as 30.0 and 1.0 keep theirs. 0.00001 stays in plain decimals, but 1.5e-7
  // goes to an exponent.
  EXPECT_NE(text.find(R"("weight":1e16,)"), std::string::npos);
  EXPECT_NE(text.find(R"("signals":{"structural":1.0,"token_jaccard":0.00001,)"
                      R"("embedding_cos":1.5e-7,"fused":-0.0})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("duplication_percent":30.0,)"), std::string::npos);
}

TEST(ReportJsonTest, BothLayoutsReadBackToTheSameReportAndRewriteByteForByte) {
  const Report report = sample_report();
  for (json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
    SCOPED_TRACE(layout == json::Layout::Compact ? "compact" : "pretty");
    std::string text;
    // A fatal check, because parsing the text of a failed write would only add misleading
    // failures.
    ASSERT_TRUE(write_report_json(report, text, layout).has_value());
    auto read = read_report_json(text);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, report);
    // -0.0 and 0.0 compare equal, so the equality check above cannot notice a lost sign.
    EXPECT_TRUE(std::signbit(read->clusters[0].signals.fused));
    // Writing the value that was read catches differences that equality hides, and shows that one
    // write is already the stable form.
    std::string again;
    ASSERT_TRUE(write_report_json(*read, again, layout).has_value());
    EXPECT_EQ(again, text);
  }
}

// JSON has no literal for NaN or infinity, so both are written as null. The trip loses
// information: the infinite percent also comes back as NaN. NaN is unequal to itself, so the
// fields are checked one by one instead of comparing whole reports.
TEST(ReportJsonTest, NonFiniteWeightIsWrittenNullAndReadsBackAsNaN) {
  Report report = sample_report();
  report.clusters[0].weight = std::numeric_limits<double>::quiet_NaN();
  report.metrics.threshold.percent = std::numeric_limits<double>::infinity();
  const std::string text = compact(report);
  EXPECT_NE(text.find(R"("weight":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"({"percent":null,)"), std::string::npos);
  auto read = read_report_json(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_TRUE(std::isnan(read->clusters[0].weight));
  EXPECT_TRUE(std::isnan(read->metrics.threshold.percent));
  EXPECT_EQ(read->clusters[0].id, report.clusters[0].id);
}

TEST(ReportJsonTest, PathThatIsNotUtf8FailsTheWrite) {
  Report report = sample_report();
  // The byte 0xff cannot occur in UTF-8. The second occurrence is used, so the path check has to
  // reach past the first one.
  report.clusters[0].occurrences[1].path = std::string("src/\xff.rs");
  std::string out;
  auto written = write_report_json(report, out);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
  // The error carries the raw path, bad byte included, so a caller can tell which file was meant.
  EXPECT_EQ(written.error().path, std::filesystem::path(std::string("src/\xff.rs")));
}

TEST(ReportJsonTest, TextEscapesReadBackUnchanged) {
  Report report;
  report.schema_doc = "a\"b\\c\td\x01";
  const std::string text = compact(report);
  EXPECT_NE(text.find(R"("schema_doc":"a\"b\\c\td\u0001")"), std::string::npos);
  auto read = read_report_json(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->schema_doc, report.schema_doc);
}

// Replaces the first `from` in `text`; the test fails if it is not there.
std::string patched(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The check above does not stop the test, and replace throws std::out_of_range when given npos,
  // so a missing match returns the text unchanged.
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

TEST(ReportJsonTest, DefaultedFieldsMayBeLeftOutAndExtraKeysAreSkipped) {
  Report sample = sample_report();
  // A non-zero count makes the final check meaningful: a 0 after reading can only be the default,
  // not the written value.
  sample.clusters_hidden_by_config = 2;
  std::string text = compact(sample);
  // A report written before the configuration's share of hidden clusters was counted.
  text = patched(text, R"(,"clusters_hidden_by_config":2)", "");
  text = patched(text, R"("category":"logic",)", "");
  // Only the first match is replaced, so the first occurrence loses its line numbers while the
  // second keeps them.
  text = patched(text, R"("start_line":1,"end_line":3,)", "");
  // Swaps the per-file list for two keys the reader does not know. They share a name, which shows
  // that the duplicate check does not apply to skipped keys, and the first holds nested values
  // that must be stepped over whole.
  text = patched(text,
                 R"("per_file":[{"path":"src/a.rs","analysed_loc":20,"duplicated_loc":6,)"
                 R"("duplication_percent":30.0},{"path":"src/b.rs","analysed_loc":20,)"
                 R"("duplicated_loc":6,"duplication_percent":30.0}])",
                 R"("extra":[1,{"x":[true,null]}],"extra":"again")");
  // Renaming the key leaves a complete object under an unknown name, so the optional has to stay
  // empty.
  text = patched(text, R"(,"embedding_provenance":{)", R"(,"unused":{)");
  // Keys in another order read the same.
  text = patched(text, R"({"hits":12,"misses":3})", R"({"misses":3,"hits":12})");
  auto read = read_report_json(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->clusters[0].category, "");
  EXPECT_FALSE(read->clusters[0].is_data());
  EXPECT_EQ(read->clusters[0].occurrences[0].start_line, 0);
  EXPECT_EQ(read->clusters[0].occurrences[0].end_line, 0);
  EXPECT_TRUE(read->metrics.per_file.empty());
  EXPECT_FALSE(read->embedding_provenance.has_value());
  EXPECT_EQ(read->cache_stats, (CacheStats{12, 3}));
  EXPECT_EQ(read->clusters_hidden_by_config, 0u);
}

TEST(ReportJsonTest, ArrayFormsAndVariantObjectsRead) {
  std::string text = compact(sample_report());
  text = patched(text, R"({"hits":12,"misses":3})", "[12, 3]");
  text = patched(text,
                 R"({"path":"src/a.rs","start_byte":0,"end_byte":30,"start_line":1,)"
                 R"("end_line":3,"hidden":false})",
                 R"(["src/a.rs",0,30,7,8,false])");
  text = patched(text, R"("source":"config")", R"("source":{"cli":null})");
  text = patched(text, R"("weight":1e16)", R"("weight":3)");
  auto read = read_report_json(text);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->cache_stats, (CacheStats{12, 3}));
  EXPECT_EQ(read->clusters[0].occurrences[0].start_line, 7);
  EXPECT_EQ(read->metrics.threshold.source, ThresholdSource::Cli);
  EXPECT_EQ(read->clusters[0].weight, 3.0);
}

// Each case makes one replacement in otherwise valid compact text, so the expected message has a
// single cause. Patches that change a list or rename a key leave the rest well formed, or a syntax
// error could be reported instead.
TEST(ReportJsonTest, ReaderErrorsNameTheFaultAndItsPosition) {
  const std::string base = compact(sample_report());
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::string message;
  };
  // 4294967296 is one more than the largest u32. In the list case the old hints move under an
  // unknown key x, which keeps the brackets balanced. The occurrence array has three elements yet
  // reports length 5: the two line numbers after them may be left out, so the first element that
  // is really missing is hidden, at index 5. Counts refuse 3.0 even though it is whole, and
  // variant names are case-sensitive.
  const Case cases[] = {
      {"missing", R"("schema_doc":)", R"("schema_docs":)", "missing field `schema_doc`"},
      {"duplicate", R"("misses":3})", R"("misses":3,"hits":1})", "duplicate field `hits`"},
      {"u32", R"("min_nodes":5)", R"("min_nodes":4294967296)",
       "invalid value: integer `4294967296`, expected u32"},
      {"negative count", R"("size":2)", R"("size":-1)",
       "invalid value: integer `-1`, expected usize"},
      {"float count", R"("size":2)", R"("size":3.0)",
       "invalid type: floating point `3.0`, expected usize"},
      {"big float count", R"("size":2)", R"("size":1e20)",
       "invalid type: floating point `100000000000000000000.0`, expected usize"},
      {"null count", R"("size":2)", R"("size":null)", "invalid type: null, expected usize"},
      {"string path", R"("path":"src/a.rs")", R"("path":7)",
       "invalid type: integer `7`, expected path string"},
      {"bool", R"("hidden":false)", R"("hidden":"no")",
       "invalid type: string \"no\", expected a boolean"},
      {"list", R"("action_hints":[)", R"("action_hints":{"a":1},"x":[)",
       "invalid type: map, expected a sequence"},
      {"record", R"("cache_stats":{"hits":12,"misses":3})", R"("cache_stats":true)",
       "invalid type: boolean `true`, expected struct CacheStats"},
      {"variant", R"("source":"config")", R"("source":"CLI")",
       "unknown variant `CLI`, expected one of `cli`, `config`, `none`"},
      {"variant kind", R"("source":"config")", R"("source":3)", "expected value"},
      {"unit", R"("source":"config")", R"("source":{"cli":1})",
       "invalid type: integer `1`, expected unit"},
      {"short array", R"({"hits":12,"misses":3})", "[12]",
       "invalid length 1, expected struct CacheStats with 2 elements"},
      {"long array", R"({"hits":12,"misses":3})", "[12,3,4]", "trailing characters"},
      {"array trailing comma", R"({"hits":12,"misses":3})", "[12,3,]", "trailing comma"},
      {"occurrence array",
       R"({"path":"src/a.rs","start_byte":0,"end_byte":30,"start_line":1,"end_line":3,"hidden":false})",
       R"(["src/a.rs",0,30])",
       "invalid length 5, expected struct ReportOccurrence with 6 elements"},
      {"object trailing comma", R"("misses":3})", R"("misses":3,})", "trailing comma"},
      {"colon", R"("misses":3)", R"("misses" 3)", "expected `:`"},
      {"key", R"({"hits")", R"({7)", "key must be a string"},
      {"bad value", R"("hits":12)", R"("hits":x)", "expected value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_report_json(patched(base, c.from, c.to));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
    // rfind with start position 0 tests for a prefix. The column is left open because it differs
    // from case to case; the line is 1 since compact text has no line feeds.
    EXPECT_EQ(read.error().text().rfind(c.message + " at line 1 column ", 0), 0u)
        << read.error().text();
  }
}

TEST(ReportJsonTest, TextAroundTheValueAndTruncationAreSyntaxErrors) {
  const std::string base = compact(sample_report());
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The cut at 40 lands right after the opening quote of the third key: the tool_version member
  // with its brace and comma takes 25 characters and the min_nodes member 14. The list cut adds
  // 16, the length of the quoted action_hints key with its colon and bracket, so the text stops
  // just inside the list.
  const Case cases[] = {
      {"trailing", base + " x", "trailing characters"},
      {"empty", "", "EOF while parsing a value"},
      {"cut in object", base.substr(0, 40), "EOF while parsing a string"},
      {"cut after comma", base.substr(0, base.find(",\"min_nodes\"") + 1),
       "EOF while parsing a value"},
      {"cut in list", base.substr(0, base.find("\"action_hints\":[") + 16),
       "EOF while parsing a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_report_json(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }
  // Whitespace on both sides is allowed, in contrast to the trailing x above.
  auto ok = read_report_json("\n\t " + base + "\r\n ");
  EXPECT_TRUE(ok.has_value());
}

TEST(ReportJsonTest, ErrorPositionCountsLines) {
  std::string text = pretty(sample_report());
  text = patched(text, "\"min_nodes\": 5", "\"min_nodes\": -5");
  auto read = read_report_json(text);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().line, 3u);
  EXPECT_EQ(read.error().text(), "invalid value: integer `-5`, expected u32 at line 3 column 17");
}

// An unknown key's value is stepped over without recursion, however deep it nests; known
// fields nest only as deep as their type, so extra brackets there are a type error. The depth
// limit itself is exercised by the reader's own tests.
TEST(ReportJsonTest, DeepNestingUnderAnUnknownKeyIsSkippedAndUnderATypedFieldRefused) {
  const std::string base = compact(sample_report());
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto read =
      read_report_json(patched(base, R"("schema_doc":)", "\"deep\":" + deep + ",\"schema_doc\":"));
  EXPECT_TRUE(read.has_value());
  // These 200 brackets are never closed. The type error has to come up before the reader gets to
  // the end of the text, otherwise an EOF message would appear instead.
  auto typed = read_report_json(
      patched(base, R"("action_hints":[)", "\"action_hints\":[" + std::string(200, '[')));
  ASSERT_FALSE(typed.has_value());
  EXPECT_NE(typed.error().message.find("invalid type: sequence"), std::string::npos)
      << typed.error().message;
}

} // namespace
} // namespace kovrix::core::report
