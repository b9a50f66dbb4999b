/*
 * Works out from the syntax tree where a helper cut from a Rust function can stand and how it is
 * called, and answers related questions about bindings, types and block tails. The placement first
 * settles whether the function sits in an impl, then whether the copy reads `self`; together these
 * choose the call prefix and receiver, or refuse. Insertion points come last, moved above the
 * attributes and comments that belong to the item. Nothing here edits the source or keeps state
 * between calls.
 */
#include "core/refactor/rust_placement.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"
#include "core/refactor/tree_helpers.h"

namespace kovrix::core::refactor {

namespace {

bool is_comment(TSNode node) {
  return lang::kind_is(node, "line_comment") || lang::kind_is(node, "block_comment");
}

bool reads_self(const MergeSite& site) {
  bool found = false;
  for (const TSNode statement : site.statements)
    lang::walk_named(statement, [&](TSNode node) {
      // A nested fn has no access to the outer `self`; a closure does.
      if (lang::kind_is(node, "function_item"))
        return lang::Walk::Skip;
      if (!lang::kind_is(node, "self"))
        return lang::Walk::Descend;
      found = true;
      return lang::Walk::Stop;
    });
  return found;
}

// The receiver the enclosing method declares, as written ("&self", "&'a mut self", "self", ...).
std::optional<std::string> self_parameter_of(TSNode function, std::string_view source) {
  const auto parameters = lang::field_child(function, "parameters");
  if (!parameters)
    return std::nullopt;
  for (const TSNode child : lang::named_children(*parameters))
    if (lang::kind_is(child, "self_parameter"))
      if (const auto text = node_text(child, source))
        return std::string(*text);
  return std::nullopt;
}

} // namespace

// The row test compares with `anchor`, which moves up at each step, not with `item`, so a stack of
// attributes is climbed whole. With attributes on rows 3 and 4 and the function on row 5, 4 + 1 >=
// 5 takes the first and 3 + 1 >= 4 the second; one on row 1 would then fail, as 1 + 1 < 3.
TSNode rust_item_anchor(TSNode item) {
  TSNode anchor = item;
  for (TSNode before = ts_node_prev_named_sibling(anchor);
       !ts_node_is_null(before) &&
       (lang::kind_is(before, "attribute_item") || is_comment(before)) &&
       ts_node_end_point(before).row + 1 >= ts_node_start_point(anchor).row;
       before = ts_node_prev_named_sibling(anchor)) {
    // A comment that ends the line of an earlier item belongs to that item.
    const TSNode earlier = ts_node_prev_sibling(before);
    if (is_comment(before) && !ts_node_is_null(earlier) &&
        ts_node_end_point(earlier).row == ts_node_start_point(before).row)
      break;
    anchor = before;
  }
  return anchor;
}

std::optional<RustHelperPlacement> rust_helper_placement(const MergeSite& site,
                                                         std::string_view source) {
  if (!site.enclosing_function)
    return std::nullopt;
  const TSNode function = *site.enclosing_function;
  RustHelperPlacement placement;
  TSNode module_item = function;
  // For a function at file level `list` is the file's root and `owner` is null. In a `mod` block
  // `list` is a declaration list as well, but its owner is neither a trait nor an impl, so the
  // helper becomes a free function.
  const TSNode list = ts_node_parent(function);
  const TSNode owner = ts_node_is_null(list) ? list : ts_node_parent(list);
  if (lang::kind_is(list, "declaration_list") && lang::kind_is(owner, "trait_item"))
    return std::nullopt;
  const bool in_impl = lang::kind_is(list, "declaration_list") && lang::kind_is(owner, "impl_item");
  if (in_impl) {
    // A type alias for the module cannot go among the impl's members, so module-level positions
    // are measured from the impl itself.
    module_item = owner;
    if (reads_self(site)) {
      const auto receiver = self_parameter_of(function, source);
      // `&self` and `&'a mut self` pass; `self` and `mut self` do not, nor does a function without
      // a receiver.
      if (!receiver || !receiver->starts_with('&'))
        return std::nullopt;
      placement.self_parameter = *receiver;
      placement.call_prefix = "self.";
    } else {
      placement.call_prefix = "Self::";
    }
  } else if (reads_self(site)) {
    return std::nullopt;
  }
  const TSNode anchor = rust_item_anchor(function);
  placement.insert_at = line_start_at(source, ts_node_start_byte(anchor));
  placement.indent = line_indent_at(source, ts_node_start_byte(anchor));
  // For a free function `module_item` is the function, so both insertion points coincide; in an
  // impl the helper goes above the method and the module item above the whole impl.
  const TSNode module_anchor = rust_item_anchor(module_item);
  placement.module_insert_at = line_start_at(source, ts_node_start_byte(module_anchor));
  placement.module_indent = line_indent_at(source, ts_node_start_byte(module_anchor));
  placement.module_items = ts_node_parent(module_item);
  return placement;
}

bool declares_type_alias(TSNode module_items, std::string_view name, std::string_view source) {
  if (ts_node_is_null(module_items))
    return false;
  for (const TSNode item : lang::named_children(module_items))
    if (lang::kind_is(item, "type_item"))
      if (const auto declared = node_field_text(item, "name", source); declared == name)
        return true;
  return false;
}

bool rust_run_is_tail(const MergeSite& site) {
  if (site.statements.empty())
    return false;
  // Named siblings leave out the closing `}`, and comments hand on no value, so any other node
  // found here is a later statement.
  for (TSNode next = ts_node_next_named_sibling(site.statements.back()); !ts_node_is_null(next);
       next = ts_node_next_named_sibling(next))
    if (!is_comment(next))
      return false;
  return true;
}

bool rust_declared_mutable(TSNode function, std::string_view name, std::string_view source) {
  bool mutable_binding = false;
  lang::walk_named(function, [&](TSNode node) {
    if (!lang::kind_is(node, "let_declaration") && !lang::kind_is(node, "parameter"))
      return lang::Walk::Descend;
    const auto pattern = lang::field_child(node, "pattern");
    if (!pattern || node_text(*pattern, source) != name)
      return lang::Walk::Descend;
    // `let mut x` keeps `mut` beside the pattern, so the pattern's text is still `x`. Only direct
    // children are read: the `mut` in a type such as `&mut T` lies deeper and does not count.
    for (const TSNode child : lang::all_children(node))
      if (lang::kind_is(child, "mutable_specifier"))
        mutable_binding = true;
    // One mutable binding of the name is enough, even if another of the same name is not; the walk
    // goes on into initializers, whose blocks may hold further bindings.
    return mutable_binding ? lang::Walk::Stop : lang::Walk::Descend;
  });
  return mutable_binding;
}

bool rust_type_is_portable(std::string_view type, TSNode function, std::string_view source) {
  // A lifetime other than 'static is declared by the function (or its impl) and means nothing
  // in the helper's signature.
  for (std::size_t at = type.find('\''); at != std::string_view::npos; at = type.find('\'', at + 1))
    if (type.substr(at, 7) != "'static")
      return false;
  const auto generics = lang::field_child(function, "type_parameters");
  if (!generics)
    return true;
  const auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  bool mentions = false;
  lang::walk_named(*generics, [&](TSNode node) {
    if (!lang::kind_is(node, "type_identifier"))
      return lang::Walk::Descend;
    const auto name = node_text(node, source);
    for (std::size_t at = name ? type.find(*name) : std::string_view::npos;
         at != std::string_view::npos; at = type.find(*name, at + 1)) {
      // Both neighbours must be no part of a name: in `Vec<T>` the `T` at 4 stands between `<` and
      // `>` and counts, while in `Token` the `o` after it rules it out.
      const std::size_t end = at + name->size();
      if ((at == 0 || !is_name_char(type[at - 1])) &&
          (end == type.size() || !is_name_char(type[end]))) {
        mentions = true;
        return lang::Walk::Stop;
      }
    }
    return lang::Walk::Skip;
  });
  return !mentions;
}

} // namespace kovrix::core::refactor
