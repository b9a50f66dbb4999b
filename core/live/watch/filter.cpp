#include "core/live/watch/filter.h"

#include "core/base/discover.h"
#include "core/base/text.h"

#include <set>

namespace kovrix::core::live {

WatchFilter::WatchFilter(PathSender sender, const std::vector<std::string>& extensions,
                         SharedConfig config,
                         const std::vector<std::filesystem::path>& config_paths)
    : sender_(std::move(sender)), config_(std::move(config)) {
  // The registered extensions are ASCII, so ASCII folding on both sides decides as a full
  // Unicode lower-casing would.
  for (const auto& extension : extensions)
    extensions_.insert(text::ascii_lower(extension));
  for (const auto& path : config_paths) {
    const auto canonical = paths::canonicalize(path);
    config_paths_.insert(paths::PathKey(canonical ? *canonical : path));
  }
}

bool WatchFilter::is_config_path(const std::filesystem::path& path) const {
  if (config_paths_.empty())
    return false;
  if (config_paths_.contains(paths::PathKey(path)))
    return true;
  // The notifier names files through the watched directory, which may be reached through a
  // link; the configuration paths were resolved when the watch started.
  const auto canonical = paths::canonicalize(path);
  return canonical && config_paths_.contains(paths::PathKey(*canonical));
}

bool WatchFilter::passes(const std::filesystem::path& path, WatchEventKind kind) const {
  if (is_config_path(path) || discover::is_ignore_file(path))
    return true;
  if (kind == WatchEventKind::Remove)
    return true;
  // A crate's manifest decides which crates its Rust files can call into.
  const bool crate_manifest = path.filename() == "Cargo.toml";
  const auto extension = paths::extension(path.native());
  if (!crate_manifest && (!extension || extension->empty() || !text::is_valid_utf8(*extension) ||
                          !extensions_.contains(text::ascii_lower(*extension))))
    return false;
  const auto config = config_->load();
  return !config->is_excluded(path, std::nullopt);
}

void WatchFilter::handle(const WatchNotification& notification) {
  if (!notification)
    return;
  switch (notification->kind) {
  case WatchEventKind::Create:
  case WatchEventKind::Modify:
  case WatchEventKind::Remove:
    break;
  case WatchEventKind::Any:
  case WatchEventKind::Access:
  case WatchEventKind::Other:
    return;
  }
  std::set<paths::PathKey> seen;
  for (const auto& path : notification->paths) {
    if (!seen.insert(paths::PathKey(path)).second)
      continue;
    if (passes(path, notification->kind))
      (void)sender_.try_send(path);
  }
}

} // namespace kovrix::core::live
