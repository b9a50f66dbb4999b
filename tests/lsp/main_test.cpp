#include "lsp/main.h"

#include "tests/support/fixture_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace kovrix::lsp {
namespace {

// A backend that cannot be built gives the exit status back instead of ending the process.
TEST(LspMainTest, RunStdioReturnsOneWhenTheBackendCannotBeBuilt) {
  const testing::FixtureTree ws;
  ws.write("a.py", "x = 1\n");
  ws.write(".kovrix.toml", "[defaults\n");
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  StartupArgs args;
  args.workspace_root = ws.root();
  EXPECT_EQ(run_stdio(args, in[0], out[1]), 1);
  for (const int fd : {in[0], in[1], out[0], out[1]})
    ::close(fd);
}

} // namespace
} // namespace kovrix::lsp
