#include "cli/logging.h"

#include "core/base/paths.h"
#include "core/base/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kovrix::cli {

namespace fs = std::filesystem;

fs::path log_directory(const fs::path& base) {
  const auto parent = core::paths::parent(base.native());
  if (!parent)
    return fs::path(".") / "logs";
  if (parent->empty())
    return fs::path("logs");
  return fs::path(std::string(*parent)) / "logs";
}

core::log::Filter effective_log_filter(core::log::Level level) {
  if (auto filter = core::log::Filter::from_env())
    return *filter;
  return core::log::Filter(level);
}

namespace {

/// The log file's sink: owns the descriptor for the rest of the process.
class LogFileSink final : public core::log::FdSink {
public:
  explicit LogFileSink(int fd) : FdSink(fd, core::log::LineStyle{}), fd_(fd) {}
  ~LogFileSink() override { ::close(fd_); }
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

private:
  int fd_;
};

} // namespace

int create_log_file(const fs::path& log_dir, std::int64_t seconds, fs::path& file) {
  // The log directory usually lies inside the scanned tree, where anyone who can commit can
  // plant a file or a link under the predictable name: the file is only ever created new and
  // never opened through a symbolic link. A taken name (an earlier run in the same second, or a
  // planted entry) moves on to the next numbered one.
  const std::string stem = "kovrix-" + std::to_string(seconds);
  for (int attempt = 0; attempt <= kLogNameAttempts; ++attempt) {
    file = log_dir / (attempt == 0 ? stem + ".log" : stem + "-" + std::to_string(attempt) + ".log");
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  return -1; // errno is still EEXIST
}

Result<std::optional<fs::path>> init_logging(const fs::path& log_dir, bool log_to_console,
                                             core::log::Level level) {
  // The logger is process-wide; a second installation would silently redirect the first one.
  static std::atomic<bool> installed{false};
  if (installed.load())
    return std::unexpected(Error::from(
        "failed to initialise tracing: a global default trace dispatcher has already been set"));
  std::shared_ptr<core::log::Sink> sink;
  std::optional<fs::path> destination;
  if (log_to_console) {
    // Log lines follow their own colour rule: only a non-empty NO_COLOR turns it off.
    const char* no_color = std::getenv("NO_COLOR");
    const bool ansi = no_color == nullptr || *no_color == '\0';
    sink = std::make_shared<core::log::FdSink>(2, core::log::LineStyle{.ansi = ansi});
  } else {
    std::error_code ec;
    if (!log_dir.empty())
      fs::create_directories(log_dir, ec);
    if (!ec && !log_dir.empty() && !fs::is_directory(log_dir, ec) && !ec)
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec)
      return std::unexpected(Error::from(core::text::io_error_text(ec))
                                 .context("create log directory " + core::paths::display(log_dir)));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
    fs::path file;
    const int fd = create_log_file(log_dir, seconds, file);
    if (fd < 0)
      return std::unexpected(Error::from(core::text::io_error_text(errno))
                                 .context("create log file " + core::paths::display(file)));
    sink = std::make_shared<LogFileSink>(fd);
    destination = std::move(file);
  }
  installed.store(true);
  core::log::install(effective_log_filter(level), {std::move(sink)});
  return destination;
}

} // namespace kovrix::cli
