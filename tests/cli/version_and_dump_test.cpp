// End-to-end checks of the two requests `kovrix` answers before any analysis: the version flag
// and the normalised-tree dump.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

struct ProcessResult {
  int status;
  std::string out;
};

// Runs the built binary with a shell-quoted argument string; stderr is folded into `out` when
// `with_stderr` is set.
ProcessResult run_kovrix(const std::string& args, bool with_stderr = false) {
  std::string command = std::string("'") + KOVRIX_BINARY + "' " + args;
  command += with_stderr ? " 2>&1" : " 2>/dev/null";
  ProcessResult run{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr)
    return run;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
    run.out.append(buf.data(), n);
  const int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(CliEntryTest, VersionAndDump) {
  const std::string fixture = std::string(KOVRIX_FIXTURES_DIR) + "/lang/python/original.py";
  struct Case {
    std::string args;
    int status;
    std::string out_prefix;
  };
  const Case cases[] = {
      {"-V", 0, "kovrix 0.32.0\n"},
      {"--version", 0, "kovrix 0.32.0\n"},
      {"-V --format json", 0,
       "{\"manifestVersion\":1,\"name\":\"kovrix\",\"version\":\"0.32.0\",\"kind\":\"cli\","
       "\"language\":\"cpp\",\"product\":\"kovrix\"}\n"},
      {"--debug-ast '" + fixture + "'", 0, "__file__ [18..52]\n  function_definition"},
      {"--debug-ast /nonexistent/x.py", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ProcessResult run = run_kovrix(c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.substr(0, c.out_prefix.size()), c.out_prefix);
    if (c.status != 0) {
      EXPECT_TRUE(run.out.empty()) << "nothing goes to stdout on failure";
    }
  }
}

TEST(CliEntryTest, DumpFailureNamesTheFile) {
  const ProcessResult run = run_kovrix("--debug-ast /nonexistent/x.py", /*with_stderr=*/true);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "kovrix: debug-ast /nonexistent/x.py: failed to read /nonexistent/x.py: "
                     "No such file or directory (os error 2)\n");
}

} // namespace
