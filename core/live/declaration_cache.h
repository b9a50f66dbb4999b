// The live session's index of what the workspace declares, kept by file: a file's declarations
// are read again only when the analysis installed other bytes for it, so an edit costs the
// parse of the files it changed. Owns no thread; the session calls it under its lock.
#pragma once

#include "core/detection/storage/file_table.h"
#include "core/refactor/workspace_declarations.h"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

namespace kovrix::core::live {

/// Not thread-safe; what it hands out is immutable and may be read anywhere.
class DeclarationCache {
public:
  /// The declarations of every analysed Rust and C# file of `files`, from the bytes the
  /// analysis read. A file whose version is the one last seen keeps its entry; the snapshot is
  /// the same object as the last one when no file came, went or changed.
  [[nodiscard]] std::shared_ptr<const refactor::WorkspaceDeclarations>
  update(const FileTable& files);

  /// The snapshot `update` last gave; null before the first.
  [[nodiscard]] const std::shared_ptr<const refactor::WorkspaceDeclarations>& current() const {
    return current_;
  }

  /// Forgets every entry: for a new table, whose ids and versions start afresh.
  void clear();

private:
  /// By file id: the version the entry was read at, and what it declares.
  std::map<std::uint32_t,
           std::pair<std::uint64_t, std::shared_ptr<const refactor::FileDeclarations>>>
      by_id_;
  std::shared_ptr<const refactor::WorkspaceDeclarations> current_;
};

} // namespace kovrix::core::live
