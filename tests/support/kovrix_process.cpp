/*
 * Forks a child that sets up its environment, directory and output files and then becomes the
 * program, while the parent waits and reads the files back. Capturing in files rather than pipes
 * means that the parent need not drain output while the child runs. Standard input is left as
 * inherited.
 */
#include "tests/support/kovrix_process.h"

#include "tests/support/fixture_tree.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix::testing {

void exec_kovrix(const std::vector<std::string>& args) {
  exec_binary(KOVRIX_BINARY, args);
}

void exec_binary(std::string binary, const std::vector<std::string>& args) {
  // execv takes pointers to mutable char, hence the copies. They must stay alive and unresized
  // while argv points into them. For one argument "x", argv is the binary, "x" and the closing
  // null that execv requires.
  std::vector<std::string> copies = args;
  std::vector<char*> argv{binary.data()};
  for (auto& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(binary.c_str(), argv.data());
  ::_exit(127);
}

// Runs `binary` as `run_kovrix` describes.
static ProcessRun run_built_program(const std::string& binary, const std::filesystem::path& cwd,
                                    const std::vector<std::string>& args,
                                    const std::map<std::string, std::optional<std::string>>& env,
                                    const std::optional<std::filesystem::path>& stdout_target) {
  // The captures live in a directory of their own, so they never land in the analysed tree.
  const FixtureTree captures;
  // The root of the capture tree is canonical and therefore absolute, so these paths still hold
  // after the child changes directory.
  const auto out_file = captures / "stdout";
  const auto err_file = captures / "stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("NO_COLOR");
    ::unsetenv("KOVRIX_FORCE_COLOR");
    ::unsetenv("KOVRIX_LOG");
    // Applied after the removals above, so a test can put one of those variables back.
    for (const auto& [name, value] : env) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // Status 127 thus means either that the directory could not be entered or that the program
    // could not be started.
    if (::chdir(cwd.c_str()) != 0)
      ::_exit(127);
    // Opened after the chdir, so a relative stdout_target is resolved against cwd. It is opened
    // without O_CREAT and must already exist.
    const int out = stdout_target ? ::open(stdout_target->c_str(), O_WRONLY)
                                  : ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    exec_binary(binary, args);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProcessRun run;
  // WEXITSTATUS has a meaning only after a normal exit; death by a signal gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // Read only after waitpid, when the program has finished writing. With a stdout_target this file
  // was never created, and read_bytes gives an empty string.
  run.out = read_bytes(out_file);
  run.err = read_bytes(err_file);
  return run;
}

ProcessRun run_kovrix(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env,
                      const std::optional<std::filesystem::path>& stdout_target) {
  return run_built_program(KOVRIX_BINARY, cwd, args, env, stdout_target);
}

ProcessRun run_kovrix_lsp(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env,
                          const std::optional<std::filesystem::path>& stdout_target) {
  return run_built_program(KOVRIX_LSP_BINARY, cwd, args, env, stdout_target);
}

} // namespace kovrix::testing
