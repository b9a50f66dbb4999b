#include "core/live/watcher.h"

#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/base/unique_fd.h"

#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovrix::core::live {

namespace {

constexpr std::string_view kWatcherLogTarget = "kovrix_core::live::watcher";

// Open, access and close events are left out: reading a file changes nothing the analysis
// sees. Attribute changes count, since some editors save by replacing a file's contents
// in place and touching only its times afterwards.
constexpr std::uint32_t kWatchMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF;

struct FileId {
  dev_t device;
  ino_t inode;
  friend auto operator<=>(const FileId&, const FileId&) = default;
};

WatchEventKind kind_of(std::uint32_t mask) {
  // A move is a removal of the old name and a creation of the new one, for a directory as for
  // a file: a removal passes the filter whatever the name, so a directory moved away takes
  // every analysed file below it along, and a save by rename still reaches its target.
  if (mask & (IN_CREATE | IN_MOVED_TO))
    return WatchEventKind::Create;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM))
    return WatchEventKind::Remove;
  if (mask & (IN_MODIFY | IN_ATTRIB))
    return WatchEventKind::Modify;
  return WatchEventKind::Other;
}

} // namespace

struct Watcher::Impl {
  Impl(UniqueFd inotify_fd, UniqueFd wake_fd, std::unique_ptr<WatchFilter> event_filter)
      : inotify(std::move(inotify_fd)), wake(std::move(wake_fd)), filter(std::move(event_filter)) {}

  UniqueFd inotify;
  UniqueFd wake;
  // Declared before the thread: the thread is joined first on destruction, and only then does
  // the filter (the channel's last sender) go.
  std::unique_ptr<WatchFilter> filter;
  // The maps below are touched by `watch_tree` during start, then by the thread alone.
  std::map<int, std::pair<std::filesystem::path, FileId>> directories; // by watch descriptor
  std::set<FileId> watched;
  std::jthread thread;

  /// Watches `top` and every directory below it not watched yet. With `report_files`, every
  /// non-directory found is handed to the filter as created: it may have appeared before its
  /// directory was watched. Returns the errno of watching `top` itself, or 0.
  int watch_tree(const std::filesystem::path& top, bool report_files);
  /// Drops the watches of `top` and of every directory below it: the subtree has moved away
  /// (out of the root, or to a name whose own event watches it again), and its watches would
  /// go on naming its files by the old path.
  void forget_tree(const std::filesystem::path& top);
  void run(std::stop_token stop);
  void handle(const inotify_event& event);
};

int Watcher::Impl::watch_tree(const std::filesystem::path& top, bool report_files) {
  std::vector<std::filesystem::path> stack{top};
  std::vector<std::filesystem::path> found_files;
  int top_error = 0;
  while (!stack.empty()) {
    auto directory = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (directory == top)
        top_error = errno != 0 ? errno : ENOTDIR;
      continue;
    }
    // A directory reached twice (a link back up the tree, or two links to one place) is
    // watched once; inotify would hand out the same descriptor anyway.
    const FileId id{st.st_dev, st.st_ino};
    if (watched.contains(id))
      continue;
    const int wd = ::inotify_add_watch(inotify.get(), directory.c_str(), kWatchMask);
    if (wd < 0) {
      const int error = errno;
      if (directory == top) {
        top_error = error;
        continue;
      }
      log::warn(kWatcherLogTarget, "directory not watched",
                {{"path", log::Shown{paths::display(directory)}},
                 {"error", log::Shown{text::io_error_text(error)}}});
      continue;
    }
    watched.insert(id);
    directories.insert_or_assign(wd, std::pair{directory, id});

    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
      continue;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..")
        continue;
      auto child = directory / name;
      struct stat child_st {};
      // Links are followed, as the notifier's default settings do.
      if (::stat(child.c_str(), &child_st) == 0 && S_ISDIR(child_st.st_mode))
        stack.push_back(std::move(child));
      else if (report_files)
        found_files.push_back(std::move(child));
    }
    ::closedir(dir);
  }
  if (report_files && !found_files.empty())
    filter->handle(WatchEvent{WatchEventKind::Create, std::move(found_files)});
  return top_error;
}

