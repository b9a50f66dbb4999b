// A reader that goes away early (`kovrix --debug-ast f.py | head -1`) took what it wanted: the
// program stops writing quietly and exits 0, as other command-line tools do, and is never
// killed by SIGPIPE. Other write failures (a full disk) stay errors: see the /dev/full tests.
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix {
namespace {

struct ClosedRun {
  bool exited = false;
  int status = -1;
  std::string err;
};

struct PipedChild {
  pid_t pid = -1;
  int read_end = -1; // the parent's end of the child's stdout
};

// Starts `binary` with stdout on a pipe and stderr in `err_file`.
PipedChild spawn_with_piped_stdout(const std::string& binary, const std::vector<std::string>& args,
                                   const std::filesystem::path& err_file) {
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
    testing::exec_binary(binary, args);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Runs `binary` with stdout on a pipe whose reading end is already closed.
ClosedRun run_with_closed_stdout(const std::string& binary, const std::vector<std::string>& args) {
  const testing::FixtureTree captures;
  const auto err_file = captures / "stderr";
  const PipedChild child = spawn_with_piped_stdout(binary, args, err_file);
  if (child.pid < 0)
    return {};
  ::close(child.read_end);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ClosedRun run;
  run.exited = WIFEXITED(status);
  run.status = run.exited ? WEXITSTATUS(status) : -1;
  run.err = testing::read_bytes(err_file);
  return run;
}

TEST(ClosedStdoutTest, AReaderThatClosedThePipeEndsTheOutputQuietly) {
  testing::FixtureTree tree;
  tree.write("a.py", "def f():\n    return 1\n");
  const std::string source = (tree.root() / "a.py").string();
  struct Case {
    std::string binary;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {KOVRIX_BINARY, {"--help"}},
      {KOVRIX_BINARY, {"--version"}},
      {KOVRIX_BINARY, {"--version", "--format", "json"}},
      {KOVRIX_BINARY, {"--debug-ast", source}},
      {KOVRIX_LSP_BINARY, {"--help"}},
      {KOVRIX_LSP_BINARY, {"--version"}},
      {KOVRIX_LSP_BINARY, {"--version", "--json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary + " " + ::testing::PrintToString(c.args));
    const ClosedRun run = run_with_closed_stdout(c.binary, c.args);
    EXPECT_TRUE(run.exited) << "killed by a signal";
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
}

// `| head -1` on a dump larger than the pipe holds: the reader takes the first line and leaves.
TEST(ClosedStdoutTest, AReaderThatStopsAfterTheFirstLineLeavesTheDumpAtStatusZero) {
  testing::FixtureTree tree;
  std::string source;
  for (int i = 0; i < 4000; ++i)
    source += "x" + std::to_string(i) + " = f(" + std::to_string(i) + ")\n";
  tree.write("big.py", source);
  const auto err_file = tree / "stderr";
  const PipedChild child = spawn_with_piped_stdout(
      KOVRIX_BINARY, {"--debug-ast", (tree.root() / "big.py").string()}, err_file);
  ASSERT_GE(child.pid, 0);
  std::string first;
  char c = 0;
  while (::read(child.read_end, &c, 1) == 1 && c != '\n')
    first += c;
  ::close(child.read_end);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  // The root line, whole: the trailing line feed lies outside the last statement.
  EXPECT_EQ(first, "__file__ [0.." + std::to_string(source.size() - 1) + "]");
  ASSERT_TRUE(WIFEXITED(status)) << "killed by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::read_bytes(err_file), "");
}

} // namespace
} // namespace kovrix
