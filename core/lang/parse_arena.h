// Where tree-sitter's memory comes from while one file is parsed and normalised. A raw tree is
// millions of small blocks, some twenty bytes per source byte; from the C allocator they land in
// the parsing thread's arena, between blocks that outlive the tree (the normalised tree, the
// fingerprints), and once freed the arena keeps them for that thread alone. A pass that parses a
// bundle of megabytes on one thread and goes on with small files on the others then holds the
// bundle's raw tree twice over: freed in one arena, allocated anew in the others.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace kovrix::core::lang {

/// The blocks a parse left its raw tree in (see `ParseArenaScope::keep_blocks`). The tree lives
/// in them and goes when they go: at once, with no walk over its nodes. Such a tree must never be
/// deleted through tree-sitter, and nothing may free a block of it; reading it, with cursors of
/// its readers' own, is what it is for.
class ParseArenaBlocks {
public:
  ParseArenaBlocks() = default;
  ~ParseArenaBlocks();
  ParseArenaBlocks(const ParseArenaBlocks&) = delete;
  ParseArenaBlocks& operator=(const ParseArenaBlocks&) = delete;

  /// Bytes mapped.
  [[nodiscard]] std::size_t bytes() const;

private:
  friend class ParseArenaScope;
  std::vector<std::pair<void*, std::size_t>> blocks_;
};

/// While one lives on a thread, every block tree-sitter allocates on that thread comes from
/// mappings of the thread's own, and when it ends they go back to the system at once (all but a
/// small first one, kept for the thread's next parse). Every tree-sitter object made in the scope
/// must be freed in it, and none made before it may be freed in it: meant around one parser's
/// whole life, its tree's included. Other threads, and this one outside a scope, use the C
/// allocator. Scopes on one thread do not nest.
class ParseArenaScope {
public:
  /// With `own_blocks`, the scope takes blocks of its own rather than the thread's kept one, so
  /// that `keep_blocks` can hand them all over.
  explicit ParseArenaScope(bool own_blocks = false);
  ~ParseArenaScope();
  ParseArenaScope(const ParseArenaScope&) = delete;
  ParseArenaScope& operator=(const ParseArenaScope&) = delete;

  /// Ends the scope's allocations (a scope made with `own_blocks` only) and hands over its
  /// blocks, with whatever lives in them, instead of letting them go: for a raw tree that is to
  /// outlive the scope. Every tree-sitter object made in the scope but the tree must have been
  /// freed by then.
  [[nodiscard]] std::unique_ptr<ParseArenaBlocks> keep_blocks();

private:
  bool own_blocks_ = false;
  // The thread's kept block, set aside while a scope of its own blocks runs.
  void* set_aside_base_ = nullptr;
  std::size_t set_aside_bytes_ = 0;
};

/// Bytes the calling thread's arena has mapped, the kept first block and blocks of their own
/// mapping included; what a scope leaves mapped after it ends is the kept block alone.
[[nodiscard]] std::size_t parse_arena_mapped_bytes();

} // namespace kovrix::core::lang
