// The tool's own directory `.kovrix` under an analysed root, where the caches, the logs and the
// reports go by default. It lies inside a tree that anyone who can commit may shape, so before
// anything is written there the program checks that no part of it leads elsewhere.
#pragma once

#include <filesystem>
#include <optional>

namespace kovrix::core::state_dir {

/// The directory's name under a root.
inline constexpr const char* kName = ".kovrix";

/// Nesting below `.kovrix` that is searched; the tool itself never goes this deep.
inline constexpr int kMaxDepth = 32;

/// The first symbolic link found at `<root>/.kovrix` itself or anywhere below it (directories
/// are entered without following links), or none. A missing or unreadable directory has no
/// link to find: whoever writes there meets its own error.
[[nodiscard]] std::optional<std::filesystem::path> find_symlink(const std::filesystem::path& root);

} // namespace kovrix::core::state_dir
