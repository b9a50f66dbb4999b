#include "core/refactor/rust/merge.h"

#include "core/base/text.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"
#include "core/refactor/rust/placement.h"
#include "core/refactor/rust/std_macros.h"

#include <algorithm>
#include <array>

namespace kovrix::core::refactor {

namespace {

bool ends_with_semicolon(TSNode statement, std::string_view source) {
  const std::uint64_t end = ts_node_end_byte(statement);
  return end > 0 && end <= source.size() && source[end - 1] == ';';
}

constexpr std::array<std::string_view, 16> kIntegerTypes = {
    "i8",  "i16", "i32",  "i64",   "i128", "isize", "u8",   "u16",
    "u32", "u64", "u128", "usize", "f32",  "f64",   "bool", "char"};

bool is_copied_type(std::string_view type) {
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
      if (!type || type->find('\'') != std::string_view::npos)
        return std::nullopt;
      return std::string(*type);
    }
  }
  return std::nullopt;
}

constexpr std::string_view kByteArrayPrefix = "&'static [u8; ";

// The bytes a byte string's body (the text between its quotes) holds; none for an escape that
// is no byte string's. The compiler reads a CR before an LF as no byte (CRLF is read as LF), and
// a backslash before a line break drops the break and the white space after it.
std::optional<std::size_t> byte_string_length(std::string_view body, bool raw) {
  std::size_t length = 0;
  std::size_t i = 0;
  const auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  while (i < body.size()) {
    const char c = body[i];
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
      ++i;
      continue;
    }
    if (raw || c != '\\') {
      ++length;
      ++i;
      continue;
    }
    if (i + 1 >= body.size())
      return std::nullopt;
    const char escaped = body[i + 1];
    if (escaped == 'x') {
      if (i + 3 >= body.size() || !hex(body[i + 2]) || !hex(body[i + 3]))
        return std::nullopt;
      ++length;
      i += 4;
    } else if (std::string_view("nrt\\0'\"").find(escaped) != std::string_view::npos) {
      ++length;
      i += 2;
    } else if (escaped == '\n' || escaped == '\r') {
      i += 2;
      while (i < body.size() && std::string_view(" \t\n\r").find(body[i]) != std::string_view::npos)
        ++i;
    } else {
      return std::nullopt;
    }
  }
  return length;
}

// The type a string's prefix (`b` bytes, `c` a C string, none UTF-8) gives a literal whose body
// is `body`.
std::expected<std::string, std::string> string_type(std::string_view prefix, std::string_view body,
                                                    bool raw, std::string_view text) {
  if (prefix.empty())
    return std::string("&'static str");
  if (prefix == "c")
    return std::string("&'static ::core::ffi::CStr");
  if (prefix == "b")
    if (const auto length = byte_string_length(body, raw))
      return std::string(kByteArrayPrefix) + std::to_string(*length) + "]";
  return std::unexpected("the length of byte string " + backticked(text) +
                         " cannot be read from its text");
}

// The type a literal's own text gives it: its kind, a string's or character's prefix, a
// number's suffix (or, for a number without one, its place).
std::expected<std::string, std::string> literal_own_type(TSNode literal, std::string_view source) {
  const auto text = node_text(literal, source);
  if (!text)
    return std::unexpected("a differing literal has no unifiable declared type");
  TSNode number = literal;
  // A negative number the copies differ in as a whole.
  if (lang::kind_is(literal, "unary_expression") && ts_node_named_child_count(literal) == 1)
    number = ts_node_named_child(literal, 0);
  if (lang::kind_is(number, "integer_literal") || lang::kind_is(number, "float_literal")) {
    if (auto type = rust_number_literal_type(number, source))
      return std::move(*type);
    return std::unexpected(
        std::string(lang::kind_is(number, "integer_literal") ? "integer" : "floating-point") +
        " literal " + backticked(*text) +
        " takes its type from its use, which the merge cannot see");
  }
  if (lang::kind_is(literal, "boolean_literal"))
    return std::string("bool");
  if (lang::kind_is(literal, "char_literal"))
    return std::string(text->starts_with('b') ? "u8" : "char");
  if (lang::kind_is(literal, "string_literal")) {
    const std::size_t open = text->find('"');
    if (open == std::string_view::npos || text->size() < open + 2 || !text->ends_with('"'))
      return std::unexpected("a differing literal has no unifiable declared type");
    return string_type(text->substr(0, open), text->substr(open + 1, text->size() - open - 2),
                       false, *text);
  }
  if (lang::kind_is(literal, "raw_string_literal")) {
    const std::size_t r = text->find('r');
    const std::size_t open = text->find('"');
    if (r == std::string_view::npos || open == std::string_view::npos || open < r)
      return std::unexpected("a differing literal has no unifiable declared type");
    const std::size_t hashes = open - r - 1;
    if (text->size() < open + 2 + hashes)
      return std::unexpected("a differing literal has no unifiable declared type");
    return string_type(text->substr(0, r), text->substr(open + 1, text->size() - open - 2 - hashes),
                       true, *text);
  }
  return std::unexpected("a differing literal has no unifiable declared type");
}

