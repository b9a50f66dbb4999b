/*
 * Turns syntax trees into the token streams that shingles are cut from, one token per node,
 * parents before children. A fingerprint's byte range is first matched to a node or a run of
 * siblings, then the kinds below are collected with import subtrees left out, and finally kinds
 * may be mapped to canonical tokens. The searches descend only into nodes whose span encloses the
 * range, and report a range that matches nothing separately from one that yields no tokens.
 */
#include "core/detection/lsh/token_streams.h"

#include "core/lang/language.h"

namespace kovrix::core::lsh {

using lang::AstNode;

static bool is_import_node(std::string_view language, const AstNode& node) {
  return is_import_like(language, node.kind()) || is_import_boilerplate(language, node);
}

// Tests a node before its children, so where a parent and its only child share a span, the parent
// is returned.
std::optional<AstNode> node_spanning(const AstNode& node, std::uint64_t start, std::uint64_t end) {
  if (node.start_byte() == start && node.end_byte() == end)
    return node;
  if (start < node.start_byte() || node.end_byte() < end)
    return std::nullopt;
  for (const auto& child : node.children())
    if (const auto found = node_spanning(child, start, end))
      return found;
  return std::nullopt;
}

static void append_tokens(const AstNode& node, std::vector<Token>& out) {
  out.push_back(node.kind());
  for (const auto& child : node.children())
    append_tokens(child, out);
}

std::vector<Token> fragment_tokens(const AstNode& node) {
  std::vector<Token> out;
  append_tokens(node, out);
  return out;
}

// Finds the nodes that exactly cover a range: one node if its span matches, otherwise consecutive
// children of one parent, searched for from the top down. With children at 0-10, 11-20 and 21-30,
// the range 11-30 skips the first and returns the other two.
std::optional<std::vector<AstNode>> fragment_nodes(const AstNode& node, std::uint64_t start,
                                                   std::uint64_t end) {
  if (node.start_byte() == start && node.end_byte() == end)
    return std::vector<AstNode>{node};
  if (start < node.start_byte() || node.end_byte() < end)
    return std::nullopt;
  const lang::AstChildren children = node.children();
  for (std::size_t first = 0; first < children.size(); ++first) {
    if (children[first].start_byte() != start)
      continue;
    // Only the first child starting at `start` may open a sibling run.
    std::vector<AstNode> run;
    for (std::size_t i = first; i < children.size(); ++i) {
      // A child reaching past the end means this run cannot finish on the boundary; the partial
      // run is dropped and the search moves down into the children.
      if (children[i].end_byte() > end)
        break;
      run.push_back(children[i]);
      // The run stops at the first child ending on the boundary, so an empty sibling after it is
      // not included.
      if (children[i].end_byte() == end)
        return run;
    }
    break;
  }
  for (const auto& child : children)
    if (auto found = fragment_nodes(child, start, end))
      return found;
  return std::nullopt;
}

// Appends kinds in the same order as append_tokens, but an import node takes its whole subtree
// with it. Without a language nothing can be recognised as an import, so every kind is kept.
void kinds_without_imports(const AstNode& node, std::optional<std::string_view> language,
                           std::vector<Token>& out) {
  if (language && is_import_node(*language, node))
    return;
  out.push_back(node.kind());
  for (const auto& child : node.children())
    kinds_without_imports(child, language, out);
}

std::optional<std::vector<Token>>
fragment_tokens_without_imports(const AstNode& root, const Fingerprint& fingerprint,
                                std::optional<std::string_view> language) {
  const auto nodes = fragment_nodes(root, fingerprint.start_byte, fingerprint.end_byte);
  // No value means the range matched no nodes; a range made up entirely of imports gives an empty
  // vector instead.
  if (!nodes)
    return std::nullopt;
  std::vector<Token> out;
  for (const AstNode& n : *nodes)
    kinds_without_imports(n, language, out);
  return out;
}

// Looks for boilerplate at any depth, stopping at the first hit. Unlike is_import_node it does not
// count nodes that are merely import-like by kind.
bool contains_import_boilerplate(std::string_view language, const AstNode& node) {
  if (is_import_boilerplate(language, node))
    return true;
  for (const auto& child : node.children())
    if (contains_import_boilerplate(language, child))
      return true;
  return false;
}

bool range_has_import_boilerplate(const AstNode& node, std::uint64_t start, std::uint64_t end,
                                  std::string_view language) {
  // The outermost node with this span is the one examined, so its whole subtree is covered.
  if (node.start_byte() == start && node.end_byte() == end)
    return contains_import_boilerplate(language, node);
  if (node.start_byte() > start || node.end_byte() < end)
    return false;
  for (const auto& child : node.children())
    if (range_has_import_boilerplate(child, start, end, language))
      return true;
  return false;
}

void collect_leaves(const AstNode& node, std::vector<LeafRecord>& out) {
  // Selects by kind id rather than by absence of children, and the walk carries on below a
  // recorded node.
  if (node.kind_id() == lang::kLiteralKindId || node.kind_id() == lang::kIdentKindId)
    out.push_back(LeafRecord{node.kind(), node.start_byte(), node.end_byte()});
  for (const auto& child : node.children())
    collect_leaves(child, out);
}

// Gives different grammars' names for the same construct one token, so "if_statement" and
// "if_expression" both become "__if__". A kind not in the table is returned as the very view
// passed in, so that token lasts only as long as the kind's text; table tokens are literals and
// last as long as the process.
Token canonical_token(std::string_view kind) {
  struct Entry {
    std::string_view kind;
    std::string_view token;
  };
  static constexpr Entry kTable[] = {
      {"call", "__call__"},
      {"invocation_expression", "__call__"},
      {"modifier", "__modifier__"},
      {"mutable_specifier", "__modifier__"},
      {"visibility_modifier", "__modifier__"},
      {"parameters", "__params__"},
      {"parameter_list", "__params__"},
      {"assignment", "__assign__"},
      {"let_declaration", "__assign__"},
      {"variable_declarator", "__assign__"},
      {"variable_declaration", "__assign__"},
      {"assignment_expression", "__assign__"},
      {"local_declaration_statement", "__assign__"},
      {"if_statement", "__if__"},
      {"if_expression", "__if__"},
      {"function_item", "__fn__"},
      {"method_declaration", "__fn__"},
      {"function_definition", "__fn__"},
      {"for_statement", "__for__"},
      {"for_expression", "__for__"},
      {"argument_list", "__args__"},
      {"binary_operator", "__binary__"},
      {"binary_expression", "__binary__"},
      {"comparison_operator", "__binary__"},
      {"return_statement", "__return__"},
      {"return_expression", "__return__"},
      {"range_expression", "__range__"},
      {"expression_statement", "__expr__"},
  };
  for (const auto& e : kTable)
    if (e.kind == kind)
      return e.token;
  return kind;
}

std::optional<std::vector<Token>> canonical_tokens(const AstNode& root,
                                                   const Fingerprint& fingerprint,
                                                   std::optional<std::string_view> language) {
  auto tokens = fragment_tokens_without_imports(root, fingerprint, language);
  if (!tokens)
    return std::nullopt;
  // Mapping comes after import filtering, which needs the nodes themselves. It replaces tokens one
  // for one, so the stream keeps its length and order.
  for (auto& t : *tokens)
    t = canonical_token(t);
  return tokens;
}

} // namespace kovrix::core::lsh
