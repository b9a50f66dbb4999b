#include "core/base/discover.h"

#include "core/base/config.h"
#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/base/text.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include <dirent.h>
#include <sys/stat.h>

namespace kovrix::core::discover {

namespace {

constexpr std::string_view kDiscoverLogTarget = "kovrix_core::discover";
// Real ignore files are a few kilobytes; a larger one is refused rather than read and compiled.
constexpr std::uint64_t kIgnoreFileLimit = std::uint64_t{4} << 20;

void warn_ignore_file(std::string_view message, const std::string& error) {
  log::warn(kDiscoverLogTarget, message, {{"error", std::string(error)}});
}

void warn_path_not_utf8(const std::filesystem::path& path) {
  // Escaped, not shown lossily: the log line stays text and still tells which file it was.
  log::warn(kDiscoverLogTarget, "file skipped; its path is not valid UTF-8",
            {{"path", log::Shown{text::debug_quote_path(path.native())}}});
}

bool is_hidden_name(std::string_view name) {
  return !name.empty() && name.front() == '.' && name != "." && name != "..";
}

enum class EntryType { File, Dir, Other };

EntryType lstat_type(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return EntryType::Other;
  if (S_ISREG(st.st_mode))
    return EntryType::File;
  if (S_ISDIR(st.st_mode))
    return EntryType::Dir;
  return EntryType::Other;
}

// Existence as git sees it: a link counts by what it points at, so a dangling one is absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file_followed(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> home_relative(std::string_view rest) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0')
    return std::nullopt;
  return paths::join(home, rest);
}

// git's own configuration directory: $XDG_CONFIG_HOME/git, else ~/.config/git.
std::optional<std::string> git_config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0')
    return paths::join(xdg, "git");
  return home_relative(".config/git");
}

// `core.excludesFile` from one git config file: only the plain `[core]` section and a plain
// `excludesfile = value` line are understood, which is how the setting is written in practice.
std::optional<std::string> excludes_file_setting(const std::string& config_file) {
  auto bytes = fs::read_regular_file(config_file, {.max_bytes = kIgnoreFileLimit});
  if (!bytes)
    return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  for (const auto line_view : text::lines(*bytes)) {
    const std::string_view line = text::trim(line_view);
    if (line.empty() || line.front() == '#' || line.front() == ';')
      continue;
    if (line.front() == '[') {
      const std::string section = text::ascii_lower(
          line.substr(1, line.find(']') == std::string_view::npos ? std::string_view::npos
                                                                  : line.find(']') - 1));
      in_core = text::trim(section) == "core";
      continue;
    }
    if (!in_core)
      continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos)
      continue;
    const std::string key = text::ascii_lower(text::trim(line.substr(0, eq)));
    if (key != "excludesfile")
      continue;
    std::string value(text::trim(line.substr(eq + 1)));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.starts_with("~/")) {
      auto expanded = home_relative(value.substr(2));
      if (!expanded)
        continue;
      value = *expanded;
    }
    found = value; // the last setting wins, as in git
  }
  return found;
}

std::optional<std::string> global_excludes_path() {
  const auto git_dir = git_config_dir();
  std::optional<std::string> setting;
  if (git_dir)
    setting = excludes_file_setting(paths::join(*git_dir, "config"));
  if (auto home_config = home_relative(".gitconfig")) {
    if (auto s = excludes_file_setting(*home_config))
      setting = s; // ~/.gitconfig is read after the XDG file and overrides it
  }
  if (setting)
    return setting;
  if (git_dir)
    return paths::join(*git_dir, "ignore");
  return std::nullopt;
}

} // namespace

struct IgnoreRules::Level {
  /// The directory as the walk names it (root-joined), or absolute above the root.
  std::string dir;
  /// Position in walk order among the directories inside the tree.
  std::size_t order = 0;
  std::optional<glob::Gitignore> ignore;
  std::optional<glob::Gitignore> gitignore;
  std::optional<glob::Gitignore> exclude;
  bool has_git = false;
};

