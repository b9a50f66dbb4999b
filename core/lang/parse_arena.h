// Where tree-sitter's memory comes from while one file is parsed and normalised. A raw tree is
// millions of small blocks, some twenty bytes per source byte; from the C allocator they land in
// the parsing thread's arena, between blocks that outlive the tree (the normalised tree, the
// fingerprints), and once freed the arena keeps them for that thread alone. A pass that parses a
// bundle of megabytes on one thread and goes on with small files on the others then holds the
// bundle's raw tree twice over: freed in one arena, allocated anew in the others.
#pragma once

#include <cstddef>

namespace kovrix::core::lang {

/// While one lives on a thread, every block tree-sitter allocates on that thread comes from
/// mappings of the thread's own, and when it ends they go back to the system at once (all but a
/// small first one, kept for the thread's next parse). Every tree-sitter object made in the scope
/// must be freed in it, and none made before it may be freed in it: meant around one parser's
/// whole life, its tree's included. Other threads, and this one outside a scope, use the C
/// allocator. Scopes on one thread do not nest.
class ParseArenaScope {
public:
  ParseArenaScope();
  ~ParseArenaScope();
  ParseArenaScope(const ParseArenaScope&) = delete;
  ParseArenaScope& operator=(const ParseArenaScope&) = delete;
};

/// Bytes the calling thread's arena has mapped, the kept first block and blocks of their own
/// mapping included; what a scope leaves mapped after it ends is the kept block alone.
[[nodiscard]] std::size_t parse_arena_mapped_bytes();

} // namespace kovrix::core::lang
