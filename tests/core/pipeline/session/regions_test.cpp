// End-to-end: how copied code is reported through the session and the report build. A copied
// region must come out as one cluster whose occurrences cover it, not as a swarm of windows.
#include "core/pipeline/session.h"
#include "core/report/json.h"
#include "tests/support/distinct_expression.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/sample_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kovrix::core::pipeline {
namespace {

using testing::compact_json;
using testing::FixtureTree;

// Statement syntax of one language: a plain assignment line, and the text that opens and closes
// a function with a given name (the body is indented by four spaces).
struct Syntax {
  std::string name;
  std::string extension;
  std::string (*assign)(const std::string& target, const std::string& expr);
  std::string (*open)(const std::string& function);
  std::string close;
  std::string header; // text before the first function
  std::string footer;
};

std::string python_assign(const std::string& target, const std::string& expr) {
  return "    " + target + " = " + expr + "\n";
}
std::string python_open(const std::string& function) {
  return "def " + function + "(p, q, r):\n";
}
std::string go_assign(const std::string& target, const std::string& expr) {
  return "    " + target + " := " + expr + "\n";
}
std::string go_open(const std::string& function) {
  return "func " + function + "(p int, q int, r int) int {\n";
}
std::string csharp_assign(const std::string& target, const std::string& expr) {
  return "    var " + target + " = " + expr + ";\n";
}
std::string csharp_open(const std::string& function) {
  return "static int " + function + "(int p, int q, int r) {\n";
}

const Syntax kPythonSyntax{"python", "py", python_assign, python_open, "    return p\n", "", ""};
const Syntax kGoSyntax{"go", "go", go_assign, go_open, "    return p\n}\n", "package sample\n\n",
                       ""};
const Syntax kCSharpSyntax{
    "csharp", "cs", csharp_assign, csharp_open, "    return p;\n}\n", "class Sample {\n", "}\n"};

// `count` distinct statements, numbered from `first`, all names starting with `prefix`.
std::string distinct_run(const Syntax& syntax, int first, int count, const std::string& prefix) {
  std::string out;
  for (int i = first; i < first + count; ++i)
    out += syntax.assign(prefix + "x" + std::to_string(i), testing::distinct_expression(i, prefix));
  return out;
}

// A statement the run never uses, of a shape (calls nested `salt` + 1 deep) that differs per
// salt, so that the code around a copied run differs between the files.
std::string region_filler(const Syntax& syntax, int salt) {
  std::string expr = "p";
  for (int depth = 0; depth <= salt; ++depth)
    expr = "h(" + expr + ", q)";
  return syntax.assign("z", expr);
}

// One line number (1-based) of byte `offset` in `text`.
std::int64_t line_of(const std::string& text, std::size_t offset) {
  return 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
}

struct LineRange {
  std::int64_t first;
  std::int64_t last;
};

// The lines of `needle` inside `text` (the needle ends with a newline).
LineRange lines_of(const std::string& text, const std::string& needle) {
  const std::size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos);
  return {line_of(text, at), line_of(text, at + needle.size() - 1)};
}

report::Report open_report(const FixtureTree& tree) {
  auto opened = PipelineSession::open(tree.root(), /*min_nodes=*/30, /*incremental=*/false,
                                      std::nullopt, RunOptions{});
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return opened ? opened->report : report::Report{};
}

// The occurrence of `cluster` in `path`; fails the test when there is not exactly one.
const report::ReportOccurrence* occurrence_in(const report::ReportCluster& cluster,
                                              const std::string& path) {
  const report::ReportOccurrence* found = nullptr;
  for (const auto& occurrence : cluster.occurrences) {
    if (occurrence.path.string() != path)
      continue;
    EXPECT_EQ(found, nullptr) << "two occurrences in " << path;
    found = &occurrence;
  }
  EXPECT_NE(found, nullptr) << "no occurrence in " << path;
  return found;
}

// The occurrence covers `expected`, give or take one line at each end.
void expect_covers(const report::ReportOccurrence* occurrence, LineRange expected) {
  ASSERT_NE(occurrence, nullptr);
  EXPECT_LE(std::abs(occurrence->start_line - expected.first), 1)
      << "starts at line " << occurrence->start_line << ", run starts at " << expected.first;
  EXPECT_LE(std::abs(occurrence->end_line - expected.last), 1)
      << "ends at line " << occurrence->end_line << ", run ends at " << expected.last;
}

TEST(CopiedRegionTest, SharedRunOfDistinctStatementsIsOneCluster) {
  for (const Syntax* syntax : {&kPythonSyntax, &kGoSyntax, &kCSharpSyntax}) {
    SCOPED_TRACE(syntax->name);
    FixtureTree tree;
    // Two different functions around one 54-line run (renamed in the second copy).
    const std::string run_a = distinct_run(*syntax, 0, 54, "");
    const std::string run_b = distinct_run(*syntax, 0, 54, "n_");
    const std::string a = syntax->header + syntax->open("first") + region_filler(*syntax, 1) +
                          run_a + region_filler(*syntax, 2) + syntax->close + syntax->footer;
    const std::string b = syntax->header + syntax->open("second") + region_filler(*syntax, 3) +
                          run_b + region_filler(*syntax, 4) + syntax->close + syntax->footer;
    const std::string path_a = "a." + syntax->extension;
    const std::string path_b = "b." + syntax->extension;
    tree.write(path_a, a);
    tree.write(path_b, b);

    const report::Report report = open_report(tree);
    ASSERT_EQ(report.clusters.size(), 1u) << compact_json(report);
    const auto& cluster = report.clusters[0];
    EXPECT_EQ(cluster.occurrences.size(), 2u);
    expect_covers(occurrence_in(cluster, path_a), lines_of(a, run_a));
    expect_covers(occurrence_in(cluster, path_b), lines_of(b, run_b));
  }
}

