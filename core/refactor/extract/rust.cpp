#include "core/refactor/extract/rust.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/extract/rust_facts.h"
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
  return type.starts_with('&') || type.starts_with("*const ") || type.starts_with("*mut ") ||
         std::find(kCopied.begin(), kCopied.end(), type) != kCopied.end();
}

// Numbers, `bool` and `char`: their methods take `self` by value, so calling one writes nothing.
bool is_primitive(std::string_view type) {
  return passes_by_copy(type) && !type.starts_with('&') && !type.starts_with('*') && type != "()";
}

struct RustParameter {
  std::string declaration; // "name: Type"
  std::string argument;    // "name", "&name" or "&mut name"
};

// The one type every copy's function gives `name`: none when some copy's cannot be read (the
// placeholder stands for it), and no answer at all (`disagree`) when two copies read different
// types, which no single helper can take.
std::optional<std::string> agreed_type(const std::string& name, const ExtractRenderContext& context,
                                       bool& disagree) {
  std::optional<std::string> agreed;
  bool unknown = false;
  for (const auto& site : context.sites) {
    auto type = rust_known_type(*site.enclosing_function, name, context.source);
    if (type && !rust_type_is_portable(*type, *site.enclosing_function, context.source))
      type.reset();
    if (!type) {
      unknown = true;
    } else if (agreed && *agreed != *type) {
      disagree = true;
      return std::nullopt;
    } else {
      agreed = std::move(type);
    }
  }
  return unknown ? std::nullopt : agreed;
}

