#include "core/lang/raw_tree.h"

#include "core/lang/shared.h"

#include <algorithm>

namespace kovrix::core::lang {

bool kind_in(TSNode node, std::span<const std::string_view> kinds) {
  if (ts_node_is_null(node))
    return false;
  const std::string_view kind = ts_node_type(node);
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::optional<TSNode> field_child(TSNode node, std::string_view field) {
  if (ts_node_is_null(node))
    return std::nullopt;
  const TSNode child =
      ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  if (ts_node_is_null(child))
    return std::nullopt;
  return child;
}

static std::vector<TSNode> children_of(TSNode node, bool named_only) {
  std::vector<TSNode> out;
  if (ts_node_is_null(node))
    return out;
  Cursor cursor(node);
  if (!ts_tree_cursor_goto_first_child(cursor.get()))
    return out;
  do {
    const TSNode child = ts_tree_cursor_current_node(cursor.get());
    if (!named_only || ts_node_is_named(child))
      out.push_back(child);
  } while (ts_tree_cursor_goto_next_sibling(cursor.get()));
  return out;
}

std::vector<TSNode> named_children(TSNode node) {
  return children_of(node, true);
}

std::vector<TSNode> all_children(TSNode node) {
  return children_of(node, false);
}

// Below this many children one pass over them is cheaper than bisection, whose every probe
// (`ts_node_child`) descends from the node.
constexpr std::uint32_t kBisectFromChildren = 32;

std::vector<TSNode> named_children_within(TSNode node, std::uint64_t min_end,
                                          std::uint64_t max_start) {
  if (ts_node_is_null(node))
    return {};
  // A child lies inside its parent, so when the parent lies inside the window every child does.
  if (ts_node_start_byte(node) >= min_end && ts_node_end_byte(node) <= max_start)
    return named_children(node);
  const auto in_window = [&](TSNode child) {
    return ts_node_end_byte(child) >= min_end && ts_node_start_byte(child) <= max_start;
  };
  std::vector<TSNode> out;
  const std::uint32_t count = ts_node_child_count(node);
  if (count < kBisectFromChildren) {
    for (const TSNode child : named_children(node))
      if (in_window(child))
        out.push_back(child);
    return out;
  }
  // Children, anonymous ones included, never overlap and come in source order, so their starts
  // and their ends both never decrease: those ending at min_end or later are a suffix, and of
  // those the ones starting at max_start or earlier a prefix. `ts_node_child` steps over a hidden
  // run of children (a grammar's repetition) whole, so each probe costs the depth, not the count.
  std::uint32_t lo = 0;
  std::uint32_t hi = count;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (ts_node_end_byte(ts_node_child(node, mid)) < min_end)
      lo = mid + 1;
    else
      hi = mid;
  }
  for (std::uint32_t i = lo; i < count; ++i) {
    const TSNode child = ts_node_child(node, i);
    if (ts_node_start_byte(child) > max_start)
      break;
    if (ts_node_is_named(child))
      out.push_back(child);
  }
  return out;
}

std::optional<TSNode> first_named_child_of_kind(TSNode node, std::string_view kind) {
  for (const TSNode child : named_children(node))
    if (kind_is(child, kind))
      return child;
  return std::nullopt;
}

std::optional<TSNode> innermost_node_of_kinds(TSNode root, std::uint64_t start, std::uint64_t end,
                                              std::span<const std::string_view> kinds) {
  if (kinds.empty() || ts_node_is_null(root))
    return std::nullopt;
  std::optional<TSNode> result;
  // Children are pushed in order, so the later sibling is popped first and an earlier sibling
  // that also contains the range (an empty range on their boundary) overwrites its match. Only
  // children that contain the range are walked into, so a node outside it is never visited.
  walk_named_within(root, end, start, [&](TSNode node) {
    if (ts_node_start_byte(node) > start || ts_node_end_byte(node) < end)
      return Walk::Skip;
    if (kind_in(node, kinds))
      result = node;
    return Walk::Descend;
  });
  return result;
}

} // namespace kovrix::core::lang
