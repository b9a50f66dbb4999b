#include "lsp/framing.h"

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/text.h"

#include <cerrno>
#include <optional>

#include <poll.h>
#include <unistd.h>

namespace kovrix::lsp {

static constexpr std::string_view kFramingLogTarget = "kovrix_lsp::transport";

std::string encode_frame(std::string_view body) {
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame += body;
  return frame;
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  if (const int error = core::fs::write_fully(fd, bytes); error != 0)
    return std::unexpected(error > 0 ? core::text::io_error_text(error)
                                     : std::string("failed to write whole buffer"));
  return {};
}

bool FrameReader::fill(Status& why) {
  // Compact now and then so that a long session does not keep every byte it ever read.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  for (;;) {
    if (wake_fd_ >= 0) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        why = Status::Stopped;
        return false;
      }
    }
    char chunk[65536];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      core::log::error(kFramingLogTarget, "failed to read from stdin",
                       {{"error", core::log::Shown{core::text::io_error_text(errno)}}});
    if (n <= 0) {
      why = Status::End;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

bool FrameReader::take_line(std::string& line) {
  const auto nl = buffer_.find('\n', start_);
  if (nl == std::string::npos)
    return false;
  std::size_t end = nl;
  if (end > start_ && buffer_[end - 1] == '\r')
    --end;
  line.assign(buffer_, start_, end - start_);
  start_ = nl + 1;
  return true;
}

// The length named by a header line "Content-Length: N" (name in any case); none for other
// headers. `bad` is set for a length header whose value is not a number.
static std::optional<std::size_t> content_length(std::string_view line, bool& bad) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos)
    return std::nullopt;
  if (core::text::ascii_lower(line.substr(0, colon)) != "content-length")
    return std::nullopt;
  auto value = core::text::parse_int<std::size_t>(core::text::trim(line.substr(colon + 1)));
  if (!value) {
    bad = true;
    return std::nullopt;
  }
  return *value;
}

std::string FrameReader::take_unread() {
  std::string rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  return rest;
}

FrameReader::Status FrameReader::next(std::string& body) {
  Status why = Status::End;
  for (;;) {
    // The header block, up to its blank line.
    std::optional<std::size_t> length;
    bool bad = false;
    bool any_header = false;
    for (;;) {
      std::string line;
      while (!take_line(line))
        if (!fill(why))
          return why;
      if (line.empty()) {
        if (!any_header)
          continue; // stray blank lines between frames
        break;
      }
      any_header = true;
      // Bytes left after a frame's body (a length one short, say) end up in front of the next
      // header: dropping that header would lose the next message too.
      if (const auto at = core::text::ascii_lower(line).find("content-length:");
          at != std::string::npos && at > 0) {
        core::log::warn(kFramingLogTarget, "stray bytes before a frame header dropped",
                        {{"bytes", at}});
        line.erase(0, at);
      }
      if (auto n = content_length(line, bad))
        length = n;
    }
    if (!length) {
      core::log::error(kFramingLogTarget, bad ? "invalid Content-Length header; frame skipped"
                                              : "missing Content-Length header; frame skipped");
      continue;
    }
    while (buffer_.size() - start_ < *length)
      if (!fill(why))
        return why;
    body.assign(buffer_, start_, *length);
    start_ += *length;
    return Status::Frame;
  }
}

bool FrameWriter::write(std::string_view body) {
  const std::string frame = encode_frame(body);
  std::lock_guard lock(write_mutex_);
  if (failed_)
    return false;
  if (auto written = write_all(fd_, frame); !written) {
    failed_ = true;
    core::log::error(kFramingLogTarget, "failed to write to stdout",
                     {{"error", core::log::Shown{std::move(written.error())}}});
    return false;
  }
  return true;
}

} // namespace kovrix::lsp