// A parameter typed as the copies' functions say, passed so that the caller keeps what it had
// and sees what the copy changed; none where that cannot be shown without a type checker. A
// moved value would be gone for the caller's later statements, so a type that is not copied is
// lent instead, unless `moves`: no statement follows the copy, and the helper may take the value
// itself (a lent one would not do wherever the copy uses it by value, as an index range is).
Offered<RustParameter> parameter_for(const std::string& name, const ExtractRenderContext& context,
                                     bool moves, std::string_view self_parameter,
                                     bool& uses_placeholder) {
  const std::string_view source = context.source;
  const MergeSite& first = context.sites.front();
  bool disagree = false;
  const auto type = agreed_type(name, context, disagree);
  if (disagree)
    return withhold("type_disagrees", name);
  std::size_t mutable_sites = 0;
  for (const auto& site : context.sites)
    if (rust_declared_mutable(*site.enclosing_function, name, source))
      ++mutable_sites;
  const bool any_mutable = mutable_sites > 0;
  const bool all_mutable = mutable_sites == context.sites.size();
  const bool changes = rust_run_writes_through(first.statements, name, source, true);
  const bool changes_unless_by_method =
      rust_run_writes_through(first.statements, name, source, false);

  // A helper that borrows `self` cannot also take a value that borrows from it.
  if (!self_parameter.empty()) {
    const bool mutable_self = self_parameter.find("mut") != std::string_view::npos;
    for (const auto& site : context.sites)
      if (rust_binding_borrows_self(*site.enclosing_function, name, source, !mutable_self) &&
          !(mutable_self && type && is_primitive(*type)))
        return withhold("borrows_self", name);
  }

  if (!type) {
    uses_placeholder = true;
    // Changed through a `mut` binding: the helper changes the caller's value.
    if (any_mutable && changes) {
      if (!all_mutable)
        return withhold("pass_mode", name);
      return RustParameter{name + ": &mut " + std::string(kPlaceholder), "&mut " + name};
    }
    // Whether the value may move cannot be told without its type: it must not be needed again.
    if (!moves && std::any_of(context.sites.begin(), context.sites.end(),
                              [&](const MergeSite& s) { return rust_read_again(s, name, source); }))
      return withhold("pass_mode", name);
    return RustParameter{name + ": " + std::string(kPlaceholder), name};
  }
  if (passes_by_copy(*type)) {
    // A copy of the value would take the change, not the caller's variable; a `&mut` passed on
    // still reaches what the caller's points to.
    if (any_mutable && !type->starts_with("&mut ") &&
        (is_primitive(*type) ? changes_unless_by_method : changes))
      return withhold("pass_mode", name);
    return RustParameter{name + ": " + *type, name};
  }
  // A `mut` binding may be changed through its methods; the helper must change the caller's.
  if (any_mutable && !all_mutable && changes)
    return withhold("pass_mode", name);
  if (moves && !any_mutable)
    return RustParameter{name + ": " + *type, name};
  const std::string lend = all_mutable ? "&mut " : "&";
  return RustParameter{name + ": " + lend + *type, lend + name};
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

Offered<RenderedExtract> render_rust_extract(const ExtractRenderContext& context) {
  if (context.sites.empty() || context.sites.front().statements.empty())
    return withhold("no_sites");
  const MergeSite& first = context.sites.front();
  // A name only the copy's function can see (a local fn, macro, import or closure) would be
  // unknown in the helper, and copies of the same text may mean different items.
  if (const auto name = rust_local_item_use(context.sites, context.source))
    return withhold("local_item", *name);
  const auto placement = rust_helper_placement(context.sites, context.source);
  if (!placement)
    return withhold("placement");

  const bool moves = std::all_of(context.sites.begin(), context.sites.end(), ends_function_body);
  bool uses_placeholder = false;
  std::vector<std::string> declarations;
  std::vector<std::string> arguments;
  if (!placement->self_parameter.empty())
    declarations.push_back(placement->self_parameter);
  for (const auto& name : context.parameters) {
    auto parameter =
        parameter_for(name, context, moves, placement->self_parameter, uses_placeholder);
    if (!parameter)
      return std::unexpected(std::move(parameter.error()));
    declarations.push_back(std::move(parameter->declaration));
    arguments.push_back(std::move(parameter->argument));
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
    // Every copy's function must hand on the same type, as one helper returns one: two types
    // read differently leave nothing to write, one that cannot be read leaves the placeholder.
    std::optional<std::string> type;
    bool unreadable = false;
    for (const auto& site : context.sites) {
      auto other = tail_type(site, context.source);
      if (!other)
        unreadable = true;
      else if (type && *other != *type)
        return withhold("type_disagrees", "the value handed on");
      else
        type = std::move(other);
    }
    if (unreadable)
      type.reset();
    if (!type)
      uses_placeholder = true;
    if (type != "()")
      return_clause = " -> " + type.value_or(std::string(kPlaceholder));
  }

  // A type nobody could read inside a generic function may name its generic parameters, which
  // no helper beside it can write: the placeholder could never be filled.
  if (uses_placeholder &&
      std::any_of(context.sites.begin(), context.sites.end(), [&](const MergeSite& s) {
        return rust_function_is_generic(*s.enclosing_function, context.source);
      }))
    return withhold("generic_placeholder");

  std::string name = generated_helper_name("extracted_from_cluster_", context.cluster_id);
  const std::string& indent = placement->indent;
  std::string helper = placement->attributes;
  // The helper runs where the copies ran: in an unsafe block or fn, or in a const fn (where
  // older compilers take no `&mut`).
  const std::string qualifiers = rust_helper_qualifiers(context.sites, context.source);
  if (qualifiers.starts_with("const") &&
      std::any_of(arguments.begin(), arguments.end(),
                  [](const std::string& a) { return a.starts_with("&mut "); }))
    return withhold("const_mut_borrow");
  helper += indent + qualifiers + "fn " + name + "(" +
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
    // Where the helper is not compiled with it (under a cfg, or inside an impl that has one)
    // the alias must not become an unused item.
    if (!placement->attributes.empty() || placement->module_insert_at != placement->insert_at)
      alias += placement->module_indent + "#[allow(dead_code)]\n";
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