namespace {

// Ignore files inside the scanned tree are read only as regular files, never through a link
// (`follow_links` false): a FIFO, a link to a device or a huge file there is left out with the
// warning instead of hanging the run or filling its memory.
std::optional<glob::Gitignore> read_ignore_file(const std::filesystem::path& directory,
                                                const std::filesystem::path& file, bool warn,
                                                bool follow_links) {
  const std::string shown = paths::display(file);
  auto bytes =
      fs::read_regular_file(file, {.max_bytes = kIgnoreFileLimit, .follow_links = follow_links});
  if (!bytes) {
    if (warn)
      warn_ignore_file("ignore_file_unreadable; rules from it are not applied",
                       shown + ": " + bytes.error().text());
    return std::nullopt;
  }
  std::string_view content = *bytes;
  if (content.starts_with("\xEF\xBB\xBF"))
    content.remove_prefix(3);
  glob::Gitignore matcher(directory.native());
  std::vector<std::string> errors;
  std::size_t line_number = 0;
  std::size_t start = 0;
  while (start < content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string_view::npos)
      end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    ++line_number;
    if (!text::is_valid_utf8(line)) {
      errors.push_back(shown + ": line " + std::to_string(line_number) +
                       ": stream did not contain valid UTF-8");
      break;
    }
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    if (auto added = matcher.add_line(line); !added)
      errors.push_back(shown + ": line " + std::to_string(line_number) + ": " +
                       added.error().message());
  }
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors)
      joined += (joined.empty() ? "" : "\n") + e;
    if (warn)
      warn_ignore_file("ignore_file_unreadable; rules from it are not applied", joined);
    return std::nullopt;
  }
  return matcher;
}

// `warn` is false for the discovery walk, which drops its errors silently: the snapshot taken
// beside it reports the same files once.
std::shared_ptr<IgnoreRules::Level> load_level(const std::string& dir, bool warn) {
  auto level = std::make_shared<IgnoreRules::Level>();
  level->dir = dir;
  const std::string ignore = paths::join(dir, ".ignore");
  if (exists(ignore))
    level->ignore = read_ignore_file(dir, ignore, warn, false);
  const std::string gitignore = paths::join(dir, ".gitignore");
  if (exists(gitignore))
    level->gitignore = read_ignore_file(dir, gitignore, warn, false);
  const std::string git = paths::join(dir, ".git");
  level->has_git = exists(git);
  const std::string exclude = paths::join(git, "info/exclude");
  if (level->has_git && is_regular_file_followed(exclude))
    level->exclude = read_ignore_file(dir, exclude, warn, true);
  return level;
}

// The verdict of the walk for one path. `chain` holds the levels inside the tree, deepest
// first. Within each kind of ignore file the deepest file with an opinion decides; `.ignore`
// outranks `.gitignore`, which outranks the repository's exclude file, which outranks the
// global excludes. Git's own files count only inside a repository and stop at its top.
glob::Match evaluate(const std::vector<const IgnoreRules::Level*>& chain,
                     const std::vector<std::shared_ptr<const IgnoreRules::Level>>& ancestors,
                     const glob::Gitignore* global, std::string_view walked,
                     std::string_view absolute, bool is_dir) {
  bool any_git = false;
  for (const auto* level : chain)
    any_git = any_git || level->has_git;
  for (const auto& level : ancestors)
    any_git = any_git || level->has_git;

  glob::Match m_ignore = glob::Match::None;
  glob::Match m_gitignore = glob::Match::None;
  glob::Match m_exclude = glob::Match::None;
  bool saw_git = false;
  auto visit = [&](const IgnoreRules::Level& level, std::string_view path) {
    if (m_ignore == glob::Match::None && level.ignore)
      m_ignore = level.ignore->matched(path, is_dir);
    if (any_git && !saw_git) {
      if (m_gitignore == glob::Match::None && level.gitignore)
        m_gitignore = level.gitignore->matched(path, is_dir);
      if (m_exclude == glob::Match::None && level.exclude)
        m_exclude = level.exclude->matched(path, is_dir);
    }
    saw_git = saw_git || level.has_git;
  };
  for (const auto* level : chain)
    visit(*level, walked);
  for (const auto& level : ancestors)
    visit(*level, absolute);

  for (const auto m : {m_ignore, m_gitignore, m_exclude})
    if (m != glob::Match::None)
      return m;
  if (any_git && global != nullptr)
    return global->matched(absolute, is_dir);
  return glob::Match::None;
}

std::string absolute_text(const std::filesystem::path& root) {
  if (auto canonical = paths::canonicalize(root))
    return canonical->native();
  std::error_code ec;
  auto absolute = std::filesystem::absolute(root, ec);
  return ec ? root.native() : paths::PathKey(absolute).str();
}

} // namespace

