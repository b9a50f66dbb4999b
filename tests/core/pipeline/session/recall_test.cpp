// End-to-end recall: copies that the analysis finds must stay found, each cluster with the same
// occurrence spans, whatever later tightening of clusters and regions does to other reports.
// The expected spans are what the analysis reported when these fixtures were written.
#include "core/pipeline/session.h"
#include "core/report/json.h"
#include "tests/support/cluster_spans.h"
#include "tests/support/distinct_expression.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/renamed_copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::core::pipeline {
namespace {

using testing::FixtureTree;

struct RecallLanguage {
  std::string extension;
  std::string header;    // text before the first function
  std::string open_tail; // after "<keyword> name"
  std::string keyword;   // "def " or "func "
  std::string assign;    // between target and expression
  std::string close;     // the function's last lines
};

const RecallLanguage kRecallPython{"py", "", "(p, q, r):\n", "def ", " = ", "    return p\n"};
const RecallLanguage kRecallGo{
    "go",   "package sample\n\n", "(p int, q int, r int) int {\n", "func ",
    " := ", "    return p\n}\n"};

std::string statements(const RecallLanguage& lang, int first, int count,
                       const std::string& prefix) {
  std::string out;
  for (int i = first; i < first + count; ++i)
    out += "    " + prefix + "x" + std::to_string(i) + lang.assign +
           testing::distinct_expression(i, prefix) + "\n";
  return out;
}

std::string function(const RecallLanguage& lang, const std::string& name, const std::string& body) {
  return lang.keyword + name + lang.open_tail + body + lang.close;
}

// A statement of a shape (calls nested `salt` + 1 deep) that differs per salt.
std::string recall_filler(const RecallLanguage& lang, int salt) {
  std::string expr = "p";
  for (int depth = 0; depth <= salt; ++depth)
    expr = "h(" + expr + ", q)";
  return "    z" + std::to_string(salt) + lang.assign + expr + "\n";
}

struct File {
  std::string path;
  std::string text;
};

struct RecallCase {
  std::string name;
  std::vector<File> files;
  // Each expected cluster as its sorted occurrences, "path:first-last".
  std::vector<std::vector<std::string>> clusters;
};

std::vector<File> whole_function_files(const RecallLanguage& lang) {
  const std::string body = statements(lang, 0, 24, "");
  return {{"a." + lang.extension, lang.header + function(lang, "small", recall_filler(lang, 1)) +
                                      "\n" + function(lang, "compute", body)},
          {"b." + lang.extension, lang.header + function(lang, "compute", body) + "\n" +
                                      function(lang, "other", recall_filler(lang, 5))}};
}

std::vector<File> changed_statement_files(const RecallLanguage& lang) {
  const std::string body_a = statements(lang, 0, 30, "");
  const std::string body_b = statements(lang, 0, 14, "") + "    x14" + lang.assign +
                             "g(p, q, r, 7)\n" + statements(lang, 15, 15, "");
  return {{"a." + lang.extension, lang.header + function(lang, "first", body_a)},
          {"b." + lang.extension, lang.header + function(lang, "second", body_b)}};
}

std::vector<File> shifted_run_files(const RecallLanguage& lang) {
  const std::string run = statements(lang, 10, 36, "");
  return {{"a." + lang.extension,
           lang.header +
               function(lang, "first", recall_filler(lang, 1) + run + recall_filler(lang, 2))},
          {"b." + lang.extension,
           lang.header + function(lang, "second",
                                  recall_filler(lang, 3) + recall_filler(lang, 4) +
                                      recall_filler(lang, 6) + run)}};
}

// A C# class copy with one more member before its method, so that the copy is the method alone.
std::string with_member(std::string text) {
  const auto brace = text.find("{\n");
  if (brace != std::string::npos)
    text.insert(brace + 2, "    public int Extra { get; set; }\n");
  return text;
}

// A TypeScript copy without its `export`, so that the copy is the function declaration itself.
std::string unexported(std::string text) {
  if (text.starts_with("export "))
    text.erase(0, 7);
  return text;
}

std::vector<RecallCase> recall_cases() {
  return {
      {"python whole function", whole_function_files(kRecallPython), {{"a.py:5-30", "b.py:1-26"}}},
      {"go whole function", whole_function_files(kRecallGo), {{"a.go:8-34", "b.go:3-29"}}},
      {"python renamed copies",
       {{"r1.py", testing::python_copy("alpha_")}, {"r2.py", testing::python_copy("beta_")}},
       {{"r1.py:1-14", "r2.py:1-14"}}},
      {"typescript renamed copies",
       {{"r1.ts", testing::typescript_copy("alpha")}, {"r2.ts", testing::typescript_copy("beta")}},
       {{"r1.ts:1-18", "r2.ts:1-18"}}},
      {"csharp renamed copies",
       {{"R1.cs", testing::csharp_copy("Alpha")}, {"R2.cs", testing::csharp_copy("Beta")}},
       {{"R1.cs:1-30", "R2.cs:1-30"}}},
      // The same method implemented separately in two files is hidden; a renamed copy that keeps
      // its function's name is not that, and stays found.
      {"python renamed copies keeping the function name",
       {{"r1.py", testing::keeping_name(testing::python_copy("alpha_"), "alpha_", "collect")},
        {"r2.py", testing::keeping_name(testing::python_copy("beta_"), "beta_", "collect")}},
       {{"r1.py:1-14", "r2.py:1-14"}}},
      {"rust renamed copies keeping the function name",
       {{"r1.rs", testing::keeping_name(testing::rust_copy("alpha_"), "alpha_", "collect")},
        {"r2.rs", testing::keeping_name(testing::rust_copy("beta_"), "beta_", "collect")}},
       {{"r1.rs:1-18", "r2.rs:1-18"}}},
      {"typescript renamed copies keeping the function name",
       {{"r1.ts",
         unexported(testing::keeping_name(testing::typescript_copy("alpha"), "alpha", "collect"))},
        {"r2.ts",
         unexported(testing::keeping_name(testing::typescript_copy("beta"), "beta", "collect"))}},
       {{"r1.ts:1-18", "r2.ts:1-18"}}},
      {"csharp renamed copies keeping the method name",
       {{"R1.cs", testing::keeping_name(testing::csharp_copy("Alpha"), "Alpha", "Collect")},
        {"R2.cs",
         with_member(testing::keeping_name(testing::csharp_copy("Beta"), "Beta", "Collect"))}},
       {{"R1.cs:3-29", "R2.cs:4-30"}}},
      {"python changed statement",
       changed_statement_files(kRecallPython),
       {{"a.py:2-15", "b.py:2-15"}, {"a.py:17-32", "b.py:17-32"}}},
      {"go changed statement",
       changed_statement_files(kRecallGo),
       {{"a.go:4-17", "b.go:4-17"}, {"a.go:19-34", "b.go:19-34"}}},
      {"python shifted run", shifted_run_files(kRecallPython), {{"a.py:3-38", "b.py:5-40"}}},
      {"go shifted run", shifted_run_files(kRecallGo), {{"a.go:5-40", "b.go:7-42"}}},
  };
}

TEST(RecallTest, CopiesFoundTodayKeepTheirSpans) {
  for (const RecallCase& c : recall_cases()) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    for (const File& file : c.files)
      tree.write(file.path, file.text);
    auto opened = PipelineSession::open(tree.root(), /*min_nodes=*/30, /*incremental=*/false,
                                        std::nullopt, RunOptions{});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const auto reported = testing::cluster_spans(opened->report);
    for (const auto& expected : c.clusters) {
      EXPECT_NE(std::find(reported.begin(), reported.end(), expected), reported.end())
          << "missing" << testing::spans_listing({expected}) << "reported:\n"
          << testing::spans_listing(reported);
    }
  }
}

} // namespace
} // namespace kovrix::core::pipeline
