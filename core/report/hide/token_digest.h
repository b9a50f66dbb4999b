// Digests of the token texts of raw syntax subtrees, with comments and layout left out. Hide
// tests use them to tell whether copies of a function are separate implementations: a body
// pasted into another file with a comment added or its indentation changed digests the same,
// while any change to a token, string contents included, gives another digest.
#pragma once

#include "core/lang/language.h"

#include <tree_sitter/api.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

namespace kovrix::core::cluster_filters {

/// BLAKE3 of a token sequence, each token fed as its 8-byte little-endian length then its bytes,
/// so no two sequences share a digest by how their tokens join.
using TokenDigest = std::array<std::uint8_t, 32>;

/// The digest of the tokens of `nodes`, one subtree after another, read from `source`.
///
/// The tokens of a subtree are, in source order: the text of every leaf (named or anonymous)
/// except empty leaves and anonymous leaves made only of whitespace (a line break that a grammar
/// spells out as a terminator); and every stretch of a node's own bytes between its children, or
/// between its edges and its children, that holds something other than whitespace (grammars that
/// leave string contents uncovered by child tokens, as Dart's and F#'s do; such a stretch that is
/// all whitespace cannot be told from layout and is left out). A "jsx_text" leaf counts as JSX
/// reads it: the spaces and tabs at its line breaks and its empty lines are left out. Subtrees
/// whose kind is in `comment_kinds` are passed over whole. Whitespace is ASCII space, tab, line
/// feed, form feed and carriage return. None when a node's range does not lie in `source`.
[[nodiscard]] std::optional<TokenDigest>
token_digest(std::span<const TSNode> nodes, std::string_view source,
             std::span<const std::string_view> comment_kinds);

/// The digest of a subtree's shape: the subtree hash of its analysis tree (identifier names,
/// literal values and comments left out), so two subtrees have the same shape digest exactly when
/// clone detection sees them alike. None when the language has no grammar or the normaliser
/// drops the node.
[[nodiscard]] std::optional<TokenDigest> shape_digest(TSNode node,
                                                      const lang::LanguageProfile& language);

/// Token and shape digests of subtrees for one report build, keyed by file and byte range, so a
/// large function around many occurrences (the wrapper of a bundled script) is walked once. The
/// tree of a file must not change while the cache lives. Safe for concurrent use; a thread that
/// asks for a node another thread is walking waits for that walk.
class TokenDigestCache {
public:
  /// `token_digest` of the one node, cached under (`file_id`, the node's byte range).
  [[nodiscard]] std::optional<TokenDigest> digest(std::uint32_t file_id, TSNode node,
                                                  std::string_view source,
                                                  std::span<const std::string_view> comment_kinds);
  /// `shape_digest` of the one node, cached as `digest` is.
  [[nodiscard]] std::optional<TokenDigest> shape(std::uint32_t file_id, TSNode node,
                                                 const lang::LanguageProfile& language);

private:
  enum class Of : std::uint8_t { Tokens, Shape };
  struct Entry {
    bool walked = false; // false while a thread walks the node
    std::optional<TokenDigest> digest;
  };
  template <typename Walk>
  std::optional<TokenDigest> cached(std::uint32_t file_id, TSNode node, Of of, Walk&& walk);

  std::mutex mutex_;
  std::condition_variable walked_;
  std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, Of>, Entry> digests_;
};

} // namespace kovrix::core::cluster_filters
