// End-to-end: occurrences are reported as whole lines. A copy that is only the start of a long
// expression on one line (a chain of `||` that one file continues past the other) is no
// occurrence: it would end in the middle of its line.
#include "core/pipeline/session.h"

#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovrix::core::pipeline {
namespace {

using testing::FixtureTree;

// Copies of a long `||` (or `or`) chain that one file continues past the other: the longer
// chain's copy would be a prefix ending in the middle of its line.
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
  const std::vector<Case> cases{
      {"python", "a.py", "def is_a(kind):\n    return " + chain("or") + "\n", "b.py",
       "def is_b(kind):\n    return " + chain("or") + " or check(kind) or kind.other(3)\n"},
      {"go", "a.go", "package p\n\nfunc isA(kind int) bool {\n\treturn " + chain("||") + "\n}\n",
       "b.go",
       "package p\n\nfunc isB(kind int) bool {\n\treturn " + chain("||") +
           " || check(kind) || kind > 7\n}\n"},
      {"javascript", "a.js", "function isA(kind) {\n  return " + chain("||") + ";\n}\n", "b.js",
       "function isB(kind) {\n  return " + chain("||") + " || check(kind);\n}\n"},
  };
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
        EXPECT_EQ(rest.find_first_not_of(" ;)}"), std::string::npos)
            << o.path.string() << ":" << o.start_line << " is followed by `" << rest << "`";
      }
    }
  }
}

} // namespace
} // namespace kovrix::core::pipeline
