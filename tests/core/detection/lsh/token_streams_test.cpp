// Token streams of fragments: the canonical token table, the nodes spanning a range, and the
// identifier and literal leaves.
#include "core/detection/lsh/token_streams.h"

#include "tests/core/detection/lsh/lsh_fixture.h"
#include "tests/support/ast_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace kovrix::core::lsh {
namespace {

using lang::AstNode;
using lang::AstTree;

using fixture::rust_function;
using testing::ast_node;
using testing::ast_tree;
using testing::AstSketch;

// Kinds from different grammars share a token, as let_declaration and local_declaration_statement
// both give __assign__. A kind outside the table comes back unchanged: call_expression stays as it
// is although call becomes __call__, and an empty kind stays empty.
TEST(SignatureTest, CanonicalTokenTable) {
  struct Case {
    std::string_view kind;
    std::string_view token;
  };
  const Case cases[] = {
      {"call", "__call__"},
      {"invocation_expression", "__call__"},
      {"mutable_specifier", "__modifier__"},
      {"parameter_list", "__params__"},
      {"let_declaration", "__assign__"},
      {"local_declaration_statement", "__assign__"},
      {"if_expression", "__if__"},
      {"function_definition", "__fn__"},
      {"method_declaration", "__fn__"},
      {"for_expression", "__for__"},
      {"argument_list", "__args__"},
      {"comparison_operator", "__binary__"},
      {"return_expression", "__return__"},
      {"range_expression", "__range__"},
      {"expression_statement", "__expr__"},
      {"__ident__", "__ident__"},
      {"__literal__", "__literal__"},
      {"call_expression", "call_expression"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(canonical_token(c.kind), c.token);
  }
}

// The function's children are use (0 to 10), let (12 to 30) and return (32 to 60). A run matches
// when its first node starts at the start and its last ends at the end; the gaps between siblings
// do not matter.
TEST(SignatureTest, FragmentNodesFindsANodeOrASiblingRun) {
  const AstTree tree = ast_tree(rust_function(true));
  const AstNode root = tree.root();
  const AstNode fn = root.children()[0];
  struct Case {
    const char* name;
    std::uint64_t start, end;
    // An empty list stands for no result, so a case cannot expect a result that holds no nodes.
    std::vector<AstNode> expected; // empty: none
  };
  // For 20 to 29 both the call and the run of its two children fit, and the call is expected. For
  // 0 to 25 the use starts at 0, but 25 is only the end of an identifier deeper inside the let, so
  // no run of siblings fits.
  const Case cases[] = {
      {"the node", 12, 30, {fn.children()[1]}},
      {"sibling run", 0, 30, {fn.children()[0], fn.children()[1]}},
      {"let and return", 12, 60, {fn.children()[1], fn.children()[2]}},
      {"inner run", 20, 29, {fn.children()[1].children()[1]}},
      {"no run ends there", 0, 25, {}},
      {"outside the tree", 50, 70, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = fragment_nodes(root, c.start, c.end);
    if (c.expected.empty()) {
      EXPECT_FALSE(found.has_value());
    } else {
      // Has to stop the test here, because the next line reads the value.
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, c.expected);
    }
  }
  EXPECT_EQ(node_spanning(root, 20, 29), fn.children()[1].children()[1]);
  // The use and the let span this range together, which fragment_nodes accepts, but no single node
  // does.
  EXPECT_FALSE(node_spanning(root, 0, 30).has_value());
}

// What counts as a leaf is decided by kind, not by a lack of children: the literal is recorded
// once without its string_content, and the childless pass_statement is not recorded.
TEST(SignatureTest, CollectLeavesFindsIdentifiersAndLiteralsInPreOrder) {
  const AstTree tree = ast_tree(
      ast_node("call", 0, 20,
               {ast_node("__ident__", 0, 3),
                ast_node("argument_list", 3, 20,
                         {ast_node("__literal__", 4, 10, {ast_node("string_content", 5, 9)}),
                          ast_node("__ident__", 12, 19)})}));
  std::vector<LeafRecord> leaves;
  collect_leaves(tree.root(), leaves);
  EXPECT_EQ(leaves, (std::vector<LeafRecord>{
                        {"__ident__", 0, 3}, {"__literal__", 4, 10}, {"__ident__", 12, 19}}));
  // Emptied so that the last check speaks of the second tree alone.
  leaves.clear();
  collect_leaves(ast_tree(ast_node("block", 0, 5, {ast_node("pass_statement", 0, 4)})).root(),
                 leaves);
  EXPECT_TRUE(leaves.empty());
}

} // namespace
} // namespace kovrix::core::lsh
