// The search behind every language's declared-type lookup: a depth-first walk over a function's
// raw tree that a per-language rule ends. The rules themselves live with each language; nothing
// here infers or checks a type.
#pragma once

#include "core/lang/raw_tree.h"

#include <tree_sitter/api.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace kovrix::core::lang {

/// What a language rule says about one node of the search: go on with its named children, or
/// end the search with `type` (none when the declaration found writes no type).
struct DeclaredTypeStep {
  bool ends = false;
  std::optional<std::string> type;

  [[nodiscard]] static DeclaredTypeStep go_on() { return {}; }
  [[nodiscard]] static DeclaredTypeStep answer(std::optional<std::string> type) {
    return {true, std::move(type)};
  }
};

/// Examines `function` and then its named descendants, depth first with the last child first,
/// until `examine` (TSNode -> DeclaredTypeStep) ends the search; none when it never does. The
/// last-child-first order decides which of two declarations of one name is met first.
template <typename Examine>
[[nodiscard]] std::optional<std::string> search_declared_type(TSNode function, Examine&& examine) {
  std::optional<std::string> found;
  walk_tree(
      function,
      [](TSNode node) {
        auto children = named_children(node);
        std::reverse(children.begin(), children.end());
        return children;
      },
      [&](TSNode node) {
        DeclaredTypeStep step = examine(node);
        if (!step.ends)
          return Walk::Descend;
        found = std::move(step.type);
        return Walk::Stop;
      });
  return found;
}

/// The node's source slice; none for a null node, a range past the source or bytes that are
/// not valid UTF-8.
[[nodiscard]] std::optional<std::string> raw_node_text(TSNode node, std::string_view source);

/// Whether the node's text is exactly `name`; false when it has no text.
[[nodiscard]] bool raw_text_is(TSNode node, std::string_view name, std::string_view source);

} // namespace kovrix::core::lang
