// Fingerprints: the hashed fragments (subtrees and runs of sibling subtrees) of a normalised tree
// that every later detection stage compares, plus the import/boilerplate predicates that keep
// imports, prologues and literal tables out of them. No comparison happens here.
#pragma once

#include "core/lang/language.h"
#include "core/lang/shared.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core {

/// A 32-byte BLAKE3 digest.
using FingerprintHash = std::array<std::uint8_t, 32>;

/// One hashed fragment of a file: a subtree, or a window of 2..8 consecutive siblings.
/// Plain value; a window counts its children's nodes but not their parent.
/// Offsets are 32-bit as in the normalised tree; a node count saturates at the u32 maximum.
/// A run holds millions of these, twice over in the live server: every byte counts.
struct Fingerprint {
  FingerprintHash hash{};
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint32_t node_count = 0;
  std::uint32_t file_id = 0;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

/// A node count as a fingerprint holds it: saturating at the u32 maximum.
[[nodiscard]] inline std::uint32_t fingerprint_node_count(std::uint64_t nodes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(nodes < kMax ? nodes : kMax);
}

/// A fingerprint of the node range [`start_byte`, `end_byte`) of `nodes` nodes; the offsets come
/// from the normalised tree, which holds them in 32 bits.
[[nodiscard]] inline Fingerprint make_fingerprint(const FingerprintHash& hash,
                                                  std::uint64_t start_byte, std::uint64_t end_byte,
                                                  std::uint64_t nodes, std::uint32_t file_id) {
  return Fingerprint{hash, static_cast<std::uint32_t>(start_byte),
                     static_cast<std::uint32_t>(end_byte), fingerprint_node_count(nodes), file_id};
}

/// One import-like node of a file, for the report's boilerplate hints.
struct ImportRange {
  std::string language;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint32_t file_id = 0;

  friend bool operator==(const ImportRange&, const ImportRange&) = default;
};

/// The subtree hash and node count of one node, as `fingerprint_subtrees` returns them.
struct SubtreeDigest {
  FingerprintHash hash{};
  std::uint64_t node_count = 0;
};

/// Smallest and largest sibling window width.
inline constexpr std::size_t kMinWindowWidth = 2;
inline constexpr std::size_t kMaxWindowWidth = 8;

/// The fingerprints of one tree: every qualifying subtree in post-order, then every qualifying
/// sibling window (parents in pre-order; per parent by width, then start). `language` is the
/// registry name; without one only literal collections are suppressed.
[[nodiscard]] std::vector<Fingerprint> fingerprint_tree(const lang::AstNode& root,
                                                        std::uint64_t min_nodes,
                                                        std::optional<std::string_view> language);

/// Appends the node's qualifying subtree fingerprints (post-order) and returns its hash and
/// node count. Everything below a suppressed node is suppressed, but still feeds the hashes.
SubtreeDigest fingerprint_subtrees(const lang::AstNode& node, std::uint64_t min_nodes,
                                   std::vector<Fingerprint>& out,
                                   std::optional<std::string_view> language, bool suppressed);

/// Appends the window fingerprints of the node and all its descendants (pre-order).
void fingerprint_sibling_windows(const lang::AstNode& node, std::uint64_t min_nodes,
                                 std::vector<Fingerprint>& out,
                                 std::optional<std::string_view> language, bool suppressed);

/// Appends the window fingerprints of one child list. A list whose children all hash alike
/// (including a single child) yields none.
void hash_sibling_windows(lang::AstChildren children, std::uint64_t min_nodes,
                          std::vector<Fingerprint>& out, std::optional<std::string_view> language);

/// The Merkle hash of a subtree: BLAKE3 of kind, one zero byte, then each child's hash.
[[nodiscard]] FingerprintHash subtree_hash(const lang::AstNode& node);

/// 1 plus the node's inner nodes (`AstNode::inner_node_count`) plus the children's counts,
/// saturating at the u64 maximum: the size of the node's subtree in the full tree, whatever form
/// the tree has.
[[nodiscard]] std::uint64_t subtree_node_count(const lang::AstNode& node);

/// Appends (pre-order) every import-like node of the tree; their insides are not searched.
void collect_import_ranges(const lang::AstNode& node, std::string_view language,
                           std::vector<ImportRange>& out);

/// True when `kind` is an import or package declaration kind of the language.
[[nodiscard]] bool is_import_like(const lang::LanguageProfile& language, std::string_view kind);
[[nodiscard]] bool is_import_like(std::string_view language, std::string_view kind);

/// True for an import-like node, a re-export-only statement (where the language counts those),
/// a prologue (where the language counts those), or a node all of whose (at least one) children
/// are boilerplate.
[[nodiscard]] bool is_import_boilerplate(const lang::LanguageProfile& language,
                                         const lang::AstNode& node);
[[nodiscard]] bool is_import_boilerplate(std::string_view language, const lang::AstNode& node);

/// A docstring statement, or a block / if statement made only of literals, identifiers, the
/// language's imports and prologues.
[[nodiscard]] bool is_prologue(const lang::LanguageProfile& language, const lang::AstNode& node);

/// A set, pair, list, tuple or dictionary that is non-empty and holds only literals and
/// literal collections.
[[nodiscard]] bool is_literal_collection(const lang::AstNode& node);

} // namespace kovrix::core
