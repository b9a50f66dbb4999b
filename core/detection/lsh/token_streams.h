// Token streams of fragments: the pre-order node kinds read from a fragment's normalised tree,
// with or without the language's import subtrees, and the canonical tokens that let streams of
// different languages be compared; also the lookups of the node or sibling run spanning a range.
#pragma once

#include "core/detection/fingerprint.h"
#include "core/lang/shared.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kovrix::core::lsh {

/// A token is a node kind (process-lifetime text from the normalised tree) or a canonical token.
using Token = std::string_view;

/// One identifier or literal leaf found by `collect_leaves`.
struct LeafRecord {
  std::string_view kind;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;

  friend bool operator==(const LeafRecord&, const LeafRecord&) = default;
};

/// The node whose range is exactly [start, end): the node itself or the first descendant found
/// in child order; none when there is none.
[[nodiscard]] std::optional<lang::AstNode> node_spanning(const lang::AstNode& node,
                                                         std::uint64_t start, std::uint64_t end);

/// The kinds of the node and all its descendants, pre-order.
[[nodiscard]] std::vector<Token> fragment_tokens(const lang::AstNode& node);

/// The node, or the run of consecutive siblings, spanning exactly [start, end); none when no
/// node or run matches.
[[nodiscard]] std::optional<std::vector<lang::AstNode>>
fragment_nodes(const lang::AstNode& node, std::uint64_t start, std::uint64_t end);

/// Appends pre-order kinds, leaving out import-like and import-boilerplate subtrees of the
/// language; without a language nothing is left out.
void kinds_without_imports(const lang::AstNode& node, std::optional<std::string_view> language,
                           std::vector<Token>& out);

/// The import-free token stream of the nodes that span the fingerprint's range exactly; none
/// when no node or sibling run spans it.
[[nodiscard]] std::optional<std::vector<Token>>
fragment_tokens_without_imports(const lang::AstNode& root, const Fingerprint& fingerprint,
                                std::optional<std::string_view> language);

/// True when the node or any descendant is import boilerplate.
[[nodiscard]] bool contains_import_boilerplate(std::string_view language,
                                               const lang::AstNode& node);

/// True when the node or sibling run spanning [start, end) holds import boilerplate.
[[nodiscard]] bool range_has_import_boilerplate(const lang::AstNode& node, std::uint64_t start,
                                                std::uint64_t end, std::string_view language);

/// Appends every `__ident__` and `__literal__` node of the subtree, pre-order.
void collect_leaves(const lang::AstNode& node, std::vector<LeafRecord>& out);

/// The language-neutral token of a kind ("__call__", "__fn__", ...); other kinds map to
/// themselves.
[[nodiscard]] Token canonical_token(std::string_view kind);

/// The import-free stream of the fingerprint with every token made canonical.
[[nodiscard]] std::optional<std::vector<Token>>
canonical_tokens(const lang::AstNode& root, const Fingerprint& fingerprint,
                 std::optional<std::string_view> language);

} // namespace kovrix::core::lsh
