// A syntax node's byte range as the 64-bit offsets the refactorings compare and store.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>

namespace kovrix::core::refactor {

/// The byte offset of the node's first byte.
[[nodiscard]] inline std::uint64_t start_of(TSNode node) {
  return ts_node_start_byte(node);
}

/// The byte offset just past the node's last byte.
[[nodiscard]] inline std::uint64_t end_of(TSNode node) {
  return ts_node_end_byte(node);
}

} // namespace kovrix::core::refactor
