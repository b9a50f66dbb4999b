#include "lsp/parent_process.h"

#include "core/base/fs.h"
#include "core/base/log.h"
#include "lsp/framing.h"
#include "lsp/ipc.h"
#include "lsp/protocol.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kovrix::lsp {

static constexpr std::string_view kParentLogTarget = "kovrix_lsp::parent_process";

// The state letter of /proc/<pid>/stat: the field after the command name, which is wrapped in
// parentheses and may itself hold spaces and parentheses. None when the file cannot be read.
static std::optional<char> process_state(std::uint32_t pid) {
  const auto bytes = core::fs::read_regular_file("/proc/" + std::to_string(pid) + "/stat");
  if (!bytes)
    return std::nullopt;
  const std::string_view text = *bytes;
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size())
    return std::nullopt;
  return text[close + 2];
}

bool process_exists(std::uint32_t pid) {
  if (pid > static_cast<std::uint32_t>(INT32_MAX))
    return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0)
    return errno != ESRCH;
  // The probe succeeds on a process that has ended until its parent waits for it.
  const auto state = process_state(pid);
  return !state || (*state != 'Z' && *state != 'X');
}

void watch_parent_process(std::uint32_t pid, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    if (!process_exists(pid)) {
      core::log::warn(kParentLogTarget, "lsp parent process disappeared; exiting",
                      {{"parent_process_id", pid}});
      // Nobody is left to use the side channel, and no shut-down will run to remove it.
      remove_endpoint_files_before_exit();
      // Ends everything where it stands, from this thread: running the exit handlers while
      // the serving thread still uses the objects they destroy would be a race, and an
      // analysis in progress is not worth finishing for nobody. Every log line and frame has
      // already left through write(2).
      ::_exit(0);
    }
    wake.wait_for(lock, stop, std::chrono::milliseconds(250), [] { return false; });
  }
}

void ParentMonitor::watch(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  if (started_)
    return;
  started_ = true;
  try {
    thread_ = std::jthread([pid](std::stop_token stop) {
      // The kernel keeps 15 bytes of a thread name.
      ::pthread_setname_np(::pthread_self(),
                           std::string("kovrix-lsp-parent-process-monitor").substr(0, 15).c_str());
      watch_parent_process(pid, stop);
    });
  } catch (const std::system_error& e) {
    core::log::warn(kParentLogTarget, "failed to start lsp parent process monitor",
                    {{"error", core::log::Shown{e.what()}}, {"parent_process_id", pid}});
  }
}

void ParentMonitor::stop() {
  std::jthread thread;
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    thread = std::move(thread_);
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

FirstMessageReader::FirstMessageReader(int in_fd, std::shared_ptr<ParentMonitor> monitor)
    : wake_fd_(::eventfd(0, EFD_CLOEXEC)) {
  thread_ = std::jthread([this, in_fd, monitor = std::move(monitor)] {
    FrameReader frames(in_fd, wake_fd_);
    std::string body;
    const auto status = frames.next(body);
    if (status == FrameReader::Status::Frame) {
      const auto message = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
      if (message.is_object() && message.value("method", nlohmann::json()) == "initialize") {
        const auto params = message.find("params");
        const auto pid = decode_initialize_params(params == message.end()
                                                      ? std::nullopt
                                                      : std::optional<nlohmann::json>(*params))
                             .process_id;
        if (pid)
          monitor->watch(*pid);
      }
      read_ = encode_frame(body);
    }
    read_ += frames.take_unread();
  });
}

FirstMessageReader::~FirstMessageReader() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    if (wake_fd_ < 0 || ::write(wake_fd_, &one, sizeof one) != sizeof one)
      core::log::warn(kParentLogTarget, "could not wake the first-message reader");
    thread_.join();
  }
  if (wake_fd_ >= 0)
    ::close(wake_fd_);
}

std::string FirstMessageReader::take() {
  if (thread_.joinable())
    thread_.join();
  return std::move(read_);
}

} // namespace kovrix::lsp
