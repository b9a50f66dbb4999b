/*
 * Drives a language server child over two pipes. Outgoing messages are framed and written at once;
 * incoming bytes gather in buffer_ until a whole message can be cut off the front. Waiting for a
 * particular message moves those passed over into skipped, where only notification looks again.
 * The exit status is kept in status_ once the child is reaped, and both wait and the destructor
 * rely on it.
 */
#include "tests/support/lsp_client.h"

#include "tests/support/deadline.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/kovrix_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kovrix::testing {

LspClient::LspClient(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  char dir_template[] = "/tmp/kovrix-lsp-client-XXXXXX";
  err_dir_ = ::mkdtemp(dir_template);
  err_file_ = err_dir_ / "stderr";
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the server. If it held a copy of its own
  // input's write end, close_input would not give it an end of file. The dup2 copies below do not
  // carry the flag and survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::unsetenv("NO_COLOR");
    ::unsetenv("KOVRIX_LOG");
    ::setenv("NO_COLOR", "1", 1);
    if (::chdir(cwd.c_str()) != 0)
      ::_exit(127);
    const int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err, 2);
    exec_binary(KOVRIX_LSP_BINARY, args);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are closed in the parent by now; with out[1] still open here, reads would
  // never report the end of the server's output.
  to_server_ = in[1];
  from_server_ = out[0];
}

LspClient::~LspClient() {
  // A set status_ means that the child has been reaped and its pid may belong to another process,
  // so it must not be signalled. Otherwise the waitpid after the kill keeps a zombie from staying
  // behind.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (to_server_ >= 0)
    ::close(to_server_);
  if (from_server_ >= 0)
    ::close(from_server_);
  std::error_code ec;
  std::filesystem::remove_all(err_dir_, ec);
}

void LspClient::send_raw(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may accept only part of the bytes, so the loop goes on from where the last write
    // stopped.
    const ssize_t n = ::write(to_server_, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      return; // the server is gone; the test sees it in what it reads
    done += static_cast<std::size_t>(n);
  }
}

void LspClient::send(const nlohmann::json& message) {
  const std::string body = message.dump();
  // The protocol counts the length in bytes of the UTF-8 body, which is what size() gives, not in
  // characters.
  send_raw("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

void LspClient::request(int id, const std::string& method, nlohmann::json params) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // A null default leaves the member out, since JSON-RPC allows only an object or an array as
  // params.
  if (!params.is_null())
    m["params"] = std::move(params);
  send(m);
}

void LspClient::notify(const std::string& method, nlohmann::json params) {
  nlohmann::json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null())
    m["params"] = std::move(params);
  send(m);
}

void LspClient::close_input() {
  ::close(to_server_);
  // Marks the descriptor as closed so that the destructor does not close the same number again.
  to_server_ = -1;
}

// Waits for one batch of bytes and appends it to buffer_. False covers a passed deadline, a failed
// poll, a read error and the end of output alike, and callers treat them the same.
bool LspClient::fill(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0)
    return false;
  pollfd fd{from_server_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
    return false;
  char chunk[65536];
  const ssize_t n = ::read(from_server_, chunk, sizeof chunk);
  if (n <= 0)
    return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<nlohmann::json> LspClient::next(std::chrono::milliseconds timeout) {
  return next_before(deadline_in(timeout));
}

std::optional<nlohmann::json>
LspClient::next_before(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // For "Content-Length: 17" the blank line is found at 18 and the colon at 14, so " 17" is
    // parsed; stoul skips the space. The body starts at 22, and 39 bytes are needed in all. Bytes
    // beyond that belong to the next message and stay in buffer_.
    const auto end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto colon = buffer_.find(':');
      const std::size_t length = std::stoul(buffer_.substr(colon + 1, end - colon - 1));
      if (buffer_.size() >= end + 4 + length) {
        auto message = nlohmann::json::parse(buffer_.substr(end + 4, length));
        buffer_.erase(0, end + 4 + length);
        return message;
      }
    }
    // Reached only when no whole message is buffered, so one that has already arrived is returned
    // even after the deadline.
    if (!fill(deadline))
      return std::nullopt;
  }
}

std::optional<nlohmann::json>
LspClient::next_where(const std::function<bool(const nlohmann::json&)>& match,
                      std::chrono::milliseconds timeout) {
  // One deadline covers the whole search, so a stream of unrelated messages cannot prolong it.
  const auto deadline = deadline_in(timeout);
  for (;;) {
    auto message = next_before(deadline);
    if (!message)
      return std::nullopt;
    if (match(*message))
      return message;
    skipped.push_back(std::move(*message));
  }
}

std::optional<nlohmann::json> LspClient::answer(int id, std::chrono::milliseconds timeout) {
  return next_where(
      [id](const nlohmann::json& m) {
        // The server's own requests carry an id too, and it may equal ours; having a method tells
        // them from answers.
        return m.contains("id") && m["id"] == id && !m.contains("method");
      },
      timeout);
}

std::optional<nlohmann::json> LspClient::notification(const std::string& method,
                                                      std::chrono::milliseconds timeout) {
  // Notifications passed over by an earlier wait come first, in order of arrival. Each is removed
  // when returned, so asking again gives the next one.
  for (auto it = skipped.begin(); it != skipped.end(); ++it)
    if (it->value("method", "") == method) {
      auto m = *it;
      skipped.erase(it);
      return m;
    }
  return next_where([&](const nlohmann::json& m) { return m.value("method", "") == method; },
                    timeout);
}

void LspClient::shut_down(int id, std::chrono::milliseconds exit_timeout) {
  request(id, "shutdown");
  // A failed ASSERT returns from this function only: exit is then not sent, and the calling test
  // goes on.
  ASSERT_TRUE(answer(id).has_value());
  notify("exit");
  // A timeout gives an empty optional, which does not equal 0, so it fails as a wrong status does.
  EXPECT_EQ(wait(exit_timeout), 0);
}

std::optional<int> LspClient::wait(std::chrono::milliseconds timeout) {
  const auto deadline = deadline_in(timeout);
  // Polls every 10 ms without blocking. Once status_ is set, later calls return it without another
  // waitpid, which would fail for a reaped child.
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string LspClient::stderr_text() const {
  return read_bytes(err_file_);
}

nlohmann::json LspClient::initialize_params(nlohmann::json process_id) {
  return {{"processId", std::move(process_id)},
          {"rootUri", nullptr},
          {"capabilities", nlohmann::json::object()}};
}

std::optional<nlohmann::json> LspClient::initialize(int id, bool initialized,
                                                    std::chrono::milliseconds timeout) {
  request(id, "initialize", initialize_params());
  auto answer_to = answer(id, timeout);
  // The protocol allows this notification only after the answer, so nothing is sent when none
  // came.
  if (answer_to && initialized)
    notify("initialized", nlohmann::json::object());
  return answer_to;
}

bool is_method(const nlohmann::json& message, std::string_view method) {
  return message.value("method", "") == method;
}

} // namespace kovrix::testing
