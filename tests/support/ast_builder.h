// Hand-built normalised trees for tests of the stages that read them: describe the tree with
// nested `ast_node` calls, then build it with `ast_tree`.
#pragma once

#include "core/lang/shared.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace kovrix::testing {

/// The shape of one node of a hand-built tree.
struct AstSketch {
  std::string_view kind;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::vector<AstSketch> children;
  std::uint32_t file_id = 0;
};

/// A node of `kind` over [start, end) with the given children. Only the root's `file_id`
/// counts: a tree has one file.
[[nodiscard]] AstSketch ast_node(std::string_view kind, std::uint64_t start, std::uint64_t end,
                                 std::vector<AstSketch> children = {}, std::uint32_t file_id = 0);

/// The tree the sketch describes, in the root's file.
[[nodiscard]] core::lang::AstTree ast_tree(const AstSketch& root);

/// The sketch of a built tree's node and its subtree (for comparing trees).
[[nodiscard]] AstSketch ast_sketch(core::lang::AstNode node);

/// Same kinds, ranges and shape (file ids aside).
[[nodiscard]] bool operator==(const AstSketch& a, const AstSketch& b);

} // namespace kovrix::testing
