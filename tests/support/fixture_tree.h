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

} // namespace kovrix::testing
