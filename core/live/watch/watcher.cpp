#include "core/live/watch/watcher.h"

#include "core/base/log.h"
#include "core/base/paths.h"
#include "core/base/text.h"
#include "core/base/unique_fd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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

// How often the notifier looks whether the root still stands at its path. Nothing reliably says
// when it goes: its parent is not watched, and its own removal is reported only once nothing
// holds it any more (a socket bound below it does).
constexpr std::chrono::milliseconds kRootCheckInterval{250};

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
  Impl(std::filesystem::path watched_root, UniqueFd inotify_fd, UniqueFd wake_fd,
       std::unique_ptr<WatchFilter> event_filter)
      : root(std::move(watched_root)), inotify(std::move(inotify_fd)), wake(std::move(wake_fd)),
        filter(std::move(event_filter)) {}

  /// How a walk treats what it finds.
  enum class Walk : std::uint8_t {
    // The start: everything found is watched; nothing is reported (the first analysis read
    // it), apart from what changed since `changed_since`.
    Start,
    // A directory appeared (made, or moved in): it may have been filled, even with directories,
    // before its watch existed, so every file found is reported as created. A directory already
    // watched under the same name was walked when it got its watch and is not entered again.
    Appeared,
    // Watches are checked against the tree: what is missing is added, and watches of
    // directories the walk no longer finds are dropped. Nothing is reported; whoever asks
    // analyses the whole workspace next.
    Rescan,
  };

  struct Directory {
    std::filesystem::path path;
    FileId id;
  };

  const std::filesystem::path root;
  /// For the start walk: files changed since then (nanoseconds since the epoch) are reported
  /// (see `start_watcher`); none when negative.
  std::int64_t changed_since_ns = -1;
  UniqueFd inotify;
  UniqueFd wake;
  // Declared before the thread: the thread is joined first on destruction, and only then does
  // the filter (the channel's last sender) go.
  std::unique_ptr<WatchFilter> filter;
  // Held while events are handled and while a rescan asked from another thread runs.
  std::mutex mutex;
  std::map<int, Directory> directories; // by watch descriptor; guarded by mutex
  // The directory watched as the root; none while the root is gone (removed or moved away, and
  // no directory at its path since). Guarded by mutex.
  std::optional<FileId> root_id;
  std::function<void()> root_back; // guarded by mutex
  // Descriptors this side removed whose IN_IGNORED is still to come: their queued events are
  // stale, even if the kernel hands the number out again meanwhile. Guarded by mutex.
  std::set<int> retiring;
  std::jthread thread;

  /// Watches `top` and the directories below it as `walk` says. Returns the errno of watching
  /// `top` itself, or 0.
  int watch_tree(const std::filesystem::path& top, Walk walk);
  /// Drops the watches of `top` and of the directories below it that no longer hold the
  /// directory they were made for: the subtree has moved away (out of the root, or to a name
  /// whose own event watches it again), and its watches would go on naming its files by the
  /// old path. A directory already found under its new name, or made anew at the old one, keeps
  /// its watch.
  void forget_tree(const std::filesystem::path& top);
  void drop_watch(std::map<int, Directory>::iterator entry);
  void run(std::stop_token stop);
  void handle(const inotify_event& event);
  void rescan();
  /// Compares the directory at the root's path with the one watched. One that went (or was put
  /// in another's place) is lost: a warning, its watches dropped, and its files removed from
  /// the analysis. One that stands there again is watched again and analysed as a whole, as
  /// after lost changes, and `root_back` is called.
  void check_root();
};