// Walks a tree depth first in directory-listing order, loading each directory's ignore files
// as it enters it, and hands every regular file that survives the ignore rules to a visitor.
class DirectoryWalk {
public:
  DirectoryWalk(const std::filesystem::path& root, bool warn) : warn_(warn) {
    rules_.root_ = root;
    rules_.absolute_root_ = absolute_text(root);
    // Ignore files in the directories above the root apply too, nearest first.
    std::string dir = rules_.absolute_root_;
    while (auto parent = paths::parent(dir)) {
      if (parent->empty() || *parent == dir)
        break;
      dir = std::string(*parent);
      rules_.ancestors_.push_back(load_level(dir, warn_));
    }
    if (auto global = global_excludes_path(); global && is_regular_file_followed(*global)) {
      if (auto matcher = read_ignore_file(rules_.absolute_root_, *global, warn_, true))
        rules_.global_ = std::make_shared<const glob::Gitignore>(std::move(*matcher));
    }
  }

  // Walks with the rules of an earlier walk of the same root: their ignore files are not read
  // and compiled again. A directory the earlier walk did not see gets its own files read.
  explicit DirectoryWalk(const IgnoreRules& earlier)
      : rules_(earlier), warn_(false), reuse_(true) {}

  template <typename OnFile>
  void run(OnFile&& on_file) {
    struct Entry {
      std::string name;
      EntryType type;
    };
    struct Frame {
      std::vector<Entry> entries;
      std::size_t next = 0;
      std::string walked;   // the directory as the walk names it
      std::string relative; // below the root ("" for the root)
      const IgnoreRules::Level* level;
    };
    std::vector<Frame> stack;
    std::vector<const IgnoreRules::Level*> chain;
    auto enter = [&](std::string walked, std::string relative) {
      DIR* handle = ::opendir(walked.c_str());
      if (handle == nullptr)
        return; // an unreadable directory is skipped silently
      // The listing is read whole and the directory closed before its children are walked, so
      // a deep tree cannot run out of descriptors and silently lose its lower levels.
      std::vector<Entry> entries;
      while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || is_hidden_name(name))
          continue;
        EntryType type = EntryType::Other;
        switch (entry->d_type) {
        case DT_REG:
          type = EntryType::File;
          break;
        case DT_DIR:
          type = EntryType::Dir;
          break;
        case DT_UNKNOWN:
          type = lstat_type(paths::join(walked, name));
          break;
        default:
          break; // symbolic links, sockets, pipes and devices are neither followed nor kept
        }
        if (type != EntryType::Other)
          entries.push_back(Entry{std::string(name), type});
      }
      ::closedir(handle);
      const IgnoreRules::Level* raw = nullptr;
      if (reuse_) {
        if (const auto known = rules_.levels_.find(paths::PathKey(relative));
            known != rules_.levels_.end())
          raw = known->second.get();
      }
      if (raw == nullptr) {
        auto level = load_level(walked, warn_);
        level->order = rules_.levels_.size();
        raw = level.get();
        rules_.levels_.emplace(paths::PathKey(relative), std::move(level));
      }
      stack.push_back(Frame{std::move(entries), 0, std::move(walked), std::move(relative), raw});
    };
    enter(rules_.root_.native(), "");
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.entries.size()) {
        stack.pop_back();
        continue;
      }
      const Entry entry = std::move(top.entries[top.next++]);
      std::string walked = paths::join(top.walked, entry.name);
      std::string relative =
          top.relative.empty() ? entry.name : paths::join(top.relative, entry.name);
      chain.clear();
      for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        chain.push_back(it->level);
      const std::string absolute = paths::join(rules_.absolute_root_, relative);
      const bool is_dir = entry.type == EntryType::Dir;
      if (evaluate(chain, rules_.ancestors_, rules_.global_.get(), walked, absolute, is_dir) ==
          glob::Match::Ignore)
        continue;
      if (is_dir)
        enter(std::move(walked), std::move(relative));
      else
        on_file(walked, relative, entry.name);
    }
  }

  IgnoreRules take() { return std::move(rules_); }

private:
  IgnoreRules rules_;
  bool warn_;
  bool reuse_ = false;
};

IgnoreRules IgnoreRules::collect(const std::filesystem::path& root) {
  DirectoryWalk walker(root, true);
  walker.run([](const std::string&, const std::string&, std::string_view) {});
  return walker.take();
}

