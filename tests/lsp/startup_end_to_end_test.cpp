// The language server's command line answered without serving: the help page and the version,
// through the built binary.
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kovrix {
namespace {

using ::testing::HasSubstr;
using testing::ProcessRun;
using testing::run_kovrix_lsp;
using ::testing::StartsWith;

// Help wins over everything else on the line: a missing root, an option with its value such as
// `--nice 5`, and even `--foo`, which the help page does not list.
TEST(LspStartupEndToEndTest, HelpPrintsTheUsageAndEveryOptionAndExitsZero) {
  const testing::FixtureTree ws;
  // Anywhere on the command line, before the root or after it, and whatever else it holds.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"},
                                                                {"-h"},
                                                                {"--help", "."},
                                                                {".", "--nice", "5", "--help"},
                                                                {".", "--foo", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessRun run = run_kovrix_lsp(ws.root(), args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "") << "no ERROR line, and no server started";
    // The page opens with the same line that `--version` prints, so a new version number has to be
    // changed in this test and in the next one.
    EXPECT_THAT(run.out, StartsWith("kovrix-lsp 0.32.0\n"));
    // The line breaks at both ends pin the whole line. The option texts below work the same way,
    // except those for `--stdio` and `--version`, which leave out the final break and so accept
    // any further text on the line.
    EXPECT_THAT(run.out, HasSubstr("\nUsage: kovrix-lsp <workspace-root> [OPTIONS]\n"));
    // Every option the server takes, each on one line with its description.
    for (const char* option : {
             "\n  --ipc-transport <unix|tcp>        Side channel for local tools: Unix socket "
             "(default) or TCP port\n",
             "\n  --worker-threads <N>              Worker threads [default: 0, one per CPU]\n",
             "\n  --nice <-20..19>                  Scheduling priority [default: 0, left "
             "unchanged]\n",
             "\n  --ranking-structural-only <MODE>  demote, ignore or keep structural-only "
             "clusters, over .kovrix.toml\n",
             "\n  --stdio                           Accepted and ignored",
             "\n  --debug                           Accepted and ignored\n",
             "\n  -h, --help                        Print this help and exit\n",
             "\n  -V, --version                     Print the version and exit",
         })
      EXPECT_THAT(run.out, HasSubstr(option));
  }
}

TEST(LspStartupEndToEndTest, VersionExitsZeroAndAMissingRootIsStillAnError) {
  const testing::FixtureTree ws;
  // `out` is compared as a whole, not searched, so a stray line on stdout fails the case.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--version"}, 0, "kovrix-lsp 0.32.0\n"},
      {{"-V"}, 0, "kovrix-lsp 0.32.0\n"},
      {{".", "--min-nodes", "5", "--version"}, 0, "kovrix-lsp 0.32.0\n"},
      {{}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProcessRun run = run_kovrix_lsp(ws.root(), c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    // The empty command line is the failing case: status 1, nothing on stdout, and the usage on
    // stderr, where it cannot be mistaken for requested output.
    if (c.status == 0)
      EXPECT_EQ(run.err, "");
    else
      EXPECT_THAT(run.err, HasSubstr("usage: kovrix-lsp <workspace-root>"));
  }
  // Only the opening brace and the `lsp` key are checked, so other fields of the object can change
  // without breaking this test.
  const ProcessRun json = run_kovrix_lsp(ws.root(), {"--version", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_THAT(json.out, StartsWith("{"));
  EXPECT_THAT(json.out, HasSubstr("\"lsp\""));
}

// A script that redirects the output must learn from the exit status that the text was not
// written. Buffered output may meet the error only when it is flushed, so a program that ignores
// the result of that flush would exit with 0.
TEST(LspStartupEndToEndTest, HelpAndVersionIntoAFullDeviceFail) {
  // /dev/full is a Linux device that refuses every write with ENOSPC; systems without it skip the
  // test.
  if (!std::filesystem::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full";
  const testing::FixtureTree ws;
  for (const char* flag : {"--help", "--version"}) {
    SCOPED_TRACE(flag);
    // The last argument sends stdout to the device, while stderr is still captured for the checks
    // below.
    const ProcessRun run =
        run_kovrix_lsp(ws.root(), {flag}, {}, std::filesystem::path("/dev/full"));
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("ERROR"));
    // This is the system's own text for ENOSPC, so the message must give the real cause and not
    // just report a failure.
    EXPECT_THAT(run.err, HasSubstr("No space left on device"));
  }
}

} // namespace
} // namespace kovrix
