// End-to-end: occurrences are reported as whole lines. A copy that is only the start of a long
// expression on one line (a chain of `||` that one file continues past the other), or a run of
// table entries that starts after another entry on its line, is no occurrence.
#include "core/pipeline/session.h"
#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kovrix::core::pipeline {
namespace {

using testing::FixtureTree;

// Copies of a long `||` (or `or`) chain that one file continues past the other (the longer
// chain's copy would be a prefix ending in the middle of its line), and table entries shared at
// different places of their lines.
TEST(WholeLinesTest, NoOccurrenceStopsInTheMiddleOfALine) {
  struct Case {
    std::string name;
    std::string a_path, a_text, b_path, b_text;
  };
  const auto chain = [](const std::string& joiner) {
    std::string out = "kind == 100";
    for (int i = 1; i < 40; ++i)
      out += " " + joiner + " kind == " + std::to_string(100 + i);
    return out;
  };
  std::vector<Case> cases{
      {"python", "a.py", "def is_a(kind):\n    return " + chain("or") + "\n", "b.py",
       "def is_b(kind):\n    return " + chain("or") + " or check(kind) or kind.other(3)\n"},
      {"go", "a.go", "package p\n\nfunc isA(kind int) bool {\n\treturn " + chain("||") + "\n}\n",
       "b.go",
       "package p\n\nfunc isB(kind int) bool {\n\treturn " + chain("||") +
           " || check(kind) || kind > 7\n}\n"},
      {"javascript", "a.js", "function isA(kind) {\n  return " + chain("||") + ";\n}\n", "b.js",
       "function isB(kind) {\n  return " + chain("||") + " || check(kind);\n}\n"},
  };
  // One-line tables whose shared entries sit at different places of their lines: a window of
  // them would start after another entry on its line.
  const auto entries = [](std::vector<std::string> all, const std::string& indent, auto entry) {
    for (int i = 0; i < 12; ++i)
      all.push_back(entry(std::to_string(i)));
    std::string out;
    for (std::size_t k = 0; k < all.size(); k += 3) {
      out += indent;
      for (std::size_t m = k; m < std::min(all.size(), k + 3); ++m)
        out += all[m] + ", ";
      out += "\n";
    }
    return out;
  };
  const auto go_entry = [](const std::string& n) {
    return "{name: \"n" + n + "\", check: isThing(v" + n + ", " + n + "), want: compute(a" + n +
           ", b" + n + ")}";
  };
  const auto python_entry = [](const std::string& n) {
    return "'k" + n + "': check(v" + n + ", " + n + ", w" + n + ")";
  };
  cases.push_back({"go one-line table entries", "a.go",
                   "package p\n\nvar tableA = []entry{\n" +
                       entries({"{name: \"x\", check: other(q), want: 1}"}, "\t", go_entry) + "}\n",
                   "b.go",
                   "package p\n\nvar tableB = []entry{\n" +
                       entries({"{name: \"y\", check: more(q), want: 2}",
                                "{name: \"z\", check: more(r), want: 3}"},
                               "\t", go_entry) +
                       "}\n"});
  cases.push_back(
      {"python one-line dict entries", "a.py",
       "TABLE_A = {\n" + entries({"'x': other(q, 1, 2)"}, "    ", python_entry) + "}\n", "b.py",
       "TABLE_B = {\n" +
           entries({"'y': more(q, 1, 2)", "'z': more(r, 3, 4)"}, "    ", python_entry) + "}\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureTree tree;
    tree.write(c.a_path, c.a_text);
    tree.write(c.b_path, c.b_text);
    auto opened = PipelineSession::open(tree.root(), /*min_nodes=*/30, /*incremental=*/false,
                                        std::nullopt, RunOptions{});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    for (const auto& cluster : opened->report.clusters) {
      for (const auto& o : cluster.occurrences) {
        const std::string& text = o.path.string() == c.a_path ? c.a_text : c.b_text;
        const std::size_t line_end = text.find('\n', o.end_byte);
        const std::string rest = text.substr(o.end_byte, line_end - o.end_byte);
        EXPECT_EQ(rest.find_first_not_of(" ;)},"), std::string::npos)
            << o.path.string() << ":" << o.start_line << " is followed by `" << rest << "`";
        const std::size_t line_start = text.rfind('\n', o.start_byte) + 1;
        const std::string before = text.substr(line_start, o.start_byte - line_start);
        EXPECT_EQ(before.find(','), std::string::npos)
            << o.path.string() << ":" << o.start_line << " starts after `" << before << "`";
      }
    }
  }
}

} // namespace
} // namespace kovrix::core::pipeline
