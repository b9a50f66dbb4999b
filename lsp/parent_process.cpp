#include "lsp/parent_process.h"

#include "core/base/log.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <signal.h>
#include <unistd.h>

namespace kovrix::lsp {

bool process_exists(std::uint32_t pid) {
  if (pid > static_cast<std::uint32_t>(INT32_MAX))
    return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

void watch_parent_process(std::uint32_t pid, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    if (!process_exists(pid)) {
      core::log::warn("kovrix_lsp::parent_process", "lsp parent process disappeared; exiting",
                      {{"parent_process_id", pid}});
      // Ends everything where it stands, from this thread: running the exit handlers while
      // the serving thread still uses the objects they destroy would be a race. Every log
      // line and frame has already left through write(2).
      ::_exit(0);
    }
    wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
  }
}

} // namespace kovrix::lsp
