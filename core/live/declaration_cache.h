// The live session's index of what the workspace declares, kept by file: a file's declarations
// are read again only when the analysis installed other bytes for it, so an edit costs the
// parse of the files it changed. Owns no thread; the session calls it under its lock.
#pragma once

#include "core/base/cargo_toml.h"
#include "core/detection/storage/file_table.h"
#include "core/refactor/workspace_declarations.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

namespace kovrix::core::live {

/// Not thread-safe; what it hands out is immutable and may be read anywhere.
class DeclarationCache {
public:
  /// The declarations of every analysed Rust and C# file of `files`, from the bytes the
  /// analysis read. A file whose version is the one last seen keeps its entry; the snapshot is
  /// the same object as the last one when no file came, went or changed.
  ///
  /// The Rust files are put in crates by the Cargo.toml files between them and `root`; each
  /// folder is looked at once, and every manifest is read again after `note_changes` named one.
  [[nodiscard]] std::shared_ptr<const refactor::WorkspaceDeclarations>
  update(const FileTable& files, const std::filesystem::path& root);

  /// Tells the cache which paths changed on disk: a Cargo.toml among them changes which crate
  /// can call which, although no analysed file changed.
  void note_changes(std::span<const std::filesystem::path> changed);

  /// The snapshot `update` last gave; null before the first.
  [[nodiscard]] const std::shared_ptr<const refactor::WorkspaceDeclarations>& current() const {
    return current_;
  }

  /// Forgets every entry: for a new table, whose ids and versions start afresh.
  void clear();

private:
  /// Looks at each folder from `file`'s up to `root` not looked at yet for a Cargo.toml.
  void look_for_manifests(const std::filesystem::path& file, const std::filesystem::path& root);

  /// By file id: the version the entry was read at, and what it declares.
  std::map<std::uint32_t,
           std::pair<std::uint64_t, std::shared_ptr<const refactor::FileDeclarations>>>
      by_id_;
  std::shared_ptr<const refactor::WorkspaceDeclarations> current_;
  /// By folder, spelt as the table's paths are: what its Cargo.toml says, none where it could
  /// not be read. Only folders that hold one.
  std::map<std::string, std::optional<cargo::CargoManifest>> manifests_;
  /// The folders already looked at for a Cargo.toml.
  std::unordered_set<std::string> looked_at_;
  /// A Cargo.toml changed since the manifests were read.
  bool manifests_stale_ = false;
};

} // namespace kovrix::core::live
