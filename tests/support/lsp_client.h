// A scripted editor for end-to-end tests: spawns `kovrix-lsp` on pipes, writes framed messages,
// reads framed messages back with a deadline, and collects the exit status. Every timeout given
// here is stretched for the build (`deadline.h`).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace kovrix::testing {

class LspClient {
public:
  /// Starts the server with `args` (after the program name) in `cwd`; stderr goes to a file.
  LspClient(const std::filesystem::path& cwd, const std::vector<std::string>& args);
  /// Kills the server if it is still running.
  ~LspClient();
  LspClient(const LspClient&) = delete;
  LspClient& operator=(const LspClient&) = delete;

  void send(const nlohmann::json& message);
  /// Writes raw bytes as they stand (for framing faults).
  void send_raw(const std::string& bytes);
  void request(int id, const std::string& method, nlohmann::json params = nullptr);
  void notify(const std::string& method, nlohmann::json params = nullptr);
  /// The params of an `initialize` from an editor that says nothing about itself.
  [[nodiscard]] static nlohmann::json initialize_params(nlohmann::json process_id = nullptr);
  /// Sends `initialize` as request `id` and returns the whole answer (none when none came);
  /// with `initialized`, also sends that notification once the answer is in.
  std::optional<nlohmann::json>
  initialize(int id = 1, bool initialized = false,
             std::chrono::milliseconds timeout = std::chrono::seconds(60));
  /// Closes the server's stdin.
  void close_input();
  /// Sends `shutdown` as request `id`, then `exit` once it is answered; the test fails unless
  /// the answer comes and the server exits with status 0 within `exit_timeout`.
  void shut_down(int id, std::chrono::milliseconds exit_timeout);

  /// The next message, or none when none came within `timeout` or the output ended.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// Reads messages until one satisfies `match` (the others are kept in `skipped`).
  std::optional<nlohmann::json>
  next_where(const std::function<bool(const nlohmann::json&)>& match,
             std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// The answer to request `id`.
  std::optional<nlohmann::json>
  answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// The first notification of `method`.
  std::optional<nlohmann::json>
  notification(const std::string& method,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));

  /// The exit status once the process has ended, or none after `timeout` (-1: killed by a
  /// signal).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  /// What the server wrote on stderr so far.
  [[nodiscard]] std::string stderr_text() const;

  std::vector<nlohmann::json> skipped;

private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  std::optional<nlohmann::json> next_before(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int to_server_ = -1;
  int from_server_ = -1;
  std::filesystem::path err_file_;
  std::filesystem::path err_dir_;
  std::string buffer_;
  std::optional<int> status_;
};

/// Whether `message` is a notification or request of `method`.
[[nodiscard]] bool is_method(const nlohmann::json& message, std::string_view method);

} // namespace kovrix::testing
