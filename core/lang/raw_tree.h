// Small queries and walks over raw tree-sitter nodes (the grammar's own kinds, before
// normalisation), shared by the hide tests and the refactoring engine. Nodes borrow the
// caller's tree; nothing here parses or keeps a node.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovrix::core::lang {

[[nodiscard]] inline bool kind_is(TSNode node, std::string_view kind) {
  return !ts_node_is_null(node) && std::string_view(ts_node_type(node)) == kind;
}

/// False for a null node.
[[nodiscard]] bool kind_in(TSNode node, std::span<const std::string_view> kinds);

/// The first child in a field (possibly anonymous), or none.
/// The root of the tree `node` belongs to.
[[nodiscard]] inline TSNode tree_root(TSNode node) {
  while (!ts_node_is_null(ts_node_parent(node)))
    node = ts_node_parent(node);
  return node;
}

[[nodiscard]] std::optional<TSNode> field_child(TSNode node, std::string_view field);

/// Named children in source order (read with a cursor, so a long list costs linear time).
[[nodiscard]] std::vector<TSNode> named_children(TSNode node);

/// All children, named and anonymous, in source order.
[[nodiscard]] std::vector<TSNode> all_children(TSNode node);

/// The first named child of a kind, or none.
[[nodiscard]] std::optional<TSNode> first_named_child_of_kind(TSNode node, std::string_view kind);

/// The named children of `node` that end at `min_end` or later and start at `max_start` or
/// earlier, in source order: `named_children` filtered by that rule. Children are in source order
/// and never overlap, so those children are one run; on a node with many children (the body of
/// the wrapper around a bundled script) the run is found by bisection instead of a pass over all.
[[nodiscard]] std::vector<TSNode> named_children_within(TSNode node, std::uint64_t min_end,
                                                        std::uint64_t max_start);

/// What a pre-order walk does after visiting a node.
enum class Walk : std::uint8_t { Descend, Skip, Stop };

/// Pre-order over `root` and the descendants that `children_of(node)` (a vector of nodes in
/// source order) gives, with an explicit stack; `visit` decides per node whether its children
/// are walked, skipped, or the whole walk ends.
template <typename ChildrenOf, typename Visit>
void walk_tree(TSNode root, ChildrenOf&& children_of, Visit&& visit) {
  std::vector<TSNode> stack{root};
  while (!stack.empty()) {
    const TSNode node = stack.back();
    stack.pop_back();
    switch (visit(node)) {
    case Walk::Stop:
      return;
    case Walk::Skip:
      break;
    case Walk::Descend: {
      const auto children = children_of(node);
      stack.insert(stack.end(), children.rbegin(), children.rend());
      break;
    }
    }
  }
}

/// Pre-order over `root` and its named descendants; `visit` decides per node whether its named
/// children are walked, skipped, or the whole walk ends.
template <typename Visit>
void walk_named(TSNode root, Visit&& visit) {
  walk_tree(
      root, [](TSNode node) { return named_children(node); }, visit);
}

/// `walk_named` that never visits a node outside the window: below the root, only the named
/// children that `named_children_within(node, min_end, max_start)` gives are visited. A walk whose
/// `visit` skips, without doing anything else, every node that ends before `min_end` or starts
/// after `max_start` sees the same nodes in the same order as with `walk_named`, in time that
/// does not grow with the siblings of the nodes around the window.
template <typename Visit>
void walk_named_within(TSNode root, std::uint64_t min_end, std::uint64_t max_start, Visit&& visit) {
  walk_tree(
      root, [&](TSNode node) { return named_children_within(node, min_end, max_start); }, visit);
}

/// The deepest named node under `root` (root included) whose range contains [start, end] and
/// whose kind is one of `kinds`. For an empty range on the boundary of two siblings the earlier
/// sibling wins. Walks with an explicit stack.
[[nodiscard]] std::optional<TSNode>
innermost_node_of_kinds(TSNode root, std::uint64_t start, std::uint64_t end,
                        std::span<const std::string_view> kinds);

/// `innermost_node_of_kinds` with the one kind `kind`.
[[nodiscard]] inline std::optional<TSNode>
innermost_node_of_kind(TSNode root, std::uint64_t start, std::uint64_t end, std::string_view kind) {
  return innermost_node_of_kinds(root, start, end, std::span<const std::string_view>(&kind, 1));
}

} // namespace kovrix::core::lang
