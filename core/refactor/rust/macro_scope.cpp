#include "core/refactor/rust/macro_scope.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// The attribute items written before `item`, nearest first, comments between them skipped.
std::vector<TSNode> outer_attributes(TSNode item) {
  std::vector<TSNode> attributes;
  for (TSNode before = ts_node_prev_named_sibling(item); !ts_node_is_null(before);
       before = ts_node_prev_named_sibling(before)) {
    if (lang::kind_is(before, "line_comment") || lang::kind_is(before, "block_comment"))
      continue;
    if (!lang::kind_is(before, "attribute_item"))
      break;
    if (const auto attribute = lang::first_named_child_of_kind(before, "attribute"))
      attributes.push_back(*attribute);
  }
  return attributes;
}

// The text with white space outside string literals removed, so that two predicates written
// with different spacing compare equal and two that differ inside a string never do.
std::string without_spacing(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string && c == '\\' && i + 1 < text.size()) {
      out += c;
      out += text[++i];
      continue;
    }
    if (c == '"')
      in_string = !in_string;
    if (in_string || (c != ' ' && c != '\t' && c != '\n' && c != '\r'))
      out += c;
  }
  return out;
}

// The top-level comma-separated parts of `(a, b(c, d), e)`'s inside, white space removed.
std::vector<std::string> argument_parts(std::string_view tree) {
  std::vector<std::string> parts;
  const std::string text = without_spacing(tree);
  if (text.size() < 2 || text.front() != '(' || text.back() != ')')
    return parts;
  int depth = 0;
  bool in_string = false;
  std::string part;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    const char c = text[i];
    if (in_string && c == '\\' && i + 2 < text.size()) {
      part += c;
      part += text[++i];
      continue;
    }
    if (c == '"')
      in_string = !in_string;
    if (!in_string && (c == '(' || c == '[' || c == '{'))
      ++depth;
    if (!in_string && (c == ')' || c == ']' || c == '}'))
      --depth;
    if (!in_string && depth == 0 && c == ',') {
      parts.push_back(std::move(part));
      part.clear();
      continue;
    }
    part += c;
  }
  if (!part.empty())
    parts.push_back(std::move(part));
  return parts;
}

// The name and the argument text of an `attribute` node: `cfg` and `(unix)` for `#[cfg(unix)]`.
std::pair<std::string, std::string> attribute_parts(TSNode attribute, std::string_view source) {
  const auto children = lang::named_children(attribute);
  if (children.empty())
    return {};
  const auto name = node_text(children.front(), source);
  const auto arguments = lang::field_child(attribute, "arguments");
  const auto written = arguments ? node_text(*arguments, source) : std::nullopt;
  return {std::string(name.value_or("")), std::string(written.value_or(""))};
}

} // namespace

bool rust_module_uses_macros(TSNode module, std::string_view source) {
  const auto attributes = outer_attributes(module);
  std::vector<std::string> conditions;
  for (const TSNode attribute : attributes) {
    const auto [name, arguments] = attribute_parts(attribute, source);
    if (name == "macro_use")
      return true;
    if (name == "cfg")
      conditions.push_back(without_spacing(arguments));
  }
  // `#[cfg_attr(P, macro_use)]` on a module that is itself `#[cfg(P)]`: whenever the module is
  // compiled, P holds, so its macros are carried on as with a plain `#[macro_use]`.
  for (const TSNode attribute : attributes) {
    const auto [name, arguments] = attribute_parts(attribute, source);
    const auto parts = argument_parts(arguments);
    if (name != "cfg_attr" || parts.size() < 2 ||
        std::find(parts.begin() + 1, parts.end(), "macro_use") == parts.end())
      continue;
    if (std::find(conditions.begin(), conditions.end(), "(" + parts.front() + ")") !=
        conditions.end())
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
        rust_module_uses_macros(module, source)) {
      at = module;
      continue;
    }
    scope.to = ts_node_end_byte(parent);
    return scope;
  }
}

} // namespace kovrix::core::refactor
