// The HTML report written by the built `kovrix`, checked as a page: a snippet folded inside a
// multi-line token must leave every element closed inside its parent.
#include "tests/support/fixture_tree.h"
#include "tests/support/html_nesting.h"
#include "tests/support/kovrix_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kovrix {
namespace {

// One function pasted into two files; its docstring runs past the 40 lines a snippet shows
// before it folds, so the fold falls inside the string.
std::string copied_function_with_long_docstring() {
  std::string source =
      "def summarise(values, limit):\n    \"\"\"Summarise the values over a limit.\n";
  for (int line = 3; line <= 70; ++line)
    source += "    Detail " + std::to_string(line) + " of the contract.\n";
  source += "    \"\"\"\n"
            "    total = 0\n"
            "    count = 0\n"
            "    for value in values:\n"
            "        if value > limit:\n"
            "            total += value * 2\n"
            "            count += 1\n"
            "        else:\n"
            "            total -= value\n"
            "    return total / max(count, 1)\n";
  return source;
}

TEST(HtmlReportEndToEndTest, SnippetFoldedInsideADocstringStaysNested) {
  testing::FixtureTree tree;
  const std::string source = copied_function_with_long_docstring();
  tree.write("src/a.py", source);
  tree.write("src/b.py", source);
  const testing::ProcessRun run =
      testing::run_kovrix(tree.root(), {"src", "--no-incremental", "--nojson", "--notext"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string html = testing::read_bytes(tree / "src/.kovrix/kovrix-report.html");

  const std::size_t fold = html.find(" more line(s)</summary><pre class=\"snippet\">");
  ASSERT_NE(fold, std::string::npos) << html;
  EXPECT_EQ(testing::first_nesting_fault(html), "");
  // The folded block's first line is still inside the docstring and keeps its colour.
  const std::size_t first_text = html.find("</span> ", fold) + 8;
  EXPECT_THAT(html.substr(first_text, 60),
              ::testing::StartsWith("<span class=\"tok-string\">    Detail "));
}

} // namespace
} // namespace kovrix
