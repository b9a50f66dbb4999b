// The base protocol's framing: a `Content-Length` header block, a blank line, then that many
// bytes of JSON. Reads frames from one descriptor and writes them to another; it knows nothing
// of what the bodies mean.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace kovrix::lsp {

/// One frame as written: "Content-Length: N\r\n\r\n" and the body.
[[nodiscard]] std::string encode_frame(std::string_view body);

/// Writes all of `bytes` to `fd`, going on after interrupted writes; the error's text when a
/// write fails or writes nothing.
[[nodiscard]] std::expected<void, std::string> write_all(int fd, std::string_view bytes);

/// Reads frames from `fd` (not owned). Header names are compared without regard to case; a
/// `Content-Type` header is accepted and ignored. A header block without a usable length is
/// logged and skipped, and reading goes on. Not thread-safe: one reading thread.
class FrameReader {
public:
  enum class Status { Frame, End, Stopped };

  /// `wake_fd` (not owned; -1 for none) becoming readable makes `next` return `Stopped`, so
  /// that a reader blocked on an open input can be told to give up.
  FrameReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  /// As above, reading `already_read` (bytes an earlier reader took from `fd`) first.
  FrameReader(int fd, int wake_fd, std::string already_read)
      : fd_(fd), wake_fd_(wake_fd), buffer_(std::move(already_read)) {}

  /// The next body, or `End` at the end of the input (a partial frame is dropped), or
  /// `Stopped`.
  Status next(std::string& body);

  /// The bytes read from the descriptor that no frame returned so far holds, removed from this
  /// reader: for another reader of the same descriptor to go on with.
  [[nodiscard]] std::string take_unread();

private:
  /// Appends what the descriptor has; false at its end or on a stop.
  bool fill(Status& why);
  /// Takes one line ending in "\r\n" (or "\n") from the buffer, if it holds a whole one.
  bool take_line(std::string& line);

  int fd_;
  int wake_fd_;
  std::string buffer_;
  std::size_t start_ = 0; // consumed prefix of buffer_
};

/// Writes frames to `fd` (not owned), one whole frame at a time. A failed write is logged once
/// and every later frame is dropped; nothing is thrown. Thread-safe.
class FrameWriter {
public:
  explicit FrameWriter(int fd) : fd_(fd) {}

  /// False when the frame could not be written (now or earlier).
  bool write(std::string_view body);

private:
  std::mutex write_mutex_;
  int fd_;              // Guarded by write_mutex_.
  bool failed_ = false; // Guarded by write_mutex_.
};

} // namespace kovrix::lsp
