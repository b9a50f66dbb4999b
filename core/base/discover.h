// Discovery: the ignore-aware walk of a scan root into the numbered list of source files, and
// the snapshot of ignore rules that judges single changed paths later without walking again.
// It reads directories and ignore files only; source files are read by the corpus step.
#pragma once

#include "core/base/glob.h"
#include "core/base/paths.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kovrix::core::config {
struct Config;
}

namespace kovrix::core::discover {

/// Lower-case extension (no dot) to language name.
using ExtensionMap = std::unordered_map<std::string, std::string_view>;

/// One kept source file.
struct DiscoveredFile {
  /// The root as given joined with the path below it ("./src/a.rs" for the root ".").
  std::filesystem::path path;
  /// The lower-cased extension, without the dot.
  std::string extension;
  std::string_view language;
  std::uint32_t file_id = 0;
};

struct Discovery {
  /// Paths indexed by file id.
  std::vector<std::filesystem::path> paths;
  std::vector<DiscoveredFile> files;
};

/// The ignore files that apply to a tree: those inside it (per directory), those in the
/// directories above it, and the user's global git excludes. The walk and the snapshot both
/// judge paths with this one set of rules, so a file is analysed or not whatever the order in
/// which it was seen. Immutable once built.
class IgnoreRules {
public:
  /// Reads the ignore files of `root` and its ancestors and the global excludes, walking the
  /// tree as discovery does. Never fails: an unusable ignore file is left out with a warning.
  [[nodiscard]] static IgnoreRules collect(const std::filesystem::path& root);

  /// True when the walk would not reach `path`: a hidden component below the root, an ignored
  /// directory on the way, or the file itself ignored. `path` is the root as given joined with
  /// the path below it, or that path with the root's canonical form; any other path is outside
  /// the tree and never ignored. A directory made after the snapshot counts as having no
  /// ignore files.
  [[nodiscard]] bool is_ignored(const std::filesystem::path& path) const;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  /// The ignore files read, as (directory, matcher), shallow directories first.
  [[nodiscard]] std::vector<std::pair<std::filesystem::path, const glob::Gitignore*>> rules() const;

  struct Level;

private:
  friend class DirectoryWalk;

  std::filesystem::path root_;
  /// The root's absolute form, used for the ignore files above it and the global excludes.
  std::string absolute_root_;
  /// Per directory inside the tree, keyed by its path relative to the root ("" for the root).
  std::unordered_map<paths::PathKey, std::shared_ptr<const Level>, paths::PathKeyHash> levels_;
  /// Directories above the root, nearest first.
  std::vector<std::shared_ptr<const Level>> ancestors_;
  std::shared_ptr<const glob::Gitignore> global_;
};

/// Walks `root` and keeps the regular files whose lower-cased extension is in `extensions` and
/// that `config` does not exclude. Never fails: unreadable entries are skipped, and a file
/// whose path below the root is not UTF-8 is skipped with a warning (`skip_if_path_not_utf8`). With
/// `rules` collected for the same root, the walk judges paths with them instead of reading and
/// compiling every ignore file a second time.
[[nodiscard]] Discovery discover_files(const std::filesystem::path& root,
                                       const ExtensionMap& extensions, const config::Config& config,
                                       const IgnoreRules* rules = nullptr);

/// True when the part of `path` below `root` (the whole path when it is not below `root`) is
/// not valid UTF-8; the file is then reported in one WARN event "file skipped; its path is not
/// valid UTF-8" with the path escaped (`\xFF` for each bad byte). A report names its files by
/// their paths as text, so such a file cannot be in one: the walk and a session's change path
/// leave it out rather than fail the whole report. The root's own bytes are not judged.
[[nodiscard]] bool skip_if_path_not_utf8(const std::filesystem::path& root,
                                         const std::filesystem::path& path);

/// True for a path whose last component is ".gitignore" or ".ignore", or that ends with
/// ".git/info/exclude".
[[nodiscard]] bool is_ignore_file(const std::filesystem::path& path);

} // namespace kovrix::core::discover