TEST(CopiedRegionTest, RepetitiveRunIsOneClusterCoveringIt) {
  // Unrolled arithmetic: thirty times one 3-line step, inside two different functions.
  std::string step_run_a;
  std::string step_run_b;
  for (int i = 0; i < 30; ++i) {
    const auto step = [](int n) {
      const std::string k = std::to_string(n);
      return "    acc = mix(acc, data[" + k + "] * k" + k + ",\n" + "              rot(acc, " + k +
             ") ^ seed,\n" + "              limit)\n";
    };
    step_run_a += step(i);
    step_run_b += step(i + 100);
  }
  const std::string a = "def first(acc, data, seed, limit):\n" + region_filler(kPythonSyntax, 1) +
                        step_run_a + region_filler(kPythonSyntax, 2) + "    return acc\n";
  const std::string b = "def second(acc, data, seed, limit):\n" + region_filler(kPythonSyntax, 3) +
                        step_run_b + region_filler(kPythonSyntax, 4) + "    return acc\n";
  FixtureTree tree;
  tree.write("a.py", a);
  tree.write("b.py", b);

  const report::Report report = open_report(tree);
  ASSERT_EQ(report.clusters.size(), 1u) << compact_json(report);
  const auto& cluster = report.clusters[0];
  ASSERT_EQ(cluster.occurrences.size(), 2u) << compact_json(report);
  expect_covers(occurrence_in(cluster, "a.py"), lines_of(a, step_run_a));
  expect_covers(occurrence_in(cluster, "b.py"), lines_of(b, step_run_b));
}

TEST(CopiedRegionTest, WholeFunctionCopyIsOneClusterOfTheTwoFunctions) {
  const std::string a = python_open("first") + distinct_run(kPythonSyntax, 0, 39, "");
  const std::string b = python_open("second") + distinct_run(kPythonSyntax, 0, 39, "n_");
  FixtureTree tree;
  tree.write("a.py", a);
  tree.write("b.py", b);

  const report::Report report = open_report(tree);
  ASSERT_EQ(report.clusters.size(), 1u) << compact_json(report);
  const auto& cluster = report.clusters[0];
  EXPECT_EQ(cluster.occurrences.size(), 2u);
  EXPECT_EQ(cluster.signals.structural, 1.0);
  const auto* in_a = occurrence_in(cluster, "a.py");
  const auto* in_b = occurrence_in(cluster, "b.py");
  ASSERT_NE(in_a, nullptr);
  ASSERT_NE(in_b, nullptr);
  EXPECT_EQ(in_a->start_byte, 0u);
  EXPECT_EQ(in_a->end_line, 40);
  EXPECT_EQ(in_b->start_byte, 0u);
  EXPECT_EQ(in_b->end_line, 40);
}

TEST(CopiedRegionTest, RenamedMethodIsNotTradedForTheClassAroundItsCopy) {
  // a.py: the method among other members; b.py: a class whose only member is a renamed copy.
  const auto method = [](const std::string& name, const std::string& prefix) {
    std::string text = "    def " + name + "(self, p, q, r):\n";
    for (int i = 0; i < 39; ++i)
      text += "    " + python_assign(prefix + "x" + std::to_string(i),
                                     testing::distinct_expression(i, prefix));
    return text;
  };
  const std::string copied = method("compute", "");
  const std::string renamed = method("evaluate", "n_");
  const std::string a = "class Store:\n"
                        "    def size(self):\n"
                        "        return len(self.items) + self.extra * 2 - self.base\n\n" +
                        copied +
                        "\n    def clear(self):\n"
                        "        self.items = []\n"
                        "        self.extra = 0\n";
  const std::string b = "class Other:\n" + renamed;
  FixtureTree tree;
  tree.write("a.py", a);
  tree.write("b.py", b);

  const report::Report report = open_report(tree);
  ASSERT_EQ(report.clusters.size(), 1u) << compact_json(report);
  const auto& cluster = report.clusters[0];
  EXPECT_EQ(cluster.signals.structural, 1.0);
  const auto* in_a = occurrence_in(cluster, "a.py");
  const auto* in_b = occurrence_in(cluster, "b.py");
  ASSERT_NE(in_a, nullptr);
  ASSERT_NE(in_b, nullptr);
  const std::size_t method_a = a.find("    def compute") + 4;
  const std::size_t method_b = b.find("    def evaluate") + 4;
  EXPECT_EQ(in_a->start_byte, method_a);
  EXPECT_EQ(in_a->end_byte, method_a + copied.size() - 5); // without indent and final newline
  EXPECT_EQ(in_b->start_byte, method_b);
  EXPECT_EQ(in_b->end_byte, b.size() - 1);
}

} // namespace
} // namespace kovrix::core::pipeline
