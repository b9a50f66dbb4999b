// The file watcher: one recursive inotify watch of the workspace root whose notifications go
// through the event filter into the bounded path channel that the change scheduler reads.
// Directories that appear later are watched as they appear. It judges no path itself.
#pragma once

#include "core/live/channel/path_channel.h"
#include "core/live/error.h"
#include "core/live/shared_state.h"
#include "core/live/watch/filter.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovrix::core::live {

/// The running notifier: a thread reading inotify events and handing them to the filter.
/// Destroying it stops and joins that thread, then drops the filter, whose sender is the
/// channel's only one: the scheduler then sees the channel close.
class Watcher {
public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  /// Directories currently watched (for tests and diagnostics).
  [[nodiscard]] std::size_t watched_directories() const;

  /// A call that walks the tree again, watches every directory still without a watch and
  /// drops the watches of directories no longer found, then returns; it does nothing once the
  /// watcher is gone. For whoever is about to analyse the whole workspace: what appears after
  /// it returns is heard.
  [[nodiscard]] std::function<void()> rescanner() const;

  /// The root's path is looked at four times a second. When the root is removed or moved
  /// away, a warning is logged, its watches go and its files leave the analysis; when a
  /// directory stands there again, it is watched and the scheduler is told to analyse
  /// everything, as after lost changes. `callback` is called each time that happens, after the
  /// watches are back, on the thread that found it, with the watcher's lock held: it must not
  /// block.
  void on_root_back(std::function<void()> callback);

private:
  struct Impl;
  friend LiveResult<struct StartedWatcher>
  start_watcher(const std::filesystem::path& root, const std::vector<std::string>& extensions,
                SharedConfig config, const std::vector<std::filesystem::path>& config_paths,
                std::optional<std::chrono::system_clock::time_point> changed_since);
  explicit Watcher(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

struct StartedWatcher {
  std::unique_ptr<Watcher> watcher;
  PathReceiver paths; // for the scheduler
};

/// Watches `root` and everything below it (symbolic links followed, each directory once),
/// filtering with `extensions`, the live configuration `config` and `config_paths` (see
/// `WatchFilter`). Fails with `WatcherInit` and the OS's text when the notifier cannot be made
/// or `root` cannot be watched (it does not exist, or no watch is left); nothing is left
/// running then. A subdirectory that cannot be watched is logged and skipped. With
/// `changed_since` (the start of an analysis the watch comes after), every file found whose
/// change time is that late, and every file below a directory moved in since then, is handed
/// to the filter as created: it may have changed after the analysis read the tree and before
/// its directory was watched.
[[nodiscard]] LiveResult<StartedWatcher>
start_watcher(const std::filesystem::path& root, const std::vector<std::string>& extensions,
              SharedConfig config, const std::vector<std::filesystem::path>& config_paths,
              std::optional<std::chrono::system_clock::time_point> changed_since = std::nullopt);

} // namespace kovrix::core::live
