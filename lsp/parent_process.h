// The watch on the editor's process: the server must not outlive the program that started it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace kovrix::lsp {

/// True while a process with id `pid` exists and has not ended: signal 0 is sent and only "no
/// such process" counts as gone (a refused probe means it exists); a process that has ended but
/// was not yet waited for by its parent (a zombie) is gone too. Ids beyond a signed 32-bit id
/// are gone.
[[nodiscard]] bool process_exists(std::uint32_t pid);

/// Probes `pid` at once and then every 250 ms; when it is gone, logs a warning, removes the
/// side channel's endpoint files and ends the whole process with status 0 on the spot, whatever
/// the other threads are doing. Returns only when `stop` is requested.
void watch_parent_process(std::uint32_t pid, std::stop_token stop);

/// The thread that runs `watch_parent_process`, started at most once for the life of the
/// server. Thread-safe.
class ParentMonitor {
public:
  ParentMonitor() = default;
  /// Stops and joins the thread.
  ~ParentMonitor() { stop(); }
  ParentMonitor(const ParentMonitor&) = delete;
  ParentMonitor& operator=(const ParentMonitor&) = delete;

  /// Starts watching `pid` unless a watch was started before; a thread that cannot be started
  /// is logged and nothing is retried.
  void watch(std::uint32_t pid);
  /// Stops the watch and waits for its thread; no watch starts afterwards.
  void stop();

private:
  std::mutex mutex_;
  bool started_ = false; // Guarded by mutex_.
  std::jthread thread_;  // Guarded by mutex_.
};

/// Reads the client's first message while the server state is still being built (a first
/// analysis of a large workspace takes a while), so that an editor that dies meanwhile is
/// noticed: when that message is `initialize` with a `processId`, `monitor` watches it at once.
/// What was read is handed on to the serving loop untouched.
class FirstMessageReader {
public:
  FirstMessageReader(int in_fd, std::shared_ptr<ParentMonitor> monitor);
  /// Stops the reading (if still waiting) and joins it.
  ~FirstMessageReader();
  FirstMessageReader(const FirstMessageReader&) = delete;
  FirstMessageReader& operator=(const FirstMessageReader&) = delete;

  /// Waits until the first message has been read (or the input has ended) and returns every
  /// byte read from the input so far, in order, for the serving loop to read first.
  [[nodiscard]] std::string take();

private:
  int wake_fd_ = -1;
  std::string read_; // Written by the thread; read after it is joined.
  std::jthread thread_;
};

} // namespace kovrix::lsp
