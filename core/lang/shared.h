// Parsing a source file with tree-sitter and turning the concrete tree into the
// normalised tree that fingerprints, signatures and the caches work on. No
// detection logic lives here.
#pragma once

#include "core/base/error.h"
#include "core/lang/tables.h"

#include <tree_sitter/api.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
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

/// Id of an interned kind text (see `intern_kind`). The three placeholder kinds have fixed ids.
using KindId = std::uint32_t;
inline constexpr KindId kFileKindId = 0;
inline constexpr KindId kIdentKindId = 1;
inline constexpr KindId kLiteralKindId = 2;
/// How many distinct kinds the process can intern. The ten grammars use a few thousand; the rest
/// is headroom for kinds read back from caches.
inline constexpr std::uint32_t kKindCapacity = std::uint32_t{1} << 16;

/// The id of `text`, interning a process-lifetime copy the first time it is seen; none when the
/// table already holds `limit` kinds (capped at `kKindCapacity`). Safe from any thread.
[[nodiscard]] std::optional<KindId> intern_kind(std::string_view text,
                                                std::uint32_t limit = kKindCapacity);

namespace detail {
// Written once per id, before the id is handed out, and never again.
extern std::string_view kind_texts[kKindCapacity];
} // namespace detail

/// The text of an id `intern_kind` gave out. Takes no lock.
[[nodiscard]] inline std::string_view kind_text(KindId id) {
  return detail::kind_texts[id];
}

/// One node as a tree stores it: the node's children are the `child_count` records from
/// `first_child` on. Offsets are 32-bit like the parser's own, and a kind id fits 16 bits. The
/// trees of a run live from parsing to the report, so a node takes 16 bytes: a node with
/// `kManyChildren` children or more (a generated table) keeps its count in `first_child` of one
/// extra record just before its children, which is no node. A node without children has no use
/// for `first_child` and holds its inner node count there (`AstNode::inner_node_count`).
struct AstRecord {
  /// With children: the index of the first. Without: the inner node count.
  std::uint32_t first_child = 0;
  std::uint32_t start_byte = 0;
  std::uint32_t end_byte = 0;
  std::uint16_t kind = kFileKindId;
  std::uint16_t child_count = 0;
};
inline constexpr std::uint16_t kManyChildren = 0xFFFF;
static_assert(kKindCapacity - 1 <= std::numeric_limits<std::uint16_t>::max());

class AstChildren;

/// A node of a normalised tree: a cheap handle (the tree's records, an index and the file id)
/// that stays valid while its `AstTree` lives, also when the tree itself is moved. Two handles
/// are equal when they name the same node of the same tree. A default handle names no node and
/// must not be read.
class AstNode {
public:
  AstNode() = default;
  AstNode(const AstRecord* records, std::uint32_t index, std::uint32_t file_id)
      : records_(records), index_(index), file_id_(file_id) {}

  /// The kind's text; it lives for the whole process.
  [[nodiscard]] std::string_view kind() const { return kind_text(record().kind); }
  [[nodiscard]] KindId kind_id() const { return record().kind; }
  [[nodiscard]] std::uint64_t start_byte() const { return record().start_byte; }
  [[nodiscard]] std::uint64_t end_byte() const { return record().end_byte; }
  [[nodiscard]] std::uint32_t file_id() const { return file_id_; }
  [[nodiscard]] AstChildren children() const;
  /// How many nodes of the full tree this node stands for below itself without holding them:
  /// the inner nodes of a literal kept as one leaf by the analysis tree (`TreeForm`); 0 for every
  /// other node. Sizes count them (`subtree_node_count`), hashes do not.
  [[nodiscard]] std::uint32_t inner_node_count() const {
    return record().child_count == 0 ? record().first_child : 0;
  }
  /// The node's position in its tree's records (the root is 0).
  [[nodiscard]] std::uint32_t index() const { return index_; }

  friend bool operator==(const AstNode&, const AstNode&) = default;

private:
  [[nodiscard]] const AstRecord& record() const { return records_[index_]; }

  const AstRecord* records_ = nullptr;
  std::uint32_t index_ = 0;
  std::uint32_t file_id_ = 0;
};

/// The children of a node, in source order: a random-access range of handles.
class AstChildren {
public:
  class iterator {
  public:
    /// Holds the handle `->` reads through.
    struct Arrow {
      AstNode node;
      const AstNode* operator->() const { return &node; }
    };

    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = AstNode;
    using difference_type = std::ptrdiff_t;
    using reference = AstNode;
    using pointer = Arrow;

    iterator() = default;
    iterator(const AstRecord* records, std::uint32_t index, std::uint32_t file_id)
        : records_(records), index_(index), file_id_(file_id) {}