void Watcher::Impl::forget_tree(const std::filesystem::path& top) {
  const paths::PathKey key(top);
  for (auto it = directories.begin(); it != directories.end();) {
    if (!paths::PathKey(it->second.first).starts_with(key)) {
      ++it;
      continue;
    }
    // The removal's own IN_IGNORED then finds no entry; descriptors are not reused soon, so it
    // cannot hit a watch made meanwhile.
    (void)::inotify_rm_watch(inotify.get(), it->first);
    watched.erase(it->second.second);
    it = directories.erase(it);
  }
}

void Watcher::Impl::handle(const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    log::warn(kWatcherLogTarget,
              "file-change notifications overflowed; the workspace will be re-checked");
    filter->changes_lost();
    return;
  }
  const auto found = directories.find(event.wd);
  if (found == directories.end())
    return;
  if (event.mask & IN_IGNORED) {
    // The directory is gone (or moved off the file system): forget it, so that a new
    // directory that reuses its inode is watched again.
    watched.erase(found->second.second);
    directories.erase(found);
    return;
  }
  // The name is padded with NULs up to `len`; an event about the directory itself has none.
  const std::string name = event.len > 0 ? std::string(event.name) : std::string();
  const auto path = name.empty() ? found->second.first : found->second.first / name;
  const auto kind = kind_of(event.mask);
  if ((event.mask & IN_ISDIR) && (event.mask & IN_MOVED_FROM))
    forget_tree(path);
  filter->handle(WatchEvent{kind, {path}});
  // A directory moved in (from outside, or from its old name, whose watches are gone by now) is
  // watched afresh under its new name, and every file in it counts as created.
  if ((event.mask & IN_ISDIR) && (event.mask & (IN_CREATE | IN_MOVED_TO)))
    (void)watch_tree(path, /*report_files=*/true);
}

void Watcher::Impl::run(std::stop_token stop) {
  // Aligned for the event records read into it.
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
  std::array<pollfd, 2> fds{pollfd{inotify.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
  while (!stop.stop_requested()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR)
        continue;
      filter->handle(std::unexpected(text::io_error_text(errno)));
      return;
    }
    if (fds[1].revents != 0)
      return;
    const auto got = ::read(inotify.get(), buffer.data(), buffer.size());
    if (got < 0) {
      const int error = errno;
      if (error == EINTR || error == EAGAIN)
        continue;
      // A notifier that cannot be read any more would spin: hand the failure on and stop.
      filter->handle(std::unexpected(text::io_error_text(error)));
      log::warn(kWatcherLogTarget, "file watcher stopped",
                {{"error", log::Shown{text::io_error_text(error)}}});
      return;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      handle(*event);
      at += sizeof(inotify_event) + event->len;
    }
  }
}

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() {
  impl_->thread.request_stop();
  const std::uint64_t one = 1;
  // Wakes the poll; a failed write would leave the thread waiting for the next event, so the
  // stop request above is checked again there too.
  (void)!::write(impl_->wake.get(), &one, sizeof(one));
  if (impl_->thread.joinable())
    impl_->thread.join();
}

std::size_t Watcher::watched_directories() const {
  return impl_->directories.size();
}

LiveResult<StartedWatcher> start_watcher(const std::filesystem::path& root,
                                         const std::vector<std::string>& extensions,
                                         SharedConfig config,
                                         const std::vector<std::filesystem::path>& config_paths) {
  auto [sender, receiver] = make_path_channel(kPathChannelCapacity);
  auto filter =
      std::make_unique<WatchFilter>(std::move(sender), extensions, std::move(config), config_paths);
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (inotify.get() < 0)
    return std::unexpected(LiveError(LiveError::WatcherInit{text::io_error_text(errno)}));
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (wake.get() < 0)
    return std::unexpected(LiveError(LiveError::WatcherInit{text::io_error_text(errno)}));

  auto impl =
      std::make_unique<Watcher::Impl>(std::move(inotify), std::move(wake), std::move(filter));
  if (const int error = impl->watch_tree(root, /*report_files=*/false); error != 0)
    return std::unexpected(LiveError(LiveError::WatcherInit{text::io_error_text(error)}));
  auto* running = impl.get();
  running->thread = std::jthread([running](std::stop_token stop) { running->run(stop); });
  return StartedWatcher{std::unique_ptr<Watcher>(new Watcher(std::move(impl))),
                        std::move(receiver)};
}

} // namespace kovrix::core::live
