// Save-to-diagnostics latency of the language server on a real tree: how long after a file is
// written to disk the editor sees diagnostics that reflect it. The server runs as a separate
// process spoken to over its standard streams, exactly as an editor would. Runs by hand only.
//
// Usage: kovrix_save_latency --server BIN --tree DIR [--file REL] [--rounds N]
//                            [--server-log FILE] [--memory-saves M]
//
// Each route gets 2 × N writes (N that add the copy, N that remove it). The server's stderr goes
// to FILE when given (set KOVRIX_LOG for its phase events), else nowhere.
// The tree is copied to a temporary directory first (it is edited). Each round appends a copy
// of the file's longest top-level function under a new name, then restores the file, so every
// write changes the file's diagnostics. Two routes are measured:
//   disk    the file is written and nothing else is said: the server's own watcher notices it
//           (its quiet spell of 250 ms is part of the figure);
//   editor  the file is written and `workspace/didChangeWatchedFiles` names it at once, as an
//           editor does after a save.
// A round's time runs from the write to the answer of the `textDocument/diagnostic` request
// sent once `kovrix/reportChanged` arrived, and counts only when that answer's number of
// diagnostics differs from the one before the write.
// With --memory-saves M the latency rounds are replaced by M saves of the file on both routes at
// once (the write, then `workspace/didChangeWatchedFiles` at once), each awaited until its
// `kovrix/reportChanged`, and the server's resident memory is printed at the start, after 1, 2,
// 5, 10, 20, 50, 100 and 200 saves, every 500 and after the last, so that growth shows.
#include "lsp/framing.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "kovrix_save_latency: " << why << "\n";
  std::exit(1);
}

class Server {
public:
  Server(const std::string& binary, const fs::path& root, const std::string& log) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0)
      fail("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err =
          ::open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(err, 2);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(binary.c_str(), binary.c_str(), root.c_str(), static_cast<char*>(nullptr));
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // Frames are read on a thread of their own, so a wait with a deadline never misses one
    // that already sits in the reader's buffer.
    reader_ = std::jthread([this] {
      kovrix::lsp::FrameReader reader(from_, -1);
      std::string body;
      while (reader.next(body) == kovrix::lsp::FrameReader::Status::Frame) {
        {
          std::lock_guard lock(mutex_);
          queue_.push_back(nlohmann::json::parse(body));
        }
        arrived_.notify_one();
        body.clear();
      }
      std::lock_guard lock(mutex_);
      ended_ = true;
      arrived_.notify_one();
    });
  }
  ~Server() {
    ::close(to_);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(50ms);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    reader_.join();
    ::close(from_);
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  void send(const nlohmann::json& message) {
    const std::string frame = kovrix::lsp::encode_frame(message.dump());
    if (::write(to_, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()))
      fail("write to the server failed");
  }
  void request(int id, const std::string& method, nlohmann::json params) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
  }
  void notify(const std::string& method, nlohmann::json params) {
    send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }

  /// The next message within `timeout`, or none.
  std::optional<nlohmann::json> next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return !queue_.empty() || ended_; });
    if (queue_.empty()) {
      if (ended_)
        fail("the server's output ended");
      return std::nullopt;
    }
    auto message = std::move(queue_.front());
    queue_.pop_front();
    return message;
  }
  nlohmann::json answer(int id) {
    for (;;) {
      auto m = next(600s);
      if (!m)
        fail("no answer to request " + std::to_string(id));
      if (m->contains("id") && (*m)["id"] == id && !m->contains("method"))
        return *m;
    }
  }
  /// Reads until a notification of `method` arrives.
  void await_notification(const std::string& method) {
    for (;;) {
      auto m = next(120s);
      if (!m)
        fail("no " + method + " within two minutes");
      if (m->value("method", "") == method)
        return;
    }
  }
  /// Reads until a notification of `method` arrives (true) or `limit` passes (false).
  bool await_notification_for(const std::string& method, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      if (m && m->value("method", "") == method)
        return true;
    }
    return false;
  }
  /// Reads whatever arrives until `quiet` passes without a message.
  void drain(std::chrono::milliseconds quiet) {
    while (next(quiet)) {
    }
  }

private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<nlohmann::json> queue_; // Guarded by mutex_.
  bool ended_ = false;               // Guarded by mutex_.
  std::jthread reader_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

/// The longest top-level function of a Python source (a `def` block) or a Go source (a `func`
/// that is not a method, through its closing brace), renamed, ready to append.
std::string renamed_copy_of_longest_function(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::size_t best_start = 0;
  std::size_t best_len = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool go = lines[i].starts_with("func ") && !lines[i].starts_with("func (");
    if (!lines[i].starts_with("def ") && !go)
      continue;
    std::size_t j = i + 1;
    while (j < lines.size() && (lines[j].empty() || lines[j][0] == ' ' || lines[j][0] == '\t'))
      ++j;
    if (go && j < lines.size() && lines[j] == "}")
      ++j;
    if (j - i > best_len) {
      best_len = j - i;
      best_start = i;
    }
  }
  if (best_len < 8)
    fail("the file has no top-level function of eight lines or more");
  std::string copy = "\n\n";
  for (std::size_t i = best_start; i < best_start + best_len; ++i) {
    std::string line = lines[i];
    if (i == best_start)
      line.replace(0, line.find('('), line.substr(0, line.find('(')) + "_saved_copy");
    copy += line + "\n";
  }
  return copy;
}

std::size_t diagnostic_count(Server& server, int& next_id, const std::string& uri) {
  const int id = next_id++;
  server.request(id, "textDocument/diagnostic", {{"textDocument", {{"uri", uri}}}});
  return server.answer(id)["result"]["items"].size();
}

/// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field + ":"))
      return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

double status_mib(pid_t pid, const std::string& field) {
  return static_cast<double>(status_kib(pid, field)) / 1024.0;
}

void print_memory(pid_t pid, int saves, double seconds) {
  std::printf("| %d | %.1f | %.1f | %.1f | %.1f | %.0f |\n", saves, status_mib(pid, "VmRSS"),
              status_mib(pid, "RssAnon"), status_mib(pid, "RssFile"), status_mib(pid, "VmHWM"),
              seconds);
  std::fflush(stdout);
}

void print_row(const std::string& route, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("| %s | %zu | %.0f | %.0f | %.0f |\n", route.c_str(), ms.size(), median, ms.front(),
              ms.back());
}

} // namespace

int main(int argc, char** argv) {
  std::string server_bin;
  fs::path tree;
  std::string file = "textwrap.py";
  int rounds = 6;
  std::string log;
  int memory_saves = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--server")
      server_bin = argv[i + 1];
    else if (flag == "--tree")
      tree = argv[i + 1];
    else if (flag == "--file")
      file = argv[i + 1];
    else if (flag == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (flag == "--server-log")
      log = argv[i + 1];
    else if (flag == "--memory-saves")
      memory_saves = std::atoi(argv[i + 1]);
    else
      fail("unknown flag " + flag);
  }
  if (server_bin.empty() || tree.empty())
    fail("usage: kovrix_save_latency --server BIN --tree DIR [--file REL] [--rounds N] "
         "[--server-log FILE]");

  char pattern[] = "/tmp/kovrix-save-latency-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    fail("mkdtemp failed");
  const fs::path root = fs::path(pattern) / "tree";
  std::error_code ec;
  fs::copy(tree, root, fs::copy_options::recursive | fs::copy_options::skip_symlinks, ec);
  if (ec)
    fail("copying the tree failed: " + ec.message());
  const fs::path target = root / file;
  const std::string original = read_file(target);
  const std::string changed = original + renamed_copy_of_longest_function(original);
  const std::string uri = "file://" + target.string();

  std::vector<double> disk;
  std::vector<double> editor;
  {
    Server server(server_bin, root, log);
    const auto started = Clock::now();
    server.request(1, "initialize",
                   {{"processId", nullptr}, {"capabilities", nlohmann::json::object()}});
    server.answer(1);
    const double start_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    server.notify("initialized", nlohmann::json::object());
    server.drain(1s);
    int next_id = 2;
    std::size_t before = diagnostic_count(server, next_id, uri);
    std::printf("start-up (analysis before the first answer): %.0f ms; %zu diagnostics in %s\n\n",
                start_ms, before, file.c_str());

    if (memory_saves > 0) {
      // Let the start-up settle (the first pass's buffers, the watcher's directories).
      server.drain(2s);
      const auto began = Clock::now();
      auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - began).count(); };
      std::printf("| saves | RSS MiB | anonymous MiB | file-backed MiB | peak RSS MiB | seconds "
                  "|\n|---:|---:|---:|---:|---:|---:|\n");
      print_memory(server.pid(), 0, 0.0);
      int unannounced = 0;
      for (int save = 1; save <= memory_saves; ++save) {
        write_file(target, save % 2 == 1 ? changed : original);
        server.notify("workspace/didChangeWatchedFiles",
                      {{"changes", {{{"uri", uri}, {"type", 2}}}}});
        // A write read half-done by one route can make the two routes announce one save twice or
        // fold two saves into one announcement; the run goes on either way.
        if (!server.await_notification_for("kovrix/reportChanged", 10s))
          ++unannounced;
        static constexpr int kCheckpoints[] = {1, 2, 5, 10, 20, 50, 100, 200};
        if (std::find(std::begin(kCheckpoints), std::end(kCheckpoints), save) !=
                std::end(kCheckpoints) ||
            save % 500 == 0 || save == memory_saves) {
          // The watcher's look at the same write has passed by then.
          server.drain(500ms);
          print_memory(server.pid(), save, seconds());
        }
      }
      if (unannounced > 0)
        std::printf("\n%d saves saw no kovrix/reportChanged within 10 s\n", unannounced);
      rounds = 0;
    }

    for (int round = 0; round < 4 * rounds; ++round) {
      // Each route gets one write that adds the copy and one that removes it, in turn.
      const bool add = round % 2 == 0;
      const bool editor_route = (round / 2) % 2 == 1;
      const auto written = Clock::now();
      write_file(target, add ? changed : original);
      if (editor_route)
        server.notify("workspace/didChangeWatchedFiles",
                      {{"changes", {{{"uri", uri}, {"type", 2}}}}});
      server.await_notification("kovrix/reportChanged");
      const std::size_t after = diagnostic_count(server, next_id, uri);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - written).count();
      if (after == before)
        fail("the diagnostics did not change after a write");
      before = after;
      (editor_route ? editor : disk).push_back(ms);
      // Let the other route's late look at the same write pass before the next one.
      server.drain(1500ms);
    }
    server.request(next_id, "shutdown", nullptr);
    server.answer(next_id);
    server.notify("exit", nullptr);
  }
  fs::remove_all(pattern, ec);

  if (disk.empty())
    return 0;
  std::printf("| road | rounds | median ms | min ms | max ms |\n|---|---:|---:|---:|---:|\n");
  print_row("disk (watcher)", disk);
  print_row("editor (didChangeWatchedFiles)", editor);
  return 0;
}
