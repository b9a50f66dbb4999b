#include "core/refactor/extract/rust.h"

#include "core/lang/profiles.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"
#include "core/refactor/rust_placement.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <array>
#include <string>

namespace kovrix::core::refactor {

namespace {

constexpr std::string_view kPlaceholder = "KovrixTodo";

// Types whose values are copied, not moved, when passed: the caller keeps using its own.
bool passes_by_copy(std::string_view type) {
  static constexpr std::array<std::string_view, 17> kCopied = {
      "i8",  "i16",  "i32",   "i64", "i128", "isize", "u8",   "u16", "u32",
      "u64", "u128", "usize", "f32", "f64",  "bool",  "char", "()"};
  return type.starts_with('&') || std::find(kCopied.begin(), kCopied.end(), type) != kCopied.end();
}

struct RustParameter {
  std::string declaration; // "name: Type"
  std::string argument;    // "name" or "&name"
};

// A parameter typed as its declaration in the enclosing function says. A moved value would be
// gone for the caller's later statements, so a type that is not copied is lent instead, unless
// `moves`: no statement follows the copy, and the helper may take the value itself (a lent one
// would not do wherever the copy uses it by value, as an index range is).
RustParameter parameter_for(const std::string& name, const ExtractRenderContext& context,
                            bool moves, bool& uses_placeholder) {
  const std::string_view source = context.source;
  const TSNode function = *context.sites.front().enclosing_function;
  const auto declared_in = [&](TSNode in) {
    return lang::kRustProfile.declared_type != nullptr
               ? lang::kRustProfile.declared_type(in, name, source)
               : std::nullopt;
  };
  const auto declared = declared_in(function);
  // One helper serves every copy: a name declared with another type in another copy's function
  // (`Range<usize>` in one, `RangeFrom<usize>` in the next) has no type the helper can write.
  const bool agreed = std::all_of(context.sites.begin(), context.sites.end(), [&](const auto& s) {
    return s.enclosing_function && declared_in(*s.enclosing_function) == declared;
  });
  if (!declared || !agreed || !rust_type_is_portable(*declared, function, source)) {
    uses_placeholder = true;
    return {name + ": " + std::string(kPlaceholder), name};
  }
  if (passes_by_copy(*declared))
    return {name + ": " + *declared, name};
  // A `mut` binding may be changed through its methods; the helper must change the caller's.
  const bool mutable_binding = rust_declared_mutable(function, name, source);
  if (moves && !mutable_binding)
    return {name + ": " + *declared, name};
  const std::string lend = mutable_binding ? "&mut " : "&";
  return {name + ": " + lend + *declared, lend + name};
}

// Whether the copy is the last statement or tail of its function's body: nothing after it can
// read a value the call moved.
bool ends_function_body(const MergeSite& site) {
  if (!site.enclosing_function || site.statements.empty())
    return false;
  const auto body = lang::field_child(*site.enclosing_function, "body");
  const TSNode last = site.statements.back();
  return body && ts_node_eq(ts_node_parent(last), *body) &&
         ts_node_is_null(ts_node_next_named_sibling(last));
}

// The type of the value a copy ending in a tail expression hands on: the enclosing function's
// return type when the copy ends that function's body; none when it cannot be read.
std::optional<std::string> tail_type(const MergeSite& site, std::string_view source) {
  const TSNode function = *site.enclosing_function;
  const auto body = lang::field_child(function, "body");
  if (!body || !ts_node_eq(ts_node_parent(site.statements.back()), *body))
    return std::nullopt;
  const auto returned = lang::field_child(function, "return_type");
  if (!returned)
    return std::string("()");
  const auto text = node_text(*returned, source);
  if (!text || !rust_type_is_portable(*text, function, source))
    return std::nullopt;
  return std::string(*text);
}

} // namespace

std::optional<RenderedExtract> render_rust_extract(const ExtractRenderContext& context) {
  if (context.sites.empty() || context.sites.front().statements.empty())
    return std::nullopt;
  const MergeSite& first = context.sites.front();
  const auto placement = rust_helper_placement(first, context.source);
  if (!placement)
    return std::nullopt;

  const bool moves = std::all_of(context.sites.begin(), context.sites.end(), ends_function_body);
  bool uses_placeholder = false;
  std::vector<std::string> declarations;
  std::vector<std::string> arguments;
  if (!placement->self_parameter.empty())
    declarations.push_back(placement->self_parameter);
  for (const auto& name : context.parameters) {
    auto parameter = parameter_for(name, context, moves, uses_placeholder);
    declarations.push_back(std::move(parameter.declaration));
    arguments.push_back(std::move(parameter.argument));
  }

  // A copy that ends its block without `;` hands a value on, and the call must do the same. A
  // block-like statement (`match`, `if`, a block) followed by more statements hands on nothing,
  // and a call in its place needs the `;` it does not have.
  const std::uint64_t span_end = ts_node_end_byte(first.statements.back());
  const bool ends_with_semicolon =
      span_end > 0 && span_end <= context.source.size() && context.source[span_end - 1] == ';';
  const bool hands_value_on = !ends_with_semicolon && rust_run_is_tail(first);
  std::string return_clause;
  if (hands_value_on) {
    auto type = tail_type(first, context.source);
    // Every copy's function must hand on the same type, as one helper returns one.
    for (const auto& site : context.sites)
      if (type && tail_type(site, context.source) != type)
        type.reset();
    if (!type)
      uses_placeholder = true;
    if (type != "()")
      return_clause = " -> " + type.value_or(std::string(kPlaceholder));
  }

  std::string name = generated_helper_name("extracted_from_cluster_", context.cluster_id);
  const std::string& indent = placement->indent;
  std::string helper;
  helper += indent + "fn " + name + "(" +
            comma_separated(declarations, [](const std::string& d) { return d; }) + ")" +
            return_clause + " {\n";
  helper += indent + "    " + extract_body_text(context) + "\n";
  helper += indent + "}\n";
  helper += "\n";

  // The placeholder alias is a module item: an impl cannot hold it, and one per module is enough.
  std::string alias;
  if (uses_placeholder &&
      !declares_type_alias(placement->module_items, kPlaceholder, context.source)) {
    alias += placement->module_indent + "// TODO: kovrix — replace `KovrixTodo` with real types.\n";
    alias += placement->module_indent + "type KovrixTodo = ();\n";
    alias += "\n";
  }

  std::string call = placement->call_prefix + name + "(" +
                     comma_separated(arguments, [](const std::string& a) { return a; }) + ")" +
                     (hands_value_on ? "" : ";");
  RenderedExtract rendered{
      std::move(name), std::move(helper), std::move(call), placement->insert_at, {}, 0};
  if (placement->module_insert_at == placement->insert_at)
    rendered.helper_text = alias + rendered.helper_text;
  else if (!alias.empty()) {
    rendered.module_text = std::move(alias);
    rendered.module_insert_at = placement->module_insert_at;
  }
  return rendered;
}

} // namespace kovrix::core::refactor
