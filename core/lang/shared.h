// Parsing a source file with tree-sitter and turning the concrete tree into the
// normalised tree that fingerprints, signatures and the caches work on. No
// detection logic lives here.
#pragma once

#include "core/base/error.h"
#include "core/lang/tables.h"

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kovrix::core::lang {

/// Nesting limit of the normalised tree: the root is depth 0, its children
/// depth 1, and the deepest kept node sits at this depth.
inline constexpr std::uint64_t kAstDepthLimit = 500;

inline constexpr std::string_view kIdentKind = "__ident__";
inline constexpr std::string_view kLiteralKind = "__literal__";
inline constexpr std::string_view kFileKind = "__file__";

/// One node of the normalised tree. `kind` points at text that lives for the
/// whole process (one of the three constants above, a grammar's own symbol
/// name, or an interned kind read back from a cache).
struct AstNode {
  std::vector<AstNode> children;
  std::string_view kind;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint32_t file_id = 0;
};

/// The normalised kind of a grammar kind: none for a dropped kind (the node goes
/// with its subtree), the identifier or literal placeholder for a kind on those
/// lists, otherwise `kind` itself.
[[nodiscard]] std::optional<std::string_view>
normalise_kind(std::string_view kind, KindList dropped, KindList idents, KindList literals);

/// The normalised kind of every symbol of one grammar, worked out once so that
/// building a tree is one index per node. Kinds of symbols past the grammar's
/// own (the runtime's error symbols) are worked out from their names.
class KindTable {
public:
  KindTable(const TSLanguage* grammar, KindList dropped, KindList idents, KindList literals);
  [[nodiscard]] std::optional<std::string_view> kind_of(TSNode node) const;
  /// The kind of a symbol of the grammar; none past the grammar's symbols as well.
  [[nodiscard]] std::optional<std::string_view> kind_of(TSSymbol symbol) const;

private:
  std::vector<std::optional<std::string_view>> by_symbol_;
  KindList dropped_;
  KindList idents_;
  KindList literals_;
};

struct TreeDeleter {
  void operator()(TSTree* t) const noexcept { ts_tree_delete(t); }
};
using TreePtr = std::unique_ptr<TSTree, TreeDeleter>;

struct ParserDeleter {
  void operator()(TSParser* p) const noexcept { ts_parser_delete(p); }
};
using ParserPtr = std::unique_ptr<TSParser, ParserDeleter>;

/// Owns a TSTreeCursor (a value type that still holds heap memory).
class Cursor {
public:
  explicit Cursor(TSNode root) : cursor_(ts_tree_cursor_new(root)) {}
  ~Cursor() { ts_tree_cursor_delete(&cursor_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  TSTreeCursor* get() { return &cursor_; }

private:
  TSTreeCursor cursor_;
};

/// Parses the whole buffer with a parser made for this call. An ABI
/// outside 13..15 is GrammarLoad; no tree is ParseFailed. Syntax errors still
/// give a tree (with ERROR nodes).
[[nodiscard]] CoreResult<TreePtr> parse_source(std::string_view language_name,
                                               const TSLanguage* grammar, std::string_view source);

/// The tree-sitter version-window text for a grammar ABI version.
[[nodiscard]] std::string incompatible_version_text(std::uint32_t version);

/// Builds the normalised tree of a parsed file. Fails with AstTooDeep (limit
/// 500) when any named node lies deeper than the limit, even one the normaliser
/// would drop.
[[nodiscard]] CoreResult<AstNode> build_ast(const TSTree* tree, std::uint32_t file_id,
                                            const KindTable& kinds, std::string_view language_name);

/// The deepest node of `node`'s subtree (itself included) whose range contains [start, end],
/// preferring earlier children; null when `node` itself does not contain the range. The result
/// borrows `node`.
[[nodiscard]] const AstNode* innermost_node_covering(std::uint64_t start, std::uint64_t end,
                                                     const AstNode& node);

/// Returns a process-lifetime copy of `text` (for kinds read back from a cache);
/// the same text on one thread gives the same pointer. Per-thread, so it takes
/// no lock.
[[nodiscard]] std::string_view intern_kind(std::string_view text);

} // namespace kovrix::core::lang
