/*
 * Renders the Rust helper with one call per site, and answers two typing questions from syntax
 * alone: whether a parameter's written type can be passed by value, and what type an integer
 * literal has. The renderer needs a canonical copy that ends in a semicolon and a placement, which
 * supplies the call prefix, receiver, attributes, indentation and insertion offset. A literal's
 * type is looked for in its suffix first, then in its surroundings: an index, a typed `let`, or an
 * argument of a function in the same file. Where syntax does not settle the type, the answer is
 * none.
 */
#include "core/refactor/merge/rust.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"
#include "core/refactor/rust_placement.h"

#include <algorithm>
#include <array>

namespace kovrix::core::refactor {

namespace {

bool ends_with_semicolon(TSNode statement, std::string_view source) {
  // The end offset is exclusive, so the last character sits at `end - 1`; the bounds keep that
  // index inside `source`.
  const std::uint64_t end = ts_node_end_byte(statement);
  return end > 0 && end <= source.size() && source[end - 1] == ';';
}

// Serves both as the primitives passed by copy and as the suffixes a number can carry. It
// therefore also holds the floats, `bool` and `char`, and the suffix search has to leave the last
// two out.
constexpr std::array<std::string_view, 16> kIntegerTypes = {
    "i8",  "i16", "i32",  "i64",   "i128", "isize", "u8",   "u16",
    "u32", "u64", "u128", "usize", "f32",  "f64",   "bool", "char"};

bool is_copied_type(std::string_view type) {
  // `&mut` also begins with `&`, so it must be turned away before the test for references: a
  // mutable reference is not `Copy`.
  if (type.starts_with("&mut"))
    return false;
  return type.starts_with('&') || type == "()" ||
         std::find(kIntegerTypes.begin(), kIntegerTypes.end(), type) != kIntegerTypes.end();
}

bool is_arithmetic(TSNode node) {
  if (!lang::kind_is(node, "binary_expression"))
    return false;
  const auto operator_node = lang::field_child(node, "operator");
  if (!operator_node)
    return false;
  // Comparisons and shifts are left out on purpose of the rule: `a < 1` yields a `bool`, and the
  // two sides of `x << 1` may differ in type.
  static constexpr std::array<std::string_view, 8> kSameType = {"+", "-", "*", "/",
                                                                "%", "&", "|", "^"};
  const std::string_view kind = ts_node_type(*operator_node);
  return std::find(kSameType.begin(), kSameType.end(), kind) != kSameType.end();
}

// The declared type of the parameter that receives `value`, when the call names a function of
// this file that has no generic parameters (one function of that name only).
std::optional<std::string> argument_type(TSNode arguments, TSNode value, std::string_view source) {
  const TSNode call = ts_node_parent(arguments);
  const auto callee = lang::field_child(call, "function");
  if (!lang::kind_is(call, "call_expression") || !callee || !lang::kind_is(*callee, "identifier"))
    return std::nullopt;
  // Counts from zero, so in `f(a, 5)` the literal 5 has position 1 and takes the type of the
  // second parameter.
  std::uint32_t position = 0;
  bool found = false;
  for (const TSNode argument : lang::named_children(arguments)) {
    if (ts_node_eq(argument, value)) {
      found = true;
      break;
    }
    ++position;
  }
  const auto name = node_text(*callee, source);
  if (!found || !name)
    return std::nullopt;
  TSNode root = call;
  while (!ts_node_is_null(ts_node_parent(root)))
    root = ts_node_parent(root);
  std::optional<TSNode> target;
  int matches = 0;
  // The walk goes on after a first match, because a second function of that name, say in another
  // module, leaves open which one the call means.
  lang::walk_named(root, [&](TSNode node) {
    if (lang::kind_is(node, "function_item") && node_field_text(node, "name", source) == *name) {
      target = node;
      ++matches;
    }
    return lang::Walk::Descend;
  });
  if (matches != 1 || lang::field_child(*target, "type_parameters"))
    return std::nullopt;
  const auto parameters = lang::field_child(*target, "parameters");
  if (!parameters)
    return std::nullopt;
  std::uint32_t index = 0;
  for (const TSNode parameter : lang::named_children(*parameters)) {
    if (!lang::kind_is(parameter, "parameter"))
      return std::nullopt; // a method's receiver: not called this way
    if (index++ == position) {
      const auto type = node_field_text(parameter, "type", source);
      // The quote marks a lifetime, as in `&'a str`, which need not be declared where the helper
      // stands.
      if (!type || type->find('\'') != std::string_view::npos)
        return std::nullopt;
      return std::string(*type);
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<RenderedHelper> render_rust_merge(const MergeRenderContext& context) {
  if (context.sites.empty() || context.sites.front().statements.empty())
    return std::nullopt;
  const MergeSite& canonical = context.sites.front();
  if (!ends_with_semicolon(canonical.statements.back(), context.source))
    return std::nullopt;
  const auto placement = rust_helper_placement(
      context.sites, rust_scope_facts(context.sites, context.source), context.source);
  if (!placement)
    return std::nullopt;

  RenderedHelper helper;
  helper.helper_name = generated_helper_name("merged_from_cluster_", context.cluster_id);
  // The prefix belongs to the calls only; the definition below uses the bare name.
  const std::string called = placement->call_prefix + helper.helper_name;
  for (std::size_t i = 0; i < context.sites.size(); ++i)
    helper.call_texts.push_back(render_call_statement(context.parameters, called, i));
  std::string parameters = placement->self_parameter;
  const std::string rest =
      comma_separated(context.parameters, [](const HelperParameter& parameter) {
        return parameter.name + ": " + parameter.type_name;
      });
  // Either part can be empty, so the comma is added only when a receiver and other parameters are
  // both present.
  if (!parameters.empty() && !rest.empty())
    parameters += ", ";
  parameters += rest;
  const std::string& indent = placement->indent;
  helper.helper_text = placement->attributes + indent + "fn " + helper.helper_name + "(" +
                       parameters + ") {\n" + indent + "    " + std::string(context.helper_body) +
                       "\n" + indent + "}\n\n";
  helper.insert_at = placement->insert_at;
  return helper;
}

std::optional<std::string> rust_merge_parameter_refusal(std::span<const HelperParameter> parameters,
                                                        const MergeSite& canonical,
                                                        std::string_view source) {
  if (!canonical.enclosing_function)
    return std::nullopt;
  for (const HelperParameter& parameter : parameters) {
    if (!rust_type_is_portable(parameter.type_name, *canonical.enclosing_function, source))
      return backticked(parameter.name) + " has type " + backticked(parameter.type_name) +
             ", which names a generic parameter or lifetime of the enclosing function";
    // Passed by value, a value that is not copied would move into the helper: the caller could
    // not use it afterwards, and the helper's changes to it would be lost.
    if (!is_copied_type(parameter.type_name))
      return backticked(parameter.name) + " of type " + backticked(parameter.type_name) +
             " would move into the helper";
  }
  return std::nullopt;
}

std::optional<std::string> rust_integer_literal_type(TSNode literal, std::string_view source) {
  const auto text = node_text(literal, source);
  if (!text)
    return std::nullopt;
  const bool hexadecimal = text->starts_with("0x") || text->starts_with("0X");
  // `5u8` gives `u8`, and the length test demands something in front of the suffix. In
  // hexadecimal, `f` is a digit: `0x1f32` ends in `f32` but is a plain number, so float suffixes
  // do not count there.
  for (const std::string_view type : kIntegerTypes)
    if (text->size() > type.size() && text->ends_with(type) && type != "bool" && type != "char" &&
        !(hexadecimal && type.starts_with('f')))
      return std::string(type);
  // Climb through what keeps the literal's type: a negation, parentheses, and arithmetic, whose
  // operands and result share one type.
  TSNode value = literal;
  // After the loop, `value` is the outermost expression that still has the literal's type and
  // `parent` is what surrounds it. In `let n: u32 = (2 + 1);` the literal 2 climbs to the
  // parentheses, and `parent` is the `let`.
  TSNode parent = ts_node_parent(value);
  while (!ts_node_is_null(parent) &&
         (lang::kind_is(parent, "unary_expression") ||
          lang::kind_is(parent, "parenthesized_expression") || is_arithmetic(parent))) {
    value = parent;
    parent = ts_node_parent(value);
  }
  if (ts_node_is_null(parent))
    return std::nullopt;
  // An index, or a bound of a range that indexes, is a usize.
  TSNode indexed = parent;
  if (lang::kind_is(indexed, "range_expression"))
    indexed = ts_node_parent(indexed);
  // The first of the two children is the object being indexed, which says nothing about the
  // literal, so the literal or its range must be the other one. In `a[1..n]` the range is stepped
  // over and 1 is a `usize`.
  if (lang::kind_is(indexed, "index_expression") && ts_node_named_child_count(indexed) == 2 &&
      !ts_node_eq(ts_node_named_child(indexed, 0), value) &&
      !ts_node_eq(ts_node_named_child(indexed, 0), parent))
    return std::string("usize");
  if (lang::kind_is(parent, "let_declaration")) {
    // Only the initialiser takes the type written in the `let`. Without a written type the answer
    // stays with inference, so none is returned.
    const auto value_child = lang::field_child(parent, "value");
    if (value_child && ts_node_eq(*value_child, value))
      if (const auto type = node_field_text(parent, "type", source))
        return std::string(*type);
    return std::nullopt;
  }
  if (lang::kind_is(parent, "arguments"))
    return argument_type(parent, value, source);
  return std::nullopt;
}

} // namespace kovrix::core::refactor