// Why a literal among the tokens of `tree` (the outermost token tree around it) cannot become a
// parameter: a macro may need the literal itself (a format string, `concat!`, `stringify!`).
// Only inside an argument of a formatting or assertion macro other than its format string is it
// part of an expression.
std::optional<std::string> macro_token_refusal(TSNode literal, TSNode tree,
                                               std::string_view source) {
  const TSNode invocation = ts_node_parent(tree);
  if (!lang::kind_is(invocation, "macro_invocation"))
    return "a differing literal stands where a constant is needed — a parameter cannot go there";
  const auto macro = lang::field_child(invocation, "macro");
  const auto spelled = macro ? node_text(*macro, source) : std::nullopt;
  const auto name = macro && lang::kind_is(*macro, "identifier") ? spelled : std::nullopt;
  const std::string refusal =
      "a differing literal is a token of " +
      (spelled ? backticked(std::string(*spelled) + "!") : std::string("a macro")) +
      " — the macro may need the literal itself";
  const auto format_argument =
      name ? rust_std_macro_format_argument(*name) : std::optional<std::size_t>();
  if (!format_argument)
    return refusal;
  // The token of `tree` that holds the literal, and which argument (by the commas before it)
  // that token belongs to.
  TSNode top = literal;
  while (!ts_node_is_null(top) && !ts_node_eq(ts_node_parent(top), tree))
    top = ts_node_parent(top);
  const std::vector<TSNode> tokens = lang::all_children(tree);
  const auto at = std::find_if(tokens.begin(), tokens.end(),
                               [&](TSNode token) { return ts_node_eq(token, top); });
  const auto argument = static_cast<std::size_t>(
      std::count_if(tokens.begin(), at, [](TSNode token) { return lang::kind_is(token, ","); }));
  if (at == tokens.end() || argument == *format_argument ||
      std::any_of(tokens.begin(), tokens.end(), [](TSNode t) { return lang::kind_is(t, ";"); }))
    return refusal;
  return std::nullopt;
}

constexpr std::array<std::string_view, 10> kConstantPlaces = {
    "array_type",     "type_arguments",       "const_item",   "static_item",     "const_block",
    "attribute_item", "inner_attribute_item", "enum_variant", "const_parameter", "extern_modifier"};

// Why a literal cannot become a parameter where it stands: in a pattern a parameter's name
// would bind instead of matching, and a constant's place (an array length, a type's argument, a
// `const` or `static`, an attribute, an ABI) takes no variable.
std::optional<std::string> literal_place_refusal(TSNode literal, std::string_view source) {
  TSNode node = literal;
  TSNode parent = ts_node_parent(node);
  if (lang::kind_is(parent, "negative_literal")) {
    node = parent;
    parent = ts_node_parent(node);
  }
  if (ts_node_is_null(parent))
    return std::nullopt;
  const std::string_view parent_kind = ts_node_type(parent);
  const auto pattern_field = lang::field_child(parent, "pattern");
  const auto condition = lang::field_child(parent, "condition");
  if ((parent_kind.ends_with("_pattern") &&
       !(parent_kind == "match_pattern" && condition && ts_node_eq(*condition, node))) ||
      (pattern_field && ts_node_eq(*pattern_field, node)))
    return "a differing literal is part of a pattern — a parameter there would bind a new name "
           "instead of matching";
  std::optional<TSNode> outermost_tree;
  for (TSNode child = node, up = parent; !ts_node_is_null(up);
       child = up, up = ts_node_parent(up)) {
    if (lang::kind_is(up, "function_item"))
      break;
    if (lang::kind_is(up, "token_tree")) {
      outermost_tree = up;
      continue;
    }
    const auto length = lang::field_child(up, "length");
    if ((lang::kind_is(up, "array_expression") && length && ts_node_eq(*length, child)) ||
        std::find(kConstantPlaces.begin(), kConstantPlaces.end(), ts_node_type(up)) !=
            kConstantPlaces.end())
      return "a differing literal stands where a constant is needed — a parameter cannot go "
             "there";
  }
  if (outermost_tree)
    return macro_token_refusal(literal, *outermost_tree, source);
  return std::nullopt;
}