namespace {

std::optional<FileId> directory_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// Whether `t` is at or after `since_ns`, nanoseconds since the epoch (never when negative).
bool at_or_after(const timespec& t, std::int64_t since_ns) {
  return since_ns >= 0 &&
         static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec >= since_ns;
}

bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

int Watcher::Impl::watch_tree(const std::filesystem::path& top, Walk walk) {
  // Each directory with whether every file below it is to be reported.
  std::vector<std::pair<std::filesystem::path, bool>> stack{{top, walk == Walk::Appeared}};
  const std::int64_t since = walk == Walk::Start ? changed_since_ns : -1;
  std::vector<std::filesystem::path> found_files;
  // A directory reached twice in one walk (a link back up the tree, or two links to one place)
  // is entered once.
  std::set<FileId> entered;
  std::set<int> seen;
  int top_error = 0;
  while (!stack.empty()) {
    auto [directory, report_all] = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      if (directory == top)
        top_error = errno != 0 ? errno : ENOTDIR;
      continue;
    }
    const FileId id{st.st_dev, st.st_ino};
    if (!entered.insert(id).second)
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
    seen.insert(wd);
    // The kernel answers with the descriptor it already has when the directory is watched.
    const auto [entry, added] = directories.try_emplace(wd, Directory{directory, id});
    if (!added) {
      Directory& known = entry->second;
      const bool same_name = paths::PathKey(known.path) == paths::PathKey(directory);
      if (!same_name && known.id == id &&
          directory_id(known.path) == std::optional<FileId>(known.id) &&
          (!is_link(known.path) || is_link(directory))) {
        // The same directory under a second name (a link): it keeps the name it was found by.
        // A rescan still goes through it, since this walk may not reach it by that name.
        if (walk == Walk::Appeared)
          continue;
      } else if (!same_name) {
        // Moved here before the event of its old name was handled (a directory made just
        // before and filled at once; a link to it may stand at the old name by now), or a
        // descriptor the kernel handed on: from now on its events name it by this path, and
        // what it holds is new here.
        known = Directory{directory, id};
      } else if (walk == Walk::Appeared) {
        continue;
      }
    }

    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
      continue;
    while (const dirent* entry_name = ::readdir(dir)) {
      const std::string_view name(entry_name->d_name);
      if (name == "." || name == "..")
        continue;
      auto child = directory / name;
      struct stat child_st {};
      // Links are followed, as the notifier's default settings do.
      const bool found = ::stat(child.c_str(), &child_st) == 0;
      const bool changed = found && at_or_after(child_st.st_ctim, since);
      if (found && S_ISDIR(child_st.st_mode)) {
        // A directory moved in keeps its files' times and its own modification time, but gets
        // a new change time. One whose entries changed has a new modification time, and what
        // changed in it has new times of its own.
        const bool moved = changed && !at_or_after(child_st.st_mtim, since);
        stack.emplace_back(std::move(child), report_all || moved);
      } else if (report_all || changed) {
        found_files.push_back(std::move(child));
      }
    }
    ::closedir(dir);
  }
  if (walk == Walk::Rescan) {
    for (auto it = directories.begin(); it != directories.end();) {
      const auto next = std::next(it);
      if (!seen.contains(it->first))
        drop_watch(it);
      it = next;
    }
  }
  if (!found_files.empty())
    filter->handle(WatchEvent{WatchEventKind::Create, std::move(found_files)});
  return top_error;
}

void Watcher::Impl::drop_watch(std::map<int, Directory>::iterator entry) {
  // Its IN_IGNORED is still to come, after any event queued for it before now.
  if (::inotify_rm_watch(inotify.get(), entry->first) == 0)
    retiring.insert(entry->first);
  directories.erase(entry);
}

void Watcher::Impl::forget_tree(const std::filesystem::path& top) {
  const paths::PathKey key(top);
  for (auto it = directories.begin(); it != directories.end();) {
    const auto next = std::next(it);
    if (paths::PathKey(it->second.path).starts_with(key) &&
        directory_id(it->second.path) != std::optional<FileId>(it->second.id))
      drop_watch(it);
    it = next;
  }
}

void Watcher::Impl::handle(const inotify_event& event) {
  if (event.mask & IN_Q_OVERFLOW) {
    log::warn(kWatcherLogTarget,
              "file-change notifications overflowed; the workspace will be re-checked");
    // Directories made while events were lost have no watch yet: they get one before the
    // whole workspace is analysed again.
    check_root();
    if (root_id)
      (void)watch_tree(root, Walk::Rescan);
    filter->changes_lost();
    return;
  }
  if (retiring.contains(event.wd)) {
    // Queued before this side removed the watch: the directory is known elsewhere or gone.
    if (event.mask & IN_IGNORED)
      retiring.erase(event.wd);
    return;
  }
  const auto found = directories.find(event.wd);
  if (found == directories.end())
    return;
  if (event.mask & IN_IGNORED) {
    // The kernel dropped the watch: the directory is gone (or its file system went away).
    const Directory gone = found->second;
    directories.erase(found);
    // A directory of that identity still in place means the number was handed on to it before
    // this event was read: it is watched again.
    if (directory_id(gone.path) == std::optional<FileId>(gone.id))
      (void)watch_tree(gone.path, Walk::Appeared);
    else if (paths::PathKey(gone.path) == paths::PathKey(root))
      check_root();
    return;
  }
  // The name is padded with NULs up to `len`; an event about the directory itself has none.
  const std::string name = event.len > 0 ? std::string(event.name) : std::string();
  const auto path = name.empty() ? found->second.path : found->second.path / name;
  const auto kind = kind_of(event.mask);
  if ((event.mask & IN_ISDIR) && (event.mask & IN_MOVED_FROM))
    forget_tree(path);
  filter->handle(WatchEvent{kind, {path}});
  // A directory made or moved in (from outside, or from its old name, whose watches are gone
  // by now) is watched under its name, and every file in it counts as created. So is one a new
  // link leads to, since links are followed.
  if ((event.mask & (IN_CREATE | IN_MOVED_TO)) &&
      ((event.mask & IN_ISDIR) || directory_id(path).has_value()))
    (void)watch_tree(path, Walk::Appeared);
}

