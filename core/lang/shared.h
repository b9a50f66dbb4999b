// Parsing a source file with tree-sitter and turning the concrete tree into the
// normalised tree that fingerprints, signatures and the caches work on. No
// detection logic lives here.
#pragma once

#include "core/error.h"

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
/// whole process (one of the three constants above, or an interned grammar
/// kind).
struct AstNode {
  std::vector<AstNode> children;
  std::string_view kind;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint32_t file_id = 0;
};

/// Maps a grammar kind to its normalised kind; none drops the node with its
/// subtree.
using KindNormaliser = std::optional<std::string_view> (*)(std::string_view kind);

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
                                            KindNormaliser normaliser,
                                            std::string_view language_name);

/// The normalised subtree of one node at `depth`, or none when the normaliser
/// drops it.
[[nodiscard]] CoreResult<std::optional<AstNode>> build_ast_node(TSNode node, std::uint32_t file_id,
                                                                KindNormaliser normaliser,
                                                                std::string_view language_name,
                                                                std::uint64_t depth);

/// Returns a process-lifetime copy of `text`; the same text on one thread gives
/// the same pointer. Per-thread, so it takes no lock.
[[nodiscard]] std::string_view intern_kind(std::string_view text);

} // namespace kovrix::core::lang
