#include "tests/support/ast_builder.h"

#include <utility>

namespace kovrix::testing {

core::lang::AstNode ast_node(std::string_view kind, std::uint64_t start, std::uint64_t end,
                             std::vector<core::lang::AstNode> children, std::uint32_t file_id) {
  core::lang::AstNode n;
  n.kind = kind;
  n.start_byte = start;
  n.end_byte = end;
  n.children = std::move(children);
  n.file_id = file_id;
  return n;
}

} // namespace kovrix::testing