void Watcher::Impl::rescan() {
  std::lock_guard lock(mutex);
  check_root();
  if (root_id)
    (void)watch_tree(root, Walk::Rescan);
}

void Watcher::Impl::check_root() {
  const auto now_id = directory_id(root);
  if (now_id && now_id == root_id)
    return;
  if (root_id) {
    log::warn(kWatcherLogTarget,
              "workspace root is gone; its analysis stays empty until it is made again",
              {{"path", log::Shown{paths::display(root)}}});
    root_id.reset();
    // The watches name the old tree, wherever it went: a tree moved away would go on reporting
    // its files under their old paths.
    while (!directories.empty())
      drop_watch(directories.begin());
    filter->handle(WatchEvent{WatchEventKind::Remove, {root}});
  }
  if (!now_id)
    return;
  // Watched before the analysis starts, so that what is written into the new root meanwhile (a
  // clone still checking out) is heard; the analysis reads whatever came before.
  if (watch_tree(root, Walk::Rescan) != 0)
    return; // gone again, or not readable: looked at again at the next check
  root_id = now_id;
  log::info(kWatcherLogTarget, "workspace root is back; analysing it again",
            {{"path", log::Shown{paths::display(root)}}});
  filter->changes_lost();
  if (root_back)
    root_back();
}

void Watcher::Impl::run(std::stop_token stop) {
  // Aligned for the event records read into it.
  alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
  std::array<pollfd, 2> fds{pollfd{inotify.get(), POLLIN, 0}, pollfd{wake.get(), POLLIN, 0}};
  using steady = std::chrono::steady_clock;
  auto next_root_check = steady::now() + kRootCheckInterval;
  while (!stop.stop_requested()) {
    if (const auto now = steady::now(); now >= next_root_check) {
      next_root_check = now + kRootCheckInterval;
      std::lock_guard lock(mutex);
      check_root();
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_root_check - steady::now());
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long>(0, wait.count())));
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      filter->handle(std::unexpected(text::io_error_text(errno)));
      return;
    }
    if (fds[1].revents != 0)
      return;
    if (ready == 0)
      continue;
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
    std::lock_guard lock(mutex);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      handle(*event);
      at += sizeof(inotify_event) + event->len;
    }
  }
}

Watcher::Watcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
  std::lock_guard lock(impl_->mutex);
  return impl_->directories.size();
}

void Watcher::on_root_back(std::function<void()> callback) {
  std::lock_guard lock(impl_->mutex);
  impl_->root_back = std::move(callback);
}

std::function<void()> Watcher::rescanner() const {
  return [impl = std::weak_ptr<Impl>(impl_)] {
    if (const auto alive = impl.lock())
      alive->rescan();
  };
}

LiveResult<StartedWatcher>
start_watcher(const std::filesystem::path& root, const std::vector<std::string>& extensions,
              SharedConfig config, const std::vector<std::filesystem::path>& config_paths,
              std::optional<std::chrono::system_clock::time_point> changed_since) {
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
      std::make_shared<Watcher::Impl>(root, std::move(inotify), std::move(wake), std::move(filter));
  if (changed_since)
    impl->changed_since_ns = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(changed_since->time_since_epoch())
               .count());
  if (const int error = impl->watch_tree(root, Watcher::Impl::Walk::Start); error != 0)
    return std::unexpected(LiveError(LiveError::WatcherInit{text::io_error_text(error)}));
  impl->root_id = directory_id(root);
  auto* running = impl.get();
  running->thread = std::jthread([running](std::stop_token stop) { running->run(stop); });
  return StartedWatcher{std::unique_ptr<Watcher>(new Watcher(std::move(impl))),
                        std::move(receiver)};
}

} // namespace kovrix::core::live