bool IgnoreRules::is_ignored(const std::filesystem::path& path) const {
  const paths::PathKey key(path);
  auto relative = key.strip_prefix(paths::PathKey(root_));
  if (!relative)
    relative = key.strip_prefix(paths::PathKey(absolute_root_));
  if (!relative || relative->empty())
    return false; // only paths inside the tree are walked
  const auto& parts = relative->parts();
  for (const auto& part : parts)
    if (is_hidden_name(part))
      return true;
  std::vector<const Level*> chain;
  auto root_level = levels_.find(paths::PathKey());
  if (root_level != levels_.end())
    chain.push_back(root_level->second.get());
  std::string walked = root_.native();
  std::string rel;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    walked = paths::join(walked, parts[i]);
    rel = rel.empty() ? parts[i] : paths::join(rel, parts[i]);
    const bool is_dir = i + 1 < parts.size();
    std::vector<const Level*> deepest_first(chain.rbegin(), chain.rend());
    if (evaluate(deepest_first, ancestors_, global_.get(), walked, paths::join(absolute_root_, rel),
                 is_dir) == glob::Match::Ignore)
      return true;
    if (is_dir) {
      // A directory made after the snapshot has no ignore files of its own yet.
      auto level = levels_.find(paths::PathKey(rel));
      if (level != levels_.end())
        chain.push_back(level->second.get());
    }
  }
  return false;
}

std::vector<std::pair<std::filesystem::path, const glob::Gitignore*>> IgnoreRules::rules() const {
  struct Entry {
    std::size_t depth;
    std::size_t order;
    std::string dir;
    const glob::Gitignore* matcher;
  };
  std::vector<Entry> entries;
  for (const auto& [relative, level] : levels_)
    for (const auto* m : {&level->ignore, &level->gitignore, &level->exclude})
      if (*m)
        entries.push_back({relative.parts().size(), level->order, level->dir, &**m});
  // Shallow first, equal depths in walk order (the map's own order is the hash's).
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.order < b.order;
  });
  std::vector<std::pair<std::filesystem::path, const glob::Gitignore*>> out;
  for (const auto& e : entries)
    out.emplace_back(e.dir, e.matcher);
  return out;
}

Discovery discover_files(const std::filesystem::path& root, const ExtensionMap& extensions,
                         const config::Config& config, const IgnoreRules* rules) {
  Discovery out;
  std::optional<DirectoryWalk> fresh;
  std::optional<DirectoryWalk> reused;
  if (rules != nullptr && paths::PathKey(rules->root()) == paths::PathKey(root))
    reused.emplace(*rules);
  else
    fresh.emplace(root, false);
  DirectoryWalk& walker = reused ? *reused : *fresh;
  walker.run([&](const std::string& walked, const std::string& relative, std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
      return;
    const std::string_view raw_extension = name.substr(dot + 1);
    if (!text::is_valid_utf8(raw_extension))
      return;
    // The registered extensions are ASCII; only U+0130 and U+212A lower-case to ASCII letters
    // and neither can complete one of them, so ASCII folding decides exactly as Unicode would.
    std::string extension(raw_extension);
    for (auto& c : extension)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    const auto language = extensions.find(extension);
    if (language == extensions.end())
      return;
    const std::filesystem::path path(walked);
    if (config.is_excluded(path, language->second)) {
      log::debug(kDiscoverLogTarget, "file excluded by config",
                 {{"path", log::Shown{paths::display(path)}},
                  {"language", std::string(language->second)}});
      return;
    }
    if (!text::is_valid_utf8(relative)) {
      warn_path_not_utf8(path);
      return;
    }
    const auto count = out.files.size();
    const std::uint32_t id = count >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
    out.paths.push_back(path);
    out.files.push_back(DiscoveredFile{path, std::move(extension), language->second, id});
  });
  return out;
}

bool skip_if_path_not_utf8(const std::filesystem::path& root, const std::filesystem::path& path) {
  const paths::PathKey key(path);
  const auto below = key.strip_prefix(paths::PathKey(root));
  if (text::is_valid_utf8(below ? below->str() : key.str()))
    return false;
  warn_path_not_utf8(path);
  return true;
}

bool is_ignore_file(const std::filesystem::path& path) {
  const paths::PathKey key(path);
  const auto& parts = key.parts();
  if (parts.empty())
    return false;
  if (parts.back() == ".gitignore" || parts.back() == ".ignore")
    return true;
  return key.ends_with(paths::PathKey(".git/info/exclude"));
}

} // namespace kovrix::core::discover
