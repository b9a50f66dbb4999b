// A reader that goes away (`kovrix --help | head -0`, a closed pipe in CI) must turn into an
// error line and status 1, never a silent death by SIGPIPE or a success status.
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix {
namespace {

using ::testing::HasSubstr;

struct ClosedRun {
  bool exited = false;
  int status = -1;
  std::string err;
};

// Runs the binary with stdout on a pipe whose reading end is already closed.
ClosedRun run_with_closed_stdout(const std::vector<std::string>& args) {
  const testing::FixtureTree captures;
  const auto err_file = captures / "stderr";
  int fds[2];
  if (::pipe(fds) != 0)
    return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The test runner may ignore SIGPIPE itself; the child starts with the default action so
    // that the program has to guard against it on its own.
    std::signal(SIGPIPE, SIG_DFL);
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::close(fds[1]);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    testing::exec_kovrix(args);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ClosedRun run;
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : -1;
  run.err = testing::read_bytes(err_file);
  return run;
}

TEST(ClosedStdoutTest, WritingToAClosedPipeIsAnErrorLineAndStatusOne) {
  testing::FixtureTree tree;
  tree.write("a.py", "def f():\n    return 1\n");
  const std::string source = (tree.root() / "a.py").string();
  const std::vector<std::vector<std::string>> cases = {
      {"--help"}, {"--version"}, {"--version", "--format", "json"}, {"--debug-ast", source}};
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ClosedRun run = run_with_closed_stdout(args);
    EXPECT_TRUE(run.exited) << "killed by a signal";
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("Broken pipe"));
  }
}

} // namespace
} // namespace kovrix