    AstNode operator*() const { return AstNode(records_, index_, file_id_); }
    Arrow operator->() const { return Arrow{**this}; }
    AstNode operator[](difference_type n) const { return *(*this + n); }
    iterator& operator++() {
      ++index_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++index_;
      return old;
    }
    iterator& operator--() {
      --index_;
      return *this;
    }
    iterator operator--(int) {
      iterator old = *this;
      --index_;
      return old;
    }
    iterator& operator+=(difference_type n) {
      index_ = static_cast<std::uint32_t>(static_cast<difference_type>(index_) + n);
      return *this;
    }
    iterator& operator-=(difference_type n) { return *this += -n; }
    friend iterator operator+(iterator it, difference_type n) { return it += n; }
    friend iterator operator+(difference_type n, iterator it) { return it += n; }
    friend iterator operator-(iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const iterator& a, const iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const iterator& a, const iterator& b) { return a.index_ <=> b.index_; }

  private:
    const AstRecord* records_ = nullptr;
    std::uint32_t index_ = 0;
    std::uint32_t file_id_ = 0;
  };

  AstChildren() = default;
  AstChildren(const AstRecord* records, std::uint32_t first, std::uint32_t count,
              std::uint32_t file_id)
      : records_(records), first_(first), count_(count), file_id_(file_id) {}

  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] AstNode operator[](std::size_t i) const {
    return AstNode(records_, first_ + static_cast<std::uint32_t>(i), file_id_);
  }
  [[nodiscard]] AstNode front() const { return (*this)[0]; }
  [[nodiscard]] AstNode back() const { return (*this)[count_ - 1]; }
  [[nodiscard]] iterator begin() const { return iterator(records_, first_, file_id_); }
  [[nodiscard]] iterator end() const { return iterator(records_, first_ + count_, file_id_); }
  [[nodiscard]] std::reverse_iterator<iterator> rbegin() const {
    return std::reverse_iterator<iterator>(end());
  }
  [[nodiscard]] std::reverse_iterator<iterator> rend() const {
    return std::reverse_iterator<iterator>(begin());
  }
  /// `count` children from `offset` on (both within this range).
  [[nodiscard]] AstChildren subrange(std::size_t offset, std::size_t count) const {
    return AstChildren(records_, first_ + static_cast<std::uint32_t>(offset),
                       static_cast<std::uint32_t>(count), file_id_);
  }

private:
  const AstRecord* records_ = nullptr;
  std::uint32_t first_ = 0;
  std::uint32_t count_ = 0;
  std::uint32_t file_id_ = 0;
};

inline AstChildren AstNode::children() const {
  const AstRecord& r = record();
  const std::uint32_t count =
      r.child_count != kManyChildren ? r.child_count : records_[r.first_child - 1].first_child;
  return AstChildren(records_, r.first_child, count, file_id_);
}

/// Sources from this size up (bundles, generated tables) parse into an arena of their own, whose
/// raw tree goes back to the system as soon as the parse ends, and their normalised records are
/// reserved at once rather than grown beside the raw tree.
inline constexpr std::size_t kOwnArenaSourceBytes = std::size_t{1} << 20;

/// The normalised tree of one file: every node in one array, each node's children side by side,
/// the file id once. Moving a tree keeps its handles valid; copying gives new ones.
class AstTree {
public:
  /// A lone file root over [0, 0).
  AstTree() : records_(1) {}

  [[nodiscard]] AstNode root() const { return AstNode(records_.data(), 0, file_id_); }
  [[nodiscard]] std::uint32_t file_id() const { return file_id_; }
  [[nodiscard]] std::size_t node_count() const { return records_.size() - count_records_; }

  /// Gives back the room the records were built in beyond what they take; a copy of them all.
  void drop_slack() { records_.shrink_to_fit(); }

  /// Makes a node of this tree without children stand for `count` inner nodes (see
  /// `AstNode::inner_node_count`); false, and nothing changed, for a node with children.
  bool set_inner_node_count(AstNode node, std::uint32_t count);

private:
  friend class AstTreeBuilder;

  std::vector<AstRecord> records_;
  std::uint32_t file_id_ = 0;
  std::uint32_t count_records_ = 0; // records that hold a child count, not a node
};

/// Builds a tree in pre-order: `open` starts a node as the next child of the innermost open one
/// (or as the root), `close` ends the innermost open node. The children of a node are stored when
/// it closes, so only the open path's pending siblings are held apart.
class AstTreeBuilder {
public:
  explicit AstTreeBuilder(std::uint32_t file_id);

