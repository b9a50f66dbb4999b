#include "core/refactor/rust/facts.h"

#include "core/base/text.h"
#include "core/lang/profiles.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/rust/bindings.h"
#include "core/refactor/rust/item_types.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

namespace kovrix::core::refactor {

namespace {

using lang::kind_is;
using SV = std::string_view;

bool rf_has_modifier(TSNode function, std::string_view modifier) {
  const auto modifiers = lang::first_named_child_of_kind(function, "function_modifiers");
  if (!modifiers)
    return false;
  const auto children = lang::all_children(*modifiers);
  return std::any_of(children.begin(), children.end(),
                     [&](TSNode c) { return kind_is(c, modifier); });
}

bool rf_runs_unsafe(const MergeSite& site) {
  if (!site.enclosing_function || site.statements.empty())
    return false;
  for (TSNode above = ts_node_parent(site.statements.front());
       !ts_node_is_null(above) && !ts_node_eq(above, *site.enclosing_function);
       above = ts_node_parent(above))
    if (kind_is(above, "unsafe_block"))
      return true;
  return rf_has_modifier(*site.enclosing_function, "unsafe");
}

constexpr std::array<SV, 14> kRfNumbers = {"i8",  "i16", "i32", "i64",  "i128",  "isize", "u8",
                                           "u16", "u32", "u64", "u128", "usize", "f32",   "f64"};

bool rf_is_number(std::string_view type) {
  return std::find(kRfNumbers.begin(), kRfNumbers.end(), type) != kRfNumbers.end();
}

// The type a literal's suffix fixes (`7u8`, `1.5f32`); none for an unsuffixed number, whose type
// inference picks.
std::optional<std::string> rf_literal_suffix(std::string_view text) {
  const bool hex = text.starts_with("0x") || text.starts_with("0X");
  for (const SV type : kRfNumbers) {
    if (!text.ends_with(type) || text.size() == type.size())
      continue;
    if (hex && type[0] == 'f')
      continue;
    return std::string(type);
  }
  return std::nullopt;
}

std::optional<std::string> rf_known_type(TSNode function, std::string_view name, std::uint32_t at,
                                         std::string_view source, int depth,
                                         const RustWiderTypes* wider);

// The struct `type_name` of the file, declared once, without generics, in the same module as
// `from`: the type of its field `field`.
std::optional<std::string> rf_struct_field_type(TSNode from, std::string_view type_name,
                                                std::string_view field, std::string_view source) {
  const auto module_of = [](TSNode node) {
    TSNode above = ts_node_parent(node);
    while (!ts_node_is_null(above) && !kind_is(above, "mod_item") && !kind_is(above, "source_file"))
      above = ts_node_parent(above);
    return above;
  };
  const TSNode root = lang::tree_root(from);
  std::vector<TSNode> found;
  lang::walk_named(root, [&](TSNode node) {
    if (!kind_is(node, "struct_item"))
      return lang::Walk::Descend;
    if (const auto name = lang::field_child(node, "name");
        name && node_string(*name, source) == type_name)
      found.push_back(node);
    return lang::Walk::Skip;
  });
  if (found.size() != 1 || !ts_node_eq(module_of(found.front()), module_of(from)) ||
      lang::field_child(found.front(), "type_parameters"))
    return std::nullopt;
  const auto body = lang::field_child(found.front(), "body");
  if (!body || !kind_is(*body, "field_declaration_list"))
    return std::nullopt;
  for (const TSNode declaration : lang::named_children(*body)) {
    if (!kind_is(declaration, "field_declaration"))
      continue;
    const auto name = lang::field_child(declaration, "name");
    const auto type = lang::field_child(declaration, "type");
    if (name && type && node_string(*name, source) == field)
      return node_text(*type, source).transform([](SV t) { return std::string(t); });
  }
  return std::nullopt;
}

// The struct a value of `type` is, through one reference: `Grid`, `&Grid`, `&mut Grid`,
// `Grid<'_>`.
std::string rf_struct_name(std::string_view type) {
  if (type.starts_with("&mut "))
    type.remove_prefix(5);
  else if (type.starts_with('&'))
    type.remove_prefix(1);
  type = rust_type_name(type);
  const bool plain = !type.empty() && std::all_of(type.begin(), type.end(),
                                                  [](char c) { return text::is_word_char(c); });
  return plain ? std::string(type) : std::string();
}

std::optional<std::string> rf_field_type(TSNode expression, TSNode function,
                                         std::string_view source, int depth,
                                         const RustWiderTypes* wider) {
  const auto value = lang::field_child(expression, "value");
  const auto field = lang::field_child(expression, "field");
  if (!value || !field || !kind_is(*field, "field_identifier"))
    return std::nullopt;
  std::string owner;
  if (kind_is(*value, "self")) {
    owner = rust_impl_self_type(function, source);
  } else if (kind_is(*value, "identifier")) {
    const auto type = rf_known_type(function, node_string(*value, source),
                                    ts_node_start_byte(*value), source, depth + 1, wider);
    if (!type)
      return std::nullopt;
    owner = rf_struct_name(*type);
  }
  if (owner.empty())
    return std::nullopt;
  return rf_struct_field_type(function, owner, node_string(*field, source), source);
}

// The type of a value the file's own items build: `Point { .. }` of a struct of the file,
// `Msg::Quit`, `Msg::Add(..)` or `Msg::Move { .. }` of an enum of the file, and the return
// type of `Type::f(..)` or `Self::f(..)` of an inherent function. `expression` is the struct
// expression or the scoped path a call or a unit variant names.
std::optional<std::string> rf_item_value_type(TSNode expression, TSNode function,
                                              std::string_view source) {
  TSNode path = expression;
  if (kind_is(expression, "struct_expression")) {
    const auto name = lang::field_child(expression, "name");
    if (!name)
      return std::nullopt;
    if (kind_is(*name, "type_identifier")) {
      const std::string type = node_string(*name, source);
      const auto item = rust_file_type(expression, type, source);
      return item && kind_is(*item, "struct_item")
                 ? std::optional<std::string>(rust_written_type(*item, type, source))
                 : std::nullopt;
    }
    path = *name;
  }
  const auto owner_node = lang::field_child(path, "path");
  const auto member_node = lang::field_child(path, "name");
  if (!owner_node || !member_node ||
      !(kind_is(*owner_node, "identifier") || kind_is(*owner_node, "self") ||
        kind_is(*owner_node, "type_identifier")))
    return std::nullopt;
  std::string owner = node_string(*owner_node, source);
  if (owner == "Self")
    owner = rust_impl_self_type(function, source);
  const std::string member = node_string(*member_node, source);
  if (owner.empty())
    return std::nullopt;
  if (auto variant = rust_variant_type(expression, owner, member, source))
    return variant;
  // A struct variant or a unit variant builds no call.
  if (!kind_is(ts_node_parent(path), "call_expression") || kind_is(expression, "struct_expression"))
    return std::nullopt;
  return rust_call_returns(expression, owner, member, false, source);
}

std::optional<std::string> rf_expression_type(TSNode expression, TSNode function,
                                              std::string_view source, int depth,
                                              const RustWiderTypes* wider);

// The type of `!x` or `-x`: the operand's, where the operator keeps it.
std::optional<std::string> rf_unary_type(TSNode expression, TSNode function,
                                         std::string_view source, int depth,
                                         const RustWiderTypes* wider) {
  const auto children = lang::all_children(expression);
  const auto operand = lang::named_children(expression);
  if (children.empty() || operand.size() != 1)
    return std::nullopt;
  const auto inner = rf_expression_type(operand.front(), function, source, depth + 1, wider);
  const std::string_view op = ts_node_type(children.front());
  if (op == "!" && inner && (*inner == "bool" || rf_is_number(*inner)))
    return inner;
  if (op == "-" && inner && rf_is_number(*inner) && !inner->starts_with('u'))
    return inner;
  return std::nullopt;
}

// The type of a comparison, a logical or an arithmetic operation on numbers or `bool`s.
std::optional<std::string> rf_binary_type(TSNode expression, TSNode function,
                                          std::string_view source, int depth,
                                          const RustWiderTypes* wider) {
  const auto op_node = lang::field_child(expression, "operator");
  const auto left = lang::field_child(expression, "left");
  const auto right = lang::field_child(expression, "right");
  if (!op_node || !left || !right)
    return std::nullopt;
  static constexpr SV kBoolean[] = {"==", "!=", "<", ">", "<=", ">=", "&&", "||"};
  const std::string_view op = ts_node_type(*op_node);
  if (std::find(std::begin(kBoolean), std::end(kBoolean), op) != std::end(kBoolean))
    return "bool";
  const auto lhs = rf_expression_type(*left, function, source, depth + 1, wider);
  if (!lhs || !(rf_is_number(*lhs) || (*lhs == "bool" && (op == "&" || op == "|" || op == "^"))))
    return std::nullopt;
  if (op == "<<" || op == ">>")
    return lhs;
  // The other operand must be of the same type, or a number without a suffix that takes it.
  const bool untyped_number =
      (kind_is(*right, "integer_literal") || kind_is(*right, "float_literal")) &&
      !rf_literal_suffix(node_string(*right, source)) &&
      (kind_is(*right, "float_literal") == (lhs->starts_with('f')));
  if (untyped_number || rf_expression_type(*right, function, source, depth + 1, wider) == lhs)
    return lhs;
  return std::nullopt;
}

// The type a call returns: a known constructor or method, or what the called function or the
// receiver's method is declared to return.
// The type of `it.collect::<T>()`, `it.sum::<T>()` or `it.product::<T>()`: the type named, where
// it leaves nothing to inference.
std::optional<std::string> rf_turbofish_type(TSNode callee, std::string_view source) {
  const auto method = lang::field_child(callee, "function");
  const auto arguments = lang::field_child(callee, "type_arguments");
  if (!method || !arguments || !kind_is(*method, "field_expression"))
    return std::nullopt;
  const std::string name(node_field_text(*method, "field", source).value_or(""));
  const auto types = lang::named_children(*arguments);
  if ((name != "collect" && name != "sum" && name != "product") || types.size() != 1)
    return std::nullopt;
  const std::string type = node_string(types.front(), source);
  // `Vec<_>` leaves its element to inference.
  if (type.empty() || text::holds_word(type, "_"))
    return std::nullopt;
  return type;
}

// What a standard method returns on a receiver of a known type, where the receiver's type alone
// says: the arithmetic of numbers keeps their type, strings and slices give their views and
// owned copies.
std::optional<std::string> rf_std_method_type(std::string_view receiver, std::string_view method,
                                              std::size_t arguments) {
  // Inherent methods only: a trait of the crate could give a number a method of another name.
  static constexpr SV kIntegerSame[] = {
      "pow",          "wrapping_add",   "wrapping_sub",   "wrapping_mul",
      "wrapping_neg", "saturating_add", "saturating_sub", "saturating_mul",
      "rem_euclid",   "div_euclid",     "rotate_left",    "rotate_right",
      "swap_bytes",   "to_be",          "to_le",          "min",
      "max",          "clamp"};
  static constexpr SV kSignedSame[] = {"abs", "signum"};
  static constexpr SV kFloatSame[] = {
      "abs",   "signum", "sqrt", "floor",   "ceil",  "round",      "trunc",
      "fract", "exp",    "ln",   "log2",    "log10", "sin",        "cos",
      "tan",   "powi",   "powf", "mul_add", "recip", "to_degrees", "to_radians",
      "hypot", "atan2",  "min",  "max",     "clamp", "rem_euclid", "div_euclid"};
  static constexpr SV kBitCounts[] = {"count_ones", "count_zeros", "leading_zeros",
                                      "trailing_zeros"};
  const auto listed = [&](std::span<const SV> names) {
    return std::find(names.begin(), names.end(), method) != names.end();
  };
  if (rf_is_number(receiver)) {
    const bool is_float = receiver.starts_with('f');
    const bool is_signed = receiver.starts_with('i');
    if (is_float ? listed(kFloatSame) : listed(kIntegerSame) || (is_signed && listed(kSignedSame)))
      return std::string(receiver);
    if (!is_float && listed(kBitCounts) && arguments == 0)
      return std::string("u32");
    return std::nullopt;
  }
  const bool text = receiver == "String" || receiver == "&str" || receiver == "&String" ||
                    receiver == "&mut String";
  if (text && arguments == 0) {
    if (method == "as_str" || method == "trim" || method == "trim_start" || method == "trim_end")
      return std::string("&str");
    if (method == "as_bytes")
      return std::string("&[u8]");
    if (method == "to_owned" || method == "to_lowercase" || method == "to_uppercase")
      return std::string("String");
  }
  return std::nullopt;
}

std::optional<std::string> rf_call_type(TSNode expression, TSNode function, std::string_view source,
                                        int depth, const RustWiderTypes* wider) {
  const auto callee = lang::field_child(expression, "function");
  const auto arguments = lang::field_child(expression, "arguments");
  if (!callee)
    return std::nullopt;
  const std::string called = node_string(*callee, source);
  if (called == "String::new" || called == "String::from" || called == "String::with_capacity")
    return "String";
  if (kind_is(*callee, "identifier"))
    return rust_call_returns(expression, {}, called, false, source);
  if (kind_is(*callee, "scoped_identifier"))
    return rf_item_value_type(*callee, function, source);
  if (kind_is(*callee, "generic_function"))
    return rf_turbofish_type(*callee, source);
  if (!kind_is(*callee, "field_expression"))
    return std::nullopt;
  const auto method = lang::field_child(*callee, "field");
  const std::string name = method ? node_string(*method, source) : std::string();
  const bool no_arguments = arguments && lang::named_children(*arguments).empty();
  if (name == "to_string" && no_arguments)
    return "String";
  if ((name == "len" || name == "count") && no_arguments)
    return "usize";
  static constexpr SV kPredicates[] = {"is_empty",     "is_some",     "is_none",
                                       "is_ok",        "is_err",      "contains",
                                       "contains_key", "starts_with", "ends_with"};
  if (std::find(std::begin(kPredicates), std::end(kPredicates), name) != std::end(kPredicates))
    return "bool";
  // Past these, the receiver's type says what the method returns.
  const auto receiver = lang::field_child(*callee, "value");
  const auto receiver_type =
      receiver ? rf_expression_type(*receiver, function, source, depth + 1, wider) : std::nullopt;
  if (!receiver_type)
    return std::nullopt;
  const std::size_t argument_count = arguments ? lang::named_children(*arguments).size() : 0;
  if ((name == "unwrap" && no_arguments) || (name == "expect" && argument_count == 1) ||
      (name == "unwrap_or_default" && no_arguments) ||
      ((name == "unwrap_or" || name == "unwrap_or_else") && argument_count == 1))
    return rust_unwrapped_type(*receiver_type);
  if (auto std_type = rf_std_method_type(*receiver_type, name, argument_count))
    return std_type;
  if (name == "clone" && no_arguments && !receiver_type->starts_with('&') &&
      !receiver_type->starts_with('*'))
    return receiver_type;
  const std::string owner = rf_struct_name(*receiver_type);
  if (owner.empty())
    return std::nullopt;
  return rust_call_returns(expression, owner, name, true, source);
}

// The type of an expression where the file alone makes it plain to read.
std::optional<std::string> rf_file_expression_type(TSNode expression, TSNode function,
                                                   std::string_view source, int depth,
                                                   const RustWiderTypes* wider) {
  if (depth > 4)
    return std::nullopt;
  const std::string_view kind = ts_node_type(expression);
  const std::string text = node_string(expression, source);
  if (kind == "parenthesized_expression") {
    const auto inner = lang::named_children(expression);
    return inner.size() == 1 ? rf_expression_type(inner.front(), function, source, depth, wider)
                             : std::nullopt;
  }
  if (kind == "boolean_literal")
    return "bool";
  if (kind == "char_literal")
    return text.starts_with('\'') ? std::optional<std::string>("char") : std::nullopt;
  if (kind == "string_literal" || kind == "raw_string_literal")
    return text.starts_with('"') || text.starts_with('r') ? std::optional<std::string>("&str")
                                                          : std::nullopt;
  if (kind == "integer_literal" || kind == "float_literal")
    return rf_literal_suffix(text);
  if (kind == "type_cast_expression") {
    const auto type = lang::field_child(expression, "type");
    return type ? node_text(*type, source).transform([](SV t) { return std::string(t); })
                : std::nullopt;
  }
  if (kind == "identifier")
    return rf_known_type(function, text, ts_node_start_byte(expression), source, depth + 1, wider);
  if (kind == "self") {
    std::string owner = rust_impl_self_type(function, source);
    return owner.empty() ? std::nullopt : std::optional<std::string>(std::move(owner));
  }
  if (kind == "struct_expression" || kind == "scoped_identifier")
    return rf_item_value_type(expression, function, source);
  if (kind == "field_expression")
    return rf_field_type(expression, function, source, depth, wider);
  if (kind == "unary_expression")
    return rf_unary_type(expression, function, source, depth, wider);
  if (kind == "binary_expression")
    return rf_binary_type(expression, function, source, depth, wider);
  if (kind == "macro_invocation") {
    const auto macro = lang::field_child(expression, "macro");
    return macro && node_string(*macro, source) == "format" ? std::optional<std::string>("String")
                                                            : std::nullopt;
  }
  if (kind == "call_expression")
    return rf_call_type(expression, function, source, depth, wider);
  // `x?` gives what the `Option` or `Result` holds.
  if (kind == "try_expression") {
    const auto inner = lang::named_children(expression);
    const auto wrapped = inner.size() == 1
                             ? rf_expression_type(inner.front(), function, source, depth + 1, wider)
                             : std::nullopt;
    return wrapped ? rust_unwrapped_type(*wrapped) : std::nullopt;
  }
  return std::nullopt;
}

// The type of an expression where it is plain to read; none where only inference could tell.
// Where the file does not say, a struct built, a function called or a field read may have its
// type from the workspace's declarations.
std::optional<std::string> rf_expression_type(TSNode expression, TSNode function,
                                              std::string_view source, int depth,
                                              const RustWiderTypes* wider) {
  auto type = rf_file_expression_type(expression, function, source, depth, wider);
  if (type || wider == nullptr || !*wider || depth > 4)
    return type;
  const std::string_view kind = ts_node_type(expression);
  if (kind == "field_expression" || kind == "call_expression" || kind == "struct_expression" ||
      kind == "try_expression")
    return (*wider)(function, expression);
  return std::nullopt;
}

// The type of the field `field` (or, without a name, the element `index`) of the struct or
// variant `path` names at `from`, where the value matched is of type `matched`: the path must
// name the struct `matched` is, or a variant of the enum it is, declared in the file.
std::optional<std::string> rf_part_type(TSNode from, std::string_view matched,
                                        const RustPatternStep& step, TSNode function,
                                        std::string_view source) {
  const std::string owner = rf_struct_name(matched);
  if (owner.empty() || owner != matched)
    return std::nullopt;
  std::string_view path = step.path;
  std::string variant;
  if (const std::size_t colons = path.rfind("::"); colons != std::string_view::npos) {
    variant = std::string(path.substr(colons + 2));
    path = path.substr(0, colons);
  }
  if (path == "Self")
    path = rust_impl_self_type(function, source);
  if (path != owner)
    return std::nullopt;
  const auto item = rust_file_type(from, owner, source);
  if (!item || lang::field_child(*item, "type_parameters"))
    return std::nullopt;
  std::optional<TSNode> fields;
  if (variant.empty()) {
    if (kind_is(*item, "struct_item"))
      fields = lang::field_child(*item, "body");
  } else if (kind_is(*item, "enum_item")) {
    if (const auto body = lang::field_child(*item, "body"))
      for (const TSNode candidate : lang::named_children(*body))
        if (kind_is(candidate, "enum_variant") &&
            node_field_text(candidate, "name", source) == variant)
          fields = lang::field_child(candidate, "body");
  }
  if (!fields)
    return std::nullopt;
  std::size_t index = 0;
  for (const TSNode declaration : lang::named_children(*fields)) {
    if (kind_is(*fields, "field_declaration_list")) {
      if (!kind_is(declaration, "field_declaration") ||
          node_field_text(declaration, "name", source) != step.field)
        continue;
      const auto type = lang::field_child(declaration, "type");
      return type ? node_text(*type, source).transform([](SV t) { return std::string(t); })
                  : std::nullopt;
    }
    // A tuple struct's or variant's element types, in order (attributes and visibility aside).
    if (kind_is(declaration, "attribute_item") || kind_is(declaration, "visibility_modifier"))
      continue;
    if (index++ == step.index)
      return node_text(declaration, source).transform([](SV t) { return std::string(t); });
  }
  return std::nullopt;
}

// The element type of a `Vec<E>`, `VecDeque<E>`, `[E; N]` or `[E]` written `type` (no reference
// around it); none for another type.
std::optional<std::string> rf_element_type(std::string_view type) {
  std::string_view inner;
  if ((type.starts_with("Vec<") || type.starts_with("VecDeque<")) && type.ends_with('>'))
    inner = type.substr(type.find('<') + 1, type.size() - type.find('<') - 2);
  else if (type.starts_with('[') && type.ends_with(']'))
    inner = type.substr(1, type.size() - 2);
  else
    return std::nullopt;
  const auto elements = rust_outer_list_elements(inner);
  if (!elements || elements->empty())
    return std::nullopt;
  // `[E; N]`: the element ends at the outer `;`.
  std::string_view element = elements->front();
  if (type.starts_with('[')) {
    int depth = 0;
    for (std::size_t i = 0; i < element.size(); ++i) {
      const char c = element[i];
      depth += (c == '<' || c == '(' || c == '[') ? 1 : (c == '>' || c == ')' || c == ']') ? -1 : 0;
      if (c == ';' && depth == 0) {
        element = element.substr(0, i);
        break;
      }
    }
    while (!element.empty() && element.back() == ' ')
      element.remove_suffix(1);
  } else if (elements->size() != 1) {
    return std::nullopt;
  }
  if (element.empty() || text::holds_word(element, "_"))
    return std::nullopt;
  return std::string(element);
}

// The type of the items a `for` loop takes from `iterable`, where it walks a collection of a
// known type: `v` (its elements, or references to them through a reference), `&v`, `&mut v`,
// `v.iter()`, `v.iter_mut()`, and `.enumerate()` of any of those, which pairs each with its
// index.
std::optional<std::string> rf_for_item_type(TSNode iterable, TSNode function,
                                            std::string_view source, int depth,
                                            const RustWiderTypes* wider) {
  const auto method_of = [&](TSNode call) -> std::pair<std::string, std::optional<TSNode>> {
    if (!kind_is(call, "call_expression"))
      return {};
    const auto callee = lang::field_child(call, "function");
    const auto arguments = lang::field_child(call, "arguments");
    if (!callee || !kind_is(*callee, "field_expression") || !arguments ||
        !lang::named_children(*arguments).empty())
      return {};
    return {std::string(node_field_text(*callee, "field", source).value_or("")),
            lang::field_child(*callee, "value")};
  };
  if (const auto [method, receiver] = method_of(iterable); method == "enumerate" && receiver) {
    const auto item = rf_for_item_type(*receiver, function, source, depth + 1, wider);
    return item ? std::optional<std::string>("(usize, " + *item + ")") : std::nullopt;
  }
  std::string prefix; // how the items refer to the elements: "", "&" or "&mut "
  TSNode collection = iterable;
  if (const auto [method, receiver] = method_of(iterable);
      (method == "iter" || method == "iter_mut") && receiver) {
    prefix = method == "iter" ? "&" : "&mut ";
    collection = *receiver;
  } else if (kind_is(iterable, "reference_expression")) {
    const auto value = lang::field_child(iterable, "value");
    if (!value)
      return std::nullopt;
    prefix = node_string(iterable, source).starts_with("&mut") ? "&mut " : "&";
    collection = *value;
  }
  auto type = rf_expression_type(collection, function, source, depth + 1, wider);
  if (!type)
    return std::nullopt;
  // Through a reference the items are references, whichever way the loop asks.
  std::string_view held = *type;
  std::string through;
  if (held.starts_with("&mut ")) {
    held.remove_prefix(5);
    through = "&mut ";
  } else if (held.starts_with('&')) {
    held.remove_prefix(1);
    through = "&";
  }
  if (held.starts_with('\''))
    return std::nullopt;
  const auto element = rf_element_type(held);
  if (!element)
    return std::nullopt;
  if (prefix.empty())
    prefix = through;
  else if (through == "&")
    prefix = "&"; // `.iter_mut()` or `&mut` through a shared reference would not build
  return prefix + *element;
}

// What `Some(x)`, `Ok(x)` or `Err(x)` binds in a value of type `Option<T>` or `Result<T, E>`;
// none for any other step or type.
std::optional<std::string> rf_std_variant_part(std::string_view matched,
                                               const RustPatternStep& step) {
  if (step.kind != RustPatternStep::Kind::Element || step.index != 0)
    return std::nullopt;
  std::string_view variant = step.path;
  for (const SV prefix : {"Option::", "Result::", "std::option::Option::", "std::result::Result::"})
    if (variant.starts_with(prefix))
      variant.remove_prefix(prefix.size());
  const bool option = variant == "Some";
  if (!option && variant != "Ok" && variant != "Err")
    return std::nullopt;
  const SV head = option ? "Option<" : "Result<";
  if (!matched.starts_with(head) || !matched.ends_with('>'))
    return std::nullopt;
  const auto arguments =
      rust_outer_list_elements(matched.substr(head.size(), matched.size() - head.size() - 1));
  if (!arguments || arguments->size() != (option ? 1U : 2U))
    return std::nullopt;
  return std::string((*arguments)[variant == "Err" ? 1 : 0]);
}

// The type a name bound inside a pattern gets: the matched value's type followed down the
// pattern's steps through the file's structs and enums, then the binding's mode. Only where
// the matched value is read plainly and is no reference (whose default binding mode would
// change every binding's type).
std::optional<std::string> rf_pattern_binding_type(const RustBindingSite& site,
                                                   const RustBinding& binding, TSNode function,
                                                   std::string_view source, int depth,
                                                   const RustWiderTypes* wider) {
  std::optional<std::string> matched;
  std::span<const RustPatternStep> steps = binding.steps;
  // `let (a, b) = (x, y);` gives each name the type of its own element.
  const auto bound =
      site.form == RustBindingForm::Let ? lang::field_child(site.site, "value") : std::nullopt;
  if (bound && kind_is(*bound, "tuple_expression") && !steps.empty() &&
      steps.front().kind == RustPatternStep::Kind::Tuple) {
    const auto elements = lang::named_children(*bound);
    if (steps.front().index >= elements.size())
      return std::nullopt;
    matched = rf_expression_type(elements[steps.front().index], function, source, depth + 1, wider);
    steps = steps.subspan(1);
  } else if (site.form == RustBindingForm::MatchArm) {
    const TSNode block = ts_node_parent(site.site);
    const auto value = lang::field_child(ts_node_parent(block), "value");
    if (value)
      matched = rf_expression_type(*value, function, source, depth + 1, wider);
  } else if (site.form == RustBindingForm::Parameter) {
    matched =
        node_field_text(site.site, "type", source).transform([](SV t) { return std::string(t); });
  } else if (site.form == RustBindingForm::For) {
    if (const auto value = lang::field_child(site.site, "value"))
      matched = rf_for_item_type(*value, function, source, depth + 1, wider);
  } else if (site.form != RustBindingForm::ClosureParameter) {
    if (const auto value = lang::field_child(site.site, "value"))
      matched = rf_expression_type(*value, function, source, depth + 1, wider);
  }
  for (const RustPatternStep& step : steps) {
    if (!matched || matched->starts_with('&') || matched->starts_with('*'))
      return std::nullopt;
    if (step.kind == RustPatternStep::Kind::Tuple && matched->starts_with('(') &&
        matched->ends_with(')')) {
      const auto elements =
          rust_outer_list_elements(std::string_view(*matched).substr(1, matched->size() - 2));
      if (!elements || step.index >= elements->size())
        return std::nullopt;
      matched = std::string((*elements)[step.index]);
      continue;
    }
    if (step.kind != RustPatternStep::Kind::Field && step.kind != RustPatternStep::Kind::Element)
      return std::nullopt;
    if (auto wrapped = rf_std_variant_part(*matched, step)) {
      matched = std::move(*wrapped);
      continue;
    }
    matched = rf_part_type(site.site, *matched, step, function, source);
  }
  // A reference bound whole, by value, is that reference; anything else matched through one
  // takes the default binding mode, which this reading does not follow.
  const bool reference_bound_whole = site.form == RustBindingForm::For && !steps.empty() &&
                                     binding.mode == RustBindingMode::Value && matched &&
                                     matched->starts_with('&');
  if (!matched || (!reference_bound_whole && matched->starts_with('&')) ||
      matched->starts_with('*'))
    return std::nullopt;
  switch (binding.mode) {
  case RustBindingMode::Value:
    return matched;
  case RustBindingMode::Ref:
    return "&" + *matched;
  case RustBindingMode::RefMut:
    return "&mut " + *matched;
  }
  return std::nullopt;
}

// The type of the binding of `name` that is in scope at byte `at` of `function`: the latest one
// that reaches it, so a shadowing `let` hides the binding it shadows. Known where it is a typed
// `let` or parameter, an untyped `let` whose initialiser's type is plain, a loop over a range
// of numbers, or a name a pattern binds inside a value whose type is plain and whose struct or
// enum the file declares; any other binding leaves the type unknown.
std::optional<std::string> rf_known_type(TSNode function, std::string_view name, std::uint32_t at,
                                         std::string_view source, int depth,
                                         const RustWiderTypes* wider) {
  if (depth > 4)
    return std::nullopt;
  const auto sites = rust_binding_sites(function, source);
  const auto in_scope = rust_binding_in_scope(sites, name, at);
  if (!in_scope)
    return std::nullopt;
  const RustBindingSite& site = *in_scope->site;
  const TSNode node = site.site;
  const TSNode pattern = site.pattern;
  const bool whole = kind_is(pattern, "identifier");
  if (!whole)
    return rf_pattern_binding_type(site, *in_scope->binding, function, source, depth, wider);
  const std::string_view kind = ts_node_type(node);
  if (kind == "let_declaration" || kind == "parameter") {
    if (const auto written = lang::field_child(node, "type"))
      return node_text(*written, source).transform([](SV t) { return std::string(t); });
    if (const auto value = lang::field_child(node, "value"); value && kind == "let_declaration")
      return rf_expression_type(*value, function, source, depth, wider);
    return std::nullopt;
  }
  if (kind != "for_expression")
    return std::nullopt;
  // A loop over a range of numbers binds numbers of the type its bounds have; an unsuffixed
  // literal bound takes the other bound's type.
  const auto value = lang::field_child(node, "value");
  if (!value)
    return std::nullopt;
  if (!kind_is(*value, "range_expression"))
    return rf_for_item_type(*value, function, source, depth, wider);
  std::optional<std::string> range_type;
  for (const TSNode end : lang::named_children(*value)) {
    if (kind_is(end, "integer_literal") && !rf_literal_suffix(node_string(end, source)))
      continue;
    auto end_type = rf_expression_type(end, function, source, depth + 1, wider);
    if (!end_type || !rf_is_number(*end_type) || (range_type && *range_type != *end_type))
      return std::nullopt;
    range_type = std::move(end_type);
  }
  return range_type;
}

// The variable an expression reaches through fields, elements and dereferences: `v` of
// `v.items[0].name` or `*v`.
std::optional<std::string> rf_root_name(TSNode expression, std::string_view source) {
  TSNode at = expression;
  for (;;) {
    if (kind_is(at, "identifier"))
      return node_string(at, source);
    if (kind_is(at, "field_expression")) {
      const auto value = lang::field_child(at, "value");
      if (!value)
        return std::nullopt;
      at = *value;
    } else if (kind_is(at, "index_expression") || kind_is(at, "parenthesized_expression") ||
               kind_is(at, "unary_expression")) {
      const auto children = lang::named_children(at);
      if (children.empty())
        return std::nullopt;
      at = children.front();
    } else {
      return std::nullopt;
    }
  }
}

} // namespace

std::string rust_impl_self_type(TSNode function, std::string_view source) {
  const TSNode list = ts_node_parent(function);
  const TSNode impl = ts_node_is_null(list) ? list : ts_node_parent(list);
  if (!kind_is(list, "declaration_list") || !kind_is(impl, "impl_item") ||
      lang::field_child(impl, "type_parameters"))
    return {};
  const auto self_type = lang::field_child(impl, "type");
  if (!self_type || !kind_is(*self_type, "type_identifier"))
    return {};
  return node_string(*self_type, source);
}

std::optional<Withheld> rust_copies_refusal(std::span<const RustScopeFacts> facts) {
  // A `return` or `?` hidden in a macro would leave the helper instead of the caller.
  for (const RustScopeFacts& f : facts)
    if (f.macro_may_leave)
      return Withheld{"macro_exit", *f.macro_may_leave};
  for (const RustScopeFacts& f : facts)
    if (f.splits_attributes)
      return Withheld{"split_attributes", "a copy begins or ends amid an item's attributes"};
  for (const RustScopeFacts& f : facts)
    if (f.own_item_used_outside)
      return Withheld{"local_item", *f.own_item_used_outside};
  return std::nullopt;
}

std::string rust_helper_qualifiers(std::span<const MergeSite> sites, std::string_view) {
  const bool any_const = std::any_of(sites.begin(), sites.end(), [](const MergeSite& s) {
    return s.enclosing_function && rf_has_modifier(*s.enclosing_function, "const");
  });
  const bool all_unsafe = !sites.empty() && std::all_of(sites.begin(), sites.end(), rf_runs_unsafe);
  return std::string(any_const ? "const " : "") + (all_unsafe ? "unsafe " : "");
}

std::optional<std::string> rust_field_type(TSNode field_expression, TSNode function,
                                           std::string_view source, const RustWiderTypes* wider) {
  return rf_expression_type(field_expression, function, source, 0, wider);
}

std::optional<std::string> rust_known_type(TSNode function, std::string_view name, std::uint32_t at,
                                           std::string_view source, const RustWiderTypes* wider) {
  return rf_known_type(function, name, at, source, 0, wider);
}

bool rust_run_writes_through(std::span<const TSNode> statements, std::string_view name,
                             std::string_view source, bool method_calls) {
  bool writes = false;
  for (const TSNode statement : statements) {
    lang::walk_named(statement, [&](TSNode node) {
      if (kind_is(node, "call_expression") && method_calls) {
        const auto callee = lang::field_child(node, "function");
        if (callee && kind_is(*callee, "field_expression"))
          if (const auto receiver = lang::field_child(*callee, "value"))
            writes = rf_root_name(*receiver, source) == name;
      } else if (kind_is(node, "assignment_expression") ||
                 kind_is(node, "compound_assignment_expr")) {
        const auto left = lang::field_child(node, "left");
        writes = left && !kind_is(*left, "identifier") && rf_root_name(*left, source) == name;
      } else if (kind_is(node, "reference_expression")) {
        const auto value = lang::field_child(node, "value");
        writes = value && lang::first_named_child_of_kind(node, "mutable_specifier") &&
                 rf_root_name(*value, source) == name;
      } else if (kind_is(node, "macro_invocation")) {
        // `write!(out, ...)` writes through `out`.
        const auto macro = lang::field_child(node, "macro");
        const std::string called = macro ? node_string(*macro, source) : std::string();
        const auto tokens = lang::first_named_child_of_kind(node, "token_tree");
        if ((called == "write" || called == "writeln") && tokens) {
          const auto first = lang::named_children(*tokens);
          writes = !first.empty() && node_string(first.front(), source) == name;
        }
      } else if (kind_is(node, "identifier") && kind_is(ts_node_parent(node), "token_tree") &&
                 node_string(node, source) == name) {
        // In a macro's unparsed arguments `name.` may call anything on it, and `&mut name`
        // lends it to be changed.
        const TSNode after = ts_node_next_sibling(node);
        const TSNode before = ts_node_prev_sibling(node);
        writes = (method_calls && kind_is(after, ".")) || kind_is(before, "mutable_specifier") ||
                 kind_is(before, "mut");
      }
      return writes ? lang::Walk::Stop : lang::Walk::Descend;
    });
    if (writes)
      return true;
  }
  return false;
}

bool rust_read_again(const MergeSite& site, std::string_view name, std::string_view source) {
  if (!site.enclosing_function || site.statements.empty())
    return false;
  const auto tables = refactor_tables(lang::kRustProfile);
  if (!tables)
    return true;
  const SiteRange span = statement_span(site);
  const auto reads_in = [&](TSNode root, bool after_only) {
    bool found = false;
    lang::walk_named(root, [&](TSNode node) {
      if (lies_inside(node, span))
        return lang::Walk::Skip;
      if (after_only && ts_node_end_byte(node) <= span.end_byte)
        return lang::Walk::Skip;
      // A format string among a macro's arguments reads the names it captures.
      if (kind_is(node, "string_literal") && kind_is(ts_node_parent(node), "token_tree")) {
        const std::string text = node_string(node, source);
        const std::string capture = "{" + std::string(name);
        for (std::size_t at = text.find(capture); at != std::string::npos && !found;
             at = text.find(capture, at + 1)) {
          const std::size_t end = at + capture.size();
          found = end < text.size() && (text[end] == '}' || text[end] == ':') &&
                  (at == 0 || text[at - 1] != '{');
        }
        return found ? lang::Walk::Stop : lang::Walk::Skip;
      }
      if (!kind_is(node, "identifier") || (after_only && ts_node_start_byte(node) < span.end_byte))
        return lang::Walk::Descend;
      if (node_string(node, source) == name &&
          (kind_is(ts_node_parent(node), "token_tree") ||
           !is_non_value_identifier(node, tables->identifier_tables))) {
        found = true;
        return lang::Walk::Stop;
      }
      return lang::Walk::Descend;
    });
    return found;
  };
  // A loop or a closure around the copy may run it again.
  for (TSNode above = ts_node_parent(site.statements.front());
       !ts_node_is_null(above) && !ts_node_eq(above, *site.enclosing_function);
       above = ts_node_parent(above)) {
    if (kind_is(above, "closure_expression")) {
      bool declared_inside = false;
      for (const RustBindingSite& bound : rust_binding_sites(above, source))
        if ((bound.form == RustBindingForm::Let || bound.form == RustBindingForm::LetElse ||
             bound.form == RustBindingForm::ClosureParameter) &&
            std::any_of(bound.bindings.begin(), bound.bindings.end(),
                        [&](const RustBinding& b) { return b.name == name; }))
          declared_inside = true;
      if (!declared_inside)
        return true;
    }
    if (!kind_is(above, "for_expression") && !kind_is(above, "while_expression") &&
        !kind_is(above, "loop_expression"))
      continue;
    // The loop's next turn runs the copy again: a value bound outside the loop is read there
    // by the copy itself.
    if (!bound_before(above, ts_node_end_byte(above), name, source, *tables))
      return true;
    if (reads_in(above, false))
      return true;
  }
  const auto body = lang::field_child(*site.enclosing_function, "body");
  return body && reads_in(*body, true);
}

bool rust_function_is_generic(TSNode function, std::string_view source) {
  if (const auto generics = lang::field_child(function, "type_parameters"))
    for (const TSNode parameter : lang::named_children(*generics))
      if (!kind_is(parameter, "lifetime_parameter") && !kind_is(parameter, "lifetime") &&
          !kind_is(parameter, "attribute_item"))
        return true;
  if (const auto parameters = lang::field_child(function, "parameters"))
    for (const TSNode parameter : lang::named_children(*parameters))
      if (const auto type = lang::field_child(parameter, "type"))
        if (node_string(*type, source).find("impl ") != std::string::npos)
          return true;
  return false;
}

std::optional<RustCarriedGenerics> rust_carried_generics(std::span<const MergeSite> sites,
                                                         std::string_view source) {
  // One function's generics, white space collapsed; none where a helper could not repeat them.
  const auto read = [&](TSNode function) -> std::optional<RustCarriedGenerics> {
    const auto generics = lang::field_child(function, "type_parameters");
    if (!generics)
      return std::nullopt;
    RustCarriedGenerics carried;
    for (const TSNode parameter : lang::named_children(*generics)) {
      if (kind_is(parameter, "type_parameter") || kind_is(parameter, "const_parameter"))
        carried.arguments.emplace_back(node_field_text(parameter, "name", source).value_or(""));
      else if (kind_is(parameter, "lifetime_parameter"))
        carried.lifetimes.emplace_back(node_field_text(parameter, "name", source).value_or(""));
      else
        return std::nullopt;
    }
    std::string text(node_text(*generics, source).value_or(""));
    if (const auto where = lang::first_named_child_of_kind(function, "where_clause"))
      carried.where_clause = text::collapse_whitespace(node_text(*where, source).value_or(""));
    carried.parameters = text::collapse_whitespace(text);
    const auto repeatable = [](std::string_view t) {
      return t.find("//") == std::string_view::npos && t.find("/*") == std::string_view::npos &&
             !text::holds_word(t, "Self");
    };
    if ((carried.arguments.empty() && carried.lifetimes.empty()) || !repeatable(text) ||
        !repeatable(carried.where_clause))
      return std::nullopt;
    if (const auto parameters = lang::field_child(function, "parameters"))
      for (const TSNode parameter : lang::named_children(*parameters))
        if (const auto type = lang::field_child(parameter, "type"))
          if (text::holds_word(node_text(*type, source).value_or(""), "impl"))
            return std::nullopt;
    return carried;
  };
  std::optional<RustCarriedGenerics> first;
  for (const MergeSite& site : sites) {
    if (!site.enclosing_function)
      return std::nullopt;
    auto carried = read(*site.enclosing_function);
    if (!carried)
      return std::nullopt;
    if (!first)
      first = std::move(carried);
    else if (carried->parameters != first->parameters ||
             carried->where_clause != first->where_clause)
      return std::nullopt;
  }
  return first;
}

bool rust_binding_borrows_self(TSNode function, std::string_view name, std::string_view source,
                               bool mutably) {
  for (const RustBindingSite& site : rust_binding_sites(function, source)) {
    if (site.form != RustBindingForm::Let && site.form != RustBindingForm::LetElse &&
        site.form != RustBindingForm::For && site.form != RustBindingForm::LetCondition)
      continue;
    const auto value = lang::field_child(site.site, "value");
    if (!value || std::none_of(site.bindings.begin(), site.bindings.end(),
                               [&](const RustBinding& b) { return b.name == name; }))
      continue;
    bool self_seen = false;
    bool mutable_seen = !mutably;
    lang::walk_named(*value, [&](TSNode n) {
      self_seen = self_seen || kind_is(n, "self");
      if (kind_is(n, "reference_expression") &&
          lang::first_named_child_of_kind(n, "mutable_specifier"))
        mutable_seen = true;
      if (kind_is(n, "field_identifier") && node_string(n, source).ends_with("_mut"))
        mutable_seen = true;
      return lang::Walk::Descend;
    });
    if (self_seen && mutable_seen)
      return true;
  }
  return false;
}

} // namespace kovrix::core::refactor