// Whether the helper hands the literal on as a byte slice: the argument of a function of this
// file that takes `&[u8]` there, or the value of a `let` of that type.
bool takes_byte_slice(TSNode literal, std::string_view source) {
  const auto is_slice = [](std::string_view type) {
    const std::string collapsed = text::collapse_whitespace(type);
    return collapsed == "&[u8]" || collapsed == "&'static [u8]";
  };
  const TSNode parent = ts_node_parent(literal);
  if (lang::kind_is(parent, "arguments")) {
    const auto type = argument_type(parent, literal, source);
    return type && is_slice(*type);
  }
  if (lang::kind_is(parent, "let_declaration")) {
    const auto value = lang::field_child(parent, "value");
    const auto type = node_field_text(parent, "type", source);
    return value && ts_node_eq(*value, literal) && type && is_slice(*type);
  }
  return false;
}

} // namespace

std::optional<RenderedHelper> render_rust_merge(const MergeRenderContext& context) {
  if (context.sites.empty() || context.sites.front().statements.empty())
    return std::nullopt;
  const MergeSite& canonical = context.sites.front();
  if (!ends_with_semicolon(canonical.statements.back(), context.source))
    return std::nullopt;
  const auto placement = rust_helper_placement(context.sites, context.rust_facts, context.source);
  if (!placement)
    return std::nullopt;

  RenderedHelper helper;
  helper.helper_name = generated_helper_name("merged_from_cluster_", context.cluster_id);
  const std::string called = placement->call_prefix + helper.helper_name;
  for (std::size_t i = 0; i < context.sites.size(); ++i)
    helper.call_texts.push_back(render_call_statement(context.parameters, called, i));
  std::string parameters = placement->self_parameter;
  const std::string rest =
      comma_separated(context.parameters, [](const HelperParameter& parameter) {
        return parameter.name + ": " + parameter.type_name;
      });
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

std::optional<std::string> rust_number_literal_type(TSNode literal, std::string_view source) {
  const auto text = node_text(literal, source);
  if (!text)
    return std::nullopt;
  const bool integer = lang::kind_is(literal, "integer_literal");
  const bool hexadecimal = text->starts_with("0x") || text->starts_with("0X");
  for (const std::string_view type : kIntegerTypes)
    if (text->size() > type.size() && text->ends_with(type) && type != "bool" && type != "char" &&
        !(hexadecimal && type.starts_with('f')) && (integer || type.starts_with('f')))
      return std::string(type);
  // Climb through what keeps the literal's type: a negation, parentheses, and arithmetic, whose
  // operands and result share one type.
  TSNode value = literal;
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
  if (integer && lang::kind_is(indexed, "index_expression") &&
      ts_node_named_child_count(indexed) == 2 &&
      !ts_node_eq(ts_node_named_child(indexed, 0), value) &&
      !ts_node_eq(ts_node_named_child(indexed, 0), parent))
    return std::string("usize");
  if (lang::kind_is(parent, "let_declaration")) {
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

std::expected<std::string, std::string>
rust_literal_parameter_type(std::span<const TSNode> literals, std::string_view source) {
  if (literals.empty())
    return std::unexpected("a differing literal has no sites");
  std::vector<std::string> types;
  for (const TSNode literal : literals) {
    if (auto refusal = literal_place_refusal(literal, source))
      return std::unexpected(std::move(*refusal));
    auto type = literal_own_type(literal, source);
    if (!type)
      return type;
    types.push_back(std::move(*type));
  }
  const auto other = std::find_if(types.begin(), types.end(),
                                  [&](const std::string& type) { return type != types.front(); });
  if (other == types.end())
    return types.front();
  // A byte string's array type holds its length; a slice serves all lengths, but only where the
  // helper hands the literal on as a slice does the body still build with one.
  const auto is_byte_array = [](const std::string& type) {
    return type.starts_with(kByteArrayPrefix);
  };
  if (std::all_of(types.begin(), types.end(), is_byte_array)) {
    if (takes_byte_slice(literals.front(), source))
      return std::string("&'static [u8]");
    return std::unexpected("byte strings of different lengths differ in type (" +
                           backticked(types.front()) + ", " + backticked(*other) +
                           ") and their use does not take a slice");
  }
  return std::unexpected("differing literals disagree on type across occurrences");
}

} // namespace kovrix::core::refactor
