// The file watcher's event filter: decides, path by path, which changes on disk may matter to
// the analysis and forwards those to the change scheduler. It applies only the cheap tests
// (extension, exclusion rules); ignore files are judged later by the pipeline's update.
#pragma once

#include "core/base/paths.h"
#include "core/live/channel/path_channel.h"
#include "core/live/shared_state.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

namespace kovrix::core::live {

/// What a change notification says happened.
enum class WatchEventKind : std::uint8_t { Any, Access, Create, Modify, Remove, Other };

/// One notification: a kind and the paths it concerns, as the notifier names them.
struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Any;
  std::vector<std::filesystem::path> paths;
};

/// A notification, or the notifier's failure text.
using WatchNotification = std::expected<WatchEvent, std::string>;

/// Runs on the notifier's thread, one notification at a time; never waits (the send does not
/// block and the configuration's lock is held only to copy a pointer). Logs only a dropped
/// path's loss (see `PathSender::try_send`).
class WatchFilter {
public:
  /// `extensions` without the dot, matched ignoring ASCII case; `config_paths` are made
  /// canonical (kept as given when that fails, e.g. a file that does not exist yet).
  WatchFilter(PathSender sender, const std::vector<std::string>& extensions, SharedConfig config,
              const std::vector<std::filesystem::path>& config_paths);

  /// Forwards each distinct path of a create, modify or remove event that passes, in the order
  /// given and as given (not canonical). A configuration file, an ignore file or a removal
  /// passes at once; any other path needs a supported extension and must not be excluded by
  /// the current configuration (without per-language patterns). Failures and other kinds are
  /// dropped silently.
  void handle(const WatchNotification& notification);

  /// The notifier lost events it cannot name: the scheduler is told to re-check everything.
  void changes_lost() const { sender_.mark_lost(); }

  /// Whether `path` passes on its own (no event kind, no channel).
  [[nodiscard]] bool passes(const std::filesystem::path& path, WatchEventKind kind) const;

private:
  [[nodiscard]] bool is_config_path(const std::filesystem::path& path) const;

  PathSender sender_;
  std::unordered_set<std::string> extensions_; // ASCII lower case
  SharedConfig config_;
  std::unordered_set<paths::PathKey, paths::PathKeyHash> config_paths_;
};

} // namespace kovrix::core::live
