// A temporary directory tree for tests, removed with everything in it when the object dies.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kovrix::testing {

class FixtureTree {
public:
  FixtureTree();
  ~FixtureTree();
  FixtureTree(const FixtureTree&) = delete;
  FixtureTree& operator=(const FixtureTree&) = delete;

  /// Writes `text` to `relative` (parents created) and returns the full path.
  std::filesystem::path write(std::string_view relative, std::string_view text) const;
  /// Creates a directory (and its parents).
  std::filesystem::path mkdir(std::string_view relative) const;
  /// Creates a symbolic link at `relative` pointing at `target`.
  std::filesystem::path symlink(std::string_view target, std::string_view relative) const;
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(std::string_view relative) const { return root_ / relative; }

private:
  std::filesystem::path root_;
};

/// The whole file as bytes; empty when it cannot be read.
[[nodiscard]] std::string read_bytes(const std::filesystem::path& path);

/// Replaces the file's bytes with `text` and moves its modification time `seconds_ahead`
/// seconds past the recorded one, so a change check sees it even within one clock tick.
void rewrite_later(const std::filesystem::path& file, std::string_view text, int seconds_ahead = 5);

} // namespace kovrix::testing
