// End-to-end checks of the two requests `kovrix` answers before any analysis: the version flag
// and the normalised-tree dump.
#include "tests/support/kovrix_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kovrix {
namespace {

using testing::run_kovrix;

// Each case is a whole process run, judged by exit status and the start of stdout. The dump case
// gives just the first two lines of the tree, since the rest depends on the fixture's body.
TEST(CliEntryTest, VersionAndDump) {
  const std::string fixture = std::string(KOVRIX_FIXTURES_DIR) + "/lang/python/original.py";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_prefix;
  };
  const Case cases[] = {
      {{"-V"}, 0, "kovrix 0.32.0\n"},
      {{"--version"}, 0, "kovrix 0.32.0\n"},
      {{"-V", "--format", "json"},
       0,
       "{\"manifestVersion\":1,\"name\":\"kovrix\",\"version\":\"0.32.0\",\"kind\":\"cli\","
       "\"language\":\"cpp\",\"product\":\"kovrix\"}\n"},
      {{"--debug-ast", fixture}, 0, "__file__ [18..52]\n  function_definition"},
      {{"--debug-ast", "/nonexistent/x.py"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto run = run_kovrix(std::filesystem::current_path(), c.args);
    EXPECT_EQ(run.status, c.status);
    // An empty prefix matches whatever was printed, so for the failing dump this line proves
    // nothing; the check under the status test is what holds stdout to silence.
    EXPECT_EQ(run.out.substr(0, c.out_prefix.size()), c.out_prefix);
    if (c.status != 0) {
      EXPECT_TRUE(run.out.empty()) << "nothing goes to stdout on failure";
    }
  }
}

TEST(CliEntryTest, DumpFailureNamesTheFile) {
  const auto run =
      run_kovrix(std::filesystem::current_path(), {"--debug-ast", "/nonexistent/x.py"});
  EXPECT_EQ(run.status, 1);
  // The complete stderr is compared, so one extra line would fail. The path appears twice, once
  // from the request and once from the read error it wraps.
  EXPECT_EQ(run.err, "kovrix: debug-ast /nonexistent/x.py: failed to read /nonexistent/x.py: "
                     "No such file or directory (os error 2)\n");
}

} // namespace
} // namespace kovrix
