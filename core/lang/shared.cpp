#include "core/lang/shared.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kovrix::core::lang {

namespace {

constexpr std::uint32_t kMinAbi = 13;
constexpr std::uint32_t kMaxAbi = 15;

// Releases a cursor on every exit path of the walk, errors included.
struct CursorGuard {
  TSTreeCursor cursor;
  explicit CursorGuard(TSNode root) : cursor(ts_tree_cursor_new(root)) {}
  ~CursorGuard() { ts_tree_cursor_delete(&cursor); }
  CursorGuard(const CursorGuard&) = delete;
  CursorGuard& operator=(const CursorGuard&) = delete;
};

// A finished node's child list, grown by doubling while it was built, is cut to its size: the
// trees stay in memory for the whole run, and the slack was about a tenth of their size.
void shared_fit_children(AstNode& node) {
  if (node.children.capacity() != node.children.size())
    node.children.shrink_to_fit();
}

std::vector<AstNode> shared_fitted_children(AstNode& collector) {
  shared_fit_children(collector);
  return std::move(collector.children);
}

// Builds the kept named descendants of `start` (which sits at `start_depth`)
// into `out`. One cursor walks the subtree; the explicit stack holds the nodes
// still open, so nesting depth costs heap, not native stack.
CoreResult<std::vector<AstNode>> build_children(TSNode start, std::uint64_t start_depth,
                                                std::uint32_t file_id, const KindTable& kinds,
                                                std::string_view language_name) {
  std::vector<AstNode> open;
  open.push_back(AstNode{}); // collects the children of `start`
  CursorGuard guard(start);
  TSTreeCursor* c = &guard.cursor;
  if (!ts_tree_cursor_goto_first_child(c))
    return std::move(open.front().children);
  std::uint64_t depth = start_depth + 1;
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(c);
    if (ts_node_is_named(node)) {
      if (depth > kAstDepthLimit)
        return std::unexpected(CoreError::ast_too_deep(language_name, kAstDepthLimit));
      if (const auto kind = kinds.kind_of(node)) {
        open.push_back(AstNode{.children = {},
                               .kind = *kind,
                               .start_byte = ts_node_start_byte(node),
                               .end_byte = ts_node_end_byte(node),
                               .file_id = file_id});
        if (ts_tree_cursor_goto_first_child(c)) {
          ++depth;
          continue;
        }
        AstNode done = std::move(open.back());
        open.pop_back();
        open.back().children.push_back(std::move(done));
      }
    }
    // Next sibling, or climb, closing each kept node we leave.
    while (!ts_tree_cursor_goto_next_sibling(c)) {
      if (!ts_tree_cursor_goto_parent(c))
        return shared_fitted_children(open.front());
      --depth;
      if (depth == start_depth)
        return shared_fitted_children(open.front());
      AstNode done = std::move(open.back());
      open.pop_back();
      shared_fit_children(done);
      open.back().children.push_back(std::move(done));
    }
  }
}

} // namespace

std::optional<std::string_view> normalise_kind(std::string_view kind, KindList dropped,
                                               KindList idents, KindList literals) {
  for (const auto k : dropped)
    if (k == kind)
      return std::nullopt;
  for (const auto k : idents)
    if (k == kind)
      return kIdentKind;
  for (const auto k : literals)
    if (k == kind)
      return kLiteralKind;
  return kind;
}

KindTable::KindTable(const TSLanguage* grammar, KindList dropped, KindList idents,
                     KindList literals)
    : dropped_(dropped), idents_(idents), literals_(literals) {
  // Symbol names are static text of the grammar, so the table may point into them.
  const std::uint32_t count = ts_language_symbol_count(grammar);
  by_symbol_.reserve(count);
  for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
    const char* name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(symbol));
    by_symbol_.push_back(normalise_kind(name ? name : "", dropped, idents, literals));
  }
}

std::optional<std::string_view> KindTable::kind_of(TSSymbol symbol) const {
  return symbol < by_symbol_.size() ? by_symbol_[symbol] : std::nullopt;
}

std::optional<std::string_view> KindTable::kind_of(TSNode node) const {
  const TSSymbol symbol = ts_node_symbol(node);
  if (symbol < by_symbol_.size())
    return by_symbol_[symbol];
  // The runtime's own error symbols lie past the grammar's; their names are static too.
  return normalise_kind(ts_node_type(node), dropped_, idents_, literals_);
}

std::string incompatible_version_text(std::uint32_t version) {
  return "Incompatible language version " + std::to_string(version) + ". Expected minimum " +
         std::to_string(kMinAbi) + ", maximum " + std::to_string(kMaxAbi);
}

CoreResult<TreePtr> parse_source(std::string_view language_name, const TSLanguage* grammar,
                                 std::string_view source) {
  // The version is read before the grammar is handed to the runtime, so a
  // grammar from an incompatible generator is refused without the runtime ever
  // touching its tables.
  const std::uint32_t abi = ts_language_abi_version(grammar);
  if (abi < kMinAbi || abi > kMaxAbi)
    return std::unexpected(CoreError::grammar_load(language_name, incompatible_version_text(abi)));
  ParserPtr parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar))
    return std::unexpected(CoreError::grammar_load(language_name, incompatible_version_text(abi)));
  TreePtr tree(ts_parser_parse_string_encoding(parser.get(), nullptr, source.data(),
                                               static_cast<std::uint32_t>(source.size()),
                                               TSInputEncodingUTF8));
  if (!tree)
    return std::unexpected(CoreError::parse_failed(language_name));
  return tree;
}

CoreResult<AstNode> build_ast(const TSTree* tree, std::uint32_t file_id, const KindTable& kinds,
                              std::string_view language_name) {
  const TSNode root = ts_tree_root_node(tree);
  auto children = build_children(root, 0, file_id, kinds, language_name);
  if (!children)
    return std::unexpected(std::move(children.error()));
  AstNode out{.children = std::move(*children),
              .kind = kFileKind,
              .start_byte = ts_node_start_byte(root),
              .end_byte = ts_node_end_byte(root),
              .file_id = file_id};
  if (!out.children.empty()) {
    out.start_byte = out.children.front().start_byte;
    out.end_byte = out.children.front().end_byte;
    for (const auto& child : out.children) {
      out.start_byte = std::min(out.start_byte, child.start_byte);
      out.end_byte = std::max(out.end_byte, child.end_byte);
    }
  }
  return out;
}

const AstNode* innermost_node_covering(std::uint64_t start, std::uint64_t end,
                                       const AstNode& node) {
  const auto covers = [&](const AstNode& n) { return n.start_byte <= start && n.end_byte >= end; };
  if (!covers(node))
    return nullptr;
  // A child that covers the range yields at least itself, so the first covering child decides
  // each level and the descent needs no backtracking.
  const AstNode* current = &node;
  for (;;) {
    const auto& children = current->children;
    const auto next = std::find_if(children.begin(), children.end(), covers);
    if (next == children.end())
      return current;
    current = &*next;
  }
}

std::string_view intern_kind(std::string_view text) {
  // Texts are deliberately leaked: a kind must stay valid after its thread has
  // ended.
  thread_local std::vector<std::string_view> interned;
  for (const auto& entry : interned)
    if (entry.size() == text.size() && std::memcmp(entry.data(), text.data(), text.size()) == 0)
      return entry;
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  interned.emplace_back(copy, text.size());
  return interned.back();
}

} // namespace kovrix::core::lang
