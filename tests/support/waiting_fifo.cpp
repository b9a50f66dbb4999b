#include "tests/support/waiting_fifo.h"

#include "tests/support/deadline.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix::testing {

// The state letter of process `pid` ('S' while it sleeps, as in a blocked open), or 0.
static char fifo_writer_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

WaitingFifo::WaitingFifo(const std::filesystem::path& path) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kovrix-fifo-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  own_dir_ = tmpl;
  own_name_ = own_dir_ / "fifo";
  if (::mkfifo(own_name_.c_str(), 0600) != 0 || ::link(own_name_.c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot make the FIFO");
  writer_ = ::fork();
  if (writer_ < 0)
    throw std::runtime_error("fork failed");
  if (writer_ == 0) {
    const int fd = ::open(own_name_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0)
      (void)!::write(fd, "w", 1);
    ::_exit(0);
  }
  // The writer does nothing but open, so the first time it sleeps it waits for a reader.
  const auto deadline = deadline_in(std::chrono::seconds(10));
  while (fifo_writer_state(writer_) != 'S' && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

WaitingFifo::~WaitingFifo() {
  if (writer_ > 0) {
    ::kill(writer_, SIGKILL);
    ::waitpid(writer_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(own_dir_, ec);
}

bool WaitingFifo::writer_still_waiting() {
  // Non-blocking, so a FIFO with no writer left does not hang the test.
  const int fd = ::open(own_name_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool got = false;
  const auto deadline = deadline_in(std::chrono::seconds(10));
  while (!got && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && (p.revents & POLLIN) != 0) {
      char c = 0;
      got = ::read(fd, &c, 1) == 1 && c == 'w';
    }
  }
  ::close(fd);
  return got;
}

} // namespace kovrix::testing
