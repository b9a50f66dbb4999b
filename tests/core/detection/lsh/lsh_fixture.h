// Inputs the signature tests share: a fragment of chosen range, and a small Rust function with or
// without an import. Header-only.
#pragma once

#include "core/detection/fingerprint.h"
#include "tests/support/ast_builder.h"

#include <cstdint>
#include <vector>

namespace kovrix::core::lsh::fixture {

using testing::ast_node;
using testing::AstSketch;

inline Fingerprint fragment(std::uint64_t start, std::uint64_t end, std::uint8_t seed = 1) {
  FingerprintHash hash{};
  hash.fill(seed);
  return make_fingerprint(hash, start, end, 0, 0);
}

// fn(0,60): use(0,10)[ident(4,9)]  let(12,30)[ident(16,17) call(20,29)[ident(20,25) args(25,29)]]
//           ret(32,60)[binary(39,59)[ident(39,40) literal(43,59)]]
inline AstSketch rust_function(bool with_use) {
  std::vector<AstSketch> body;
  if (with_use)
    body.push_back(ast_node("use_declaration", 0, 10, {ast_node("__ident__", 4, 9)}));
  body.push_back(
      ast_node("let_declaration", 12, 30,
               {ast_node("__ident__", 16, 17),
                ast_node("call_expression", 20, 29,
                         {ast_node("__ident__", 20, 25), ast_node("arguments", 25, 29)})}));
  body.push_back(
      ast_node("return_expression", 32, 60,
               {ast_node("binary_expression", 39, 59,
                         {ast_node("__ident__", 39, 40), ast_node("__literal__", 43, 59)})}));
  return ast_node("__file__", 0, 60, {ast_node("function_item", with_use ? 0 : 12, 60, body)});
}

} // namespace kovrix::core::lsh::fixture
