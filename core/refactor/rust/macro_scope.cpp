#include "core/refactor/rust/macro_scope.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/tree_helpers.h"

namespace kovrix::core::refactor {

bool rust_has_outer_attribute(TSNode item, std::string_view name, std::string_view source) {
  for (TSNode before = ts_node_prev_named_sibling(item); !ts_node_is_null(before);
       before = ts_node_prev_named_sibling(before)) {
    if (lang::kind_is(before, "line_comment") || lang::kind_is(before, "block_comment"))
      continue;
    if (!lang::kind_is(before, "attribute_item"))
      return false;
    const auto attribute = lang::first_named_child_of_kind(before, "attribute");
    const auto path = attribute ? lang::named_children(*attribute) : std::vector<TSNode>();
    if (!path.empty() && node_text(path.front(), source) == name)
      return true;
  }
  return false;
}

RustTextualScope rust_macro_textual_scope(TSNode definition, std::string_view source) {
  RustTextualScope scope;
  scope.from = ts_node_end_byte(definition);
  for (TSNode at = definition;;) {
    const TSNode parent = ts_node_parent(at);
    if (ts_node_is_null(parent) || lang::kind_is(parent, "source_file")) {
      scope.file_wide = true;
      return scope;
    }
    // `#[macro_use] mod inner { .. }` carries the macros of `inner` on past its end.
    const TSNode module = ts_node_parent(parent);
    if (lang::kind_is(parent, "declaration_list") && lang::kind_is(module, "mod_item") &&
        rust_has_outer_attribute(module, "macro_use", source)) {
      at = module;
      continue;
    }
    scope.to = ts_node_end_byte(parent);
    return scope;
  }
}

} // namespace kovrix::core::refactor
