/*
 * Turns a nested sketch into a tree and back again. `ast_tree` walks the sketch depth first and
 * drives one builder, while `ast_sketch` reads a built node recursively, so a test can compare the
 * two sketches with `==`.
 */
#include "tests/support/ast_builder.h"

#include <cassert>
#include <utility>

namespace kovrix::testing {

AstSketch ast_node(std::string_view kind, std::uint64_t start, std::uint64_t end,
                   std::vector<AstSketch> children, std::uint32_t file_id) {
  return AstSketch{.kind = kind,
                   .start_byte = start,
                   .end_byte = end,
                   .children = std::move(children),
                   .file_id = file_id};
}

namespace {

void ast_builder_add(core::lang::AstTreeBuilder& builder, const AstSketch& node) {
  const auto kind = core::lang::intern_kind(node.kind);
  assert(kind && "kind table full");
  // The node stays open while its children are added and is closed after them, which is what nests
  // them under it.
  builder.open(*kind, static_cast<std::uint32_t>(node.start_byte),
               static_cast<std::uint32_t>(node.end_byte));
  for (const AstSketch& child : node.children)
    ast_builder_add(builder, child);
  builder.close();
}

} // namespace

core::lang::AstTree ast_tree(const AstSketch& root) {
  core::lang::AstTreeBuilder builder(root.file_id);
  ast_builder_add(builder, root);
  return builder.finish();
}

AstSketch ast_sketch(core::lang::AstNode node) {
  AstSketch out{.kind = node.kind(),
                .start_byte = node.start_byte(),
                .end_byte = node.end_byte(),
                .children = {},
                .file_id = node.file_id()};
  for (const core::lang::AstNode child : node.children())
    out.children.push_back(ast_sketch(child));
  return out;
}

// `ast_sketch` copies the file id into every node, but `ast_node` leaves a child's at 0 by
// default, so comparing ids would tell equal trees apart.
bool operator==(const AstSketch& a, const AstSketch& b) {
  return a.kind == b.kind && a.start_byte == b.start_byte && a.end_byte == b.end_byte &&
         a.children == b.children;
}

} // namespace kovrix::testing