  /// Makes room for `nodes` nodes at once, so that a tree of that many or fewer is built without
  /// copying its records to a larger array as it grows.
  void reserve(std::size_t nodes);
  void open(KindId kind, std::uint32_t start_byte, std::uint32_t end_byte);
  /// Changes the range of the innermost open node.
  void set_range(std::uint32_t start_byte, std::uint32_t end_byte);
  /// Ends the innermost open node. `inner_nodes` is how many nodes of the full tree it stands for
  /// below itself (`AstNode::inner_node_count`); only a node closed without children has any.
  void close(std::uint32_t inner_nodes = 0);
  /// How many nodes are open.
  [[nodiscard]] std::size_t depth() const { return depth_; }
  /// The tree, once exactly one root has been opened and closed.
  [[nodiscard]] AstTree finish();
  /// `finish` without `AstTree::drop_slack`.
  [[nodiscard]] AstTree finish_keeping_slack();

private:
  AstTree tree_;
  // levels_[d] holds the records opened at depth d whose parent is still open; the last one is
  // the open node of that depth while depth_ > d.
  std::vector<std::vector<AstRecord>> levels_;
  std::size_t depth_ = 0;
};

/// The normalised kind of a grammar kind: none for a dropped kind (the node goes
/// with its subtree), the identifier or literal placeholder for a kind on those
/// lists, otherwise `kind` itself.
[[nodiscard]] std::optional<std::string_view>
normalise_kind(std::string_view kind, KindList dropped, KindList idents, KindList literals);

/// Which tree `build_ast` makes. Both drop comments (and what holds nothing but comments) and
/// replace kinds alike; they differ inside literals. The full tree keeps a literal's inner nodes
/// (its text pieces, escapes, interpolations) for a reader of the tree. The analysis tree keeps
/// every literal as one leaf, so that a changed string, an added escape or another
/// interpolation is a changed literal value to every hash, window and signature, as a changed
/// number is; it is the tree fingerprints, signatures, the fingerprint cache and the
/// refactorings work on.
enum class TreeForm : std::uint8_t { Full, Analysis };

/// The normalised kind of every symbol of one grammar, worked out once so that
/// building a tree is one index per node. Kinds of symbols past the grammar's
/// own (the runtime's error symbols) are worked out from their names.
class KindTable {
public:
  /// `literal_like` are kinds kept under their own name whose insides are literal text all the
  /// same (an interpolated string of a grammar that lists only its plain strings as literals):
  /// the analysis tree keeps them as leaves, as it keeps literals. `comment_containers` are
  /// kinds dropped with their subtree when no named child of theirs is kept (an expression
  /// container holding only a comment).
  KindTable(const TSLanguage* grammar, KindList dropped, KindList idents, KindList literals,
            KindList literal_like = {}, KindList comment_containers = {});
  /// The kind of a symbol of the grammar; none past the grammar's symbols.
  [[nodiscard]] std::optional<std::string_view> kind_of(TSSymbol symbol) const;
  /// The interned id of the node's kind as the analysis tree names it; none for a dropped kind.
  [[nodiscard]] std::optional<KindId> kind_id_of(TSNode node) const;
  /// A kept node the analysis tree holds as a leaf: a literal or a literal-like kind.
  [[nodiscard]] bool is_analysis_leaf(TSNode node) const;
  /// A kind dropped when none of its named children is kept.
  [[nodiscard]] bool is_comment_container(TSNode node) const;

private:
  enum Flag : std::uint8_t { kAnalysisLeaf = 1, kCommentContainer = 2 };
  [[nodiscard]] std::uint8_t flags_of(TSNode node) const;

  std::vector<std::optional<std::string_view>> by_symbol_;
  std::vector<std::optional<KindId>> ids_by_symbol_;
  std::vector<std::uint8_t> flags_by_symbol_;
  KindList dropped_;
  KindList idents_;
  KindList literals_;
  KindList literal_like_;
  KindList comment_containers_;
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
/// would drop. The tree's records keep the room they were built in (`AstTree::drop_slack`), so
/// that the caller can copy them to their size after freeing the raw tree.
[[nodiscard]] CoreResult<AstTree> build_ast(const TSTree* tree, std::uint32_t file_id,
                                            const KindTable& kinds, std::string_view language_name,
                                            TreeForm form = TreeForm::Full);

/// The normalised tree of one raw node, the node itself as its root (under its normalised kind)
/// and built as `build_ast` builds a file's nodes, depths counted from the node; none when the
/// normaliser drops the node or a node lies more than the depth limit below it.
[[nodiscard]] std::optional<AstTree> build_ast_of_node(TSNode node, std::uint32_t file_id,
                                                       const KindTable& kinds, TreeForm form);

/// The deepest node of `node`'s subtree (itself included) whose range contains [start, end],
/// preferring earlier children; none when `node` itself does not contain the range.
[[nodiscard]] std::optional<AstNode> innermost_node_covering(std::uint64_t start, std::uint64_t end,
                                                             AstNode node);

} // namespace kovrix::core::lang
