#include "core/refactor/rust/extract.h"

#include "core/base/text.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"
#include "core/refactor/rust/bindings.h"
#include "core/refactor/rust/call_types.h"
#include "core/refactor/rust/facts.h"
#include "core/refactor/rust/passing.h"
#include "core/refactor/rust/placement.h"
#include "core/refactor/rust/scope_facts.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace kovrix::core::refactor {

namespace {

constexpr std::string_view kPlaceholder = "KovrixTodo";

struct RustParameter {
  std::string declaration; // "name: Type"
  std::string argument;    // "name", "&name" or "&mut name"
};

// The crates whose methods the copies' code can call: a method declared only in a crate the
// copies' crate does not depend on proves nothing about the one called.
RustCrateScope crate_scope(const ExtractRenderContext& context) {
  return context.declarations ? context.declarations->rust_crate_scope(context.path)
                              : RustCrateScope();
}

// Where a type's name is looked up: the workspace's declarations in the crates the copies'
// file reaches.
RustTypeReach type_reach(const ExtractRenderContext& context) {
  return {context.declarations, crate_scope(context)};
}

// Whether the helper declares the generics of the copies' functions, so that types naming them
// can be written.
bool generics_carried(const ExtractRenderContext& context) {
  return rust_carried_generics(context.sites, context.source).has_value();
}

// The one type every copy's function gives `name` where the copy begins (or, with `at_end`,
// where it ends): none when some copy's cannot be read (the placeholder stands for it), and no
// answer at all (`disagree`) when two copies read different types, which no single helper can
// take. What the function does not show, a call of the workspace's own code may: its
// declarations say the type.
std::optional<std::string> agreed_type(const std::string& name, const ExtractRenderContext& context,
                                       bool& disagree, bool at_end = false) {
  const bool carried = generics_carried(context);
  const RustWiderTypes wider =
      rust_workspace_types(context.source, context.declarations, crate_scope(context));
  std::optional<std::string> agreed;
  bool unknown = false;
  for (const auto& site : context.sites) {
    const SiteRange span = statement_span(site);
    const auto at = static_cast<std::uint32_t>(at_end ? span.end_byte : span.start_byte);
    auto type = rust_known_type(*site.enclosing_function, name, at, context.source, &wider);
    if (!type && context.declarations != nullptr)
      type = rust_workspace_local_type(*site.enclosing_function, name, at, context.source,
                                       *context.declarations, crate_scope(context));
    if (type && !rust_type_is_portable(*type, *site.enclosing_function, context.source, carried))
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

// `node` token by token with each literal replaced by its kind: a literal's value changes no
// type, while its suffix is part of its kind's text.
void append_token_shape(std::string& shapes, TSNode node, std::string_view source) {
  lang::walk_tree(
      node, [](TSNode n) { return lang::all_children(n); },
      [&](TSNode token) {
        const std::string_view kind = ts_node_type(token);
        const bool literal = kind == "integer_literal" || kind == "float_literal" ||
                             kind == "string_literal" || kind == "char_literal" ||
                             kind == "raw_string_literal";
        if (literal) {
          const auto text = node_text(token, source).value_or("");
          const auto suffix = text.find_first_of("iuf", text.starts_with("0x") ? 2 : 0);
          shapes += std::string(kind);
          if (kind != "string_literal" && kind != "raw_string_literal" &&
              suffix != std::string_view::npos)
            shapes += text.substr(suffix);
          shapes += ' ';
          return lang::Walk::Skip;
        }
        if (ts_node_child_count(token) != 0)
          return lang::Walk::Descend;
        shapes += std::string(node_text(token, source).value_or("")) + " ";
        return lang::Walk::Skip;
      });
}

// Whether a binding's value leaves type parameters for later code to settle: an empty standard
// collection, a default, or a conversion whose result type the use decides (`collect`, `parse`,
// `into`, `sum`...). Two functions that bind a name alike then give it one type only where they
// also use it alike.
bool leaves_type_to_inference(TSNode value, std::string_view source) {
  static constexpr std::string_view kOpenCollections[] = {
      "Vec", "VecDeque", "HashMap", "HashSet", "BTreeMap", "BTreeSet", "BinaryHeap", "LinkedList"};
  static constexpr std::string_view kOpenMethods[] = {
      "collect", "parse", "into", "try_into", "sum", "product", "unwrap_or_default", "default"};
  bool open = false;
  lang::walk_named(value, [&](TSNode node) {
    if (lang::kind_is(node, "closure_expression"))
      return lang::Walk::Skip;
    if (lang::kind_is(node, "macro_invocation")) {
      // `vec![]` with nothing in it.
      const auto macro = lang::field_child(node, "macro");
      const auto tokens = lang::first_named_child_of_kind(node, "token_tree");
      open = macro && node_text(*macro, source) == "vec" && tokens &&
             lang::named_children(*tokens).empty();
    } else if (lang::kind_is(node, "scoped_identifier")) {
      const auto path = lang::field_child(node, "path");
      const auto member = lang::field_child(node, "name");
      const auto owner = path ? node_text(*path, source) : std::nullopt;
      const auto called = member ? node_text(*member, source) : std::nullopt;
      open = owner && called &&
             ((std::find(std::begin(kOpenCollections), std::end(kOpenCollections), *owner) !=
                   std::end(kOpenCollections) &&
               (*called == "new" || *called == "with_capacity" || *called == "default")) ||
              *called == "default" || *called == "from_iter");
    } else if (lang::kind_is(node, "field_expression") &&
               lang::kind_is(ts_node_parent(node), "call_expression")) {
      const auto method = lang::field_child(node, "field");
      const auto called = method ? node_text(*method, source) : std::nullopt;
      open = called && std::find(std::begin(kOpenMethods), std::end(kOpenMethods), *called) !=
                           std::end(kOpenMethods);
    } else if (lang::kind_is(node, "identifier")) {
      open = node_text(node, source) == "None";
    }
    return open ? lang::Walk::Stop : lang::Walk::Descend;
  });
  return open;
}

using text::holds_word;

// The methods that put a value into a collection, and so settle its element type.
constexpr std::string_view kInflowMethods[] = {
    "push",   "push_back", "push_front",        "insert", "extend",
    "append", "entry",     "extend_from_slice", "resize"};

bool is_inflow_method(std::string_view method) {
  return std::find(std::begin(kInflowMethods), std::end(kInflowMethods), method) !=
         std::end(kInflowMethods);
}

// Whether `node` is a place where `name`'s inferred type may be settled: a value put into it
// by an inflow method, an assignment to it, `&mut name`, or `name` handed to a call (whose
// parameter type may decide it), or a mention of it among a macro's tokens.
bool settles_type(TSNode node, std::string_view name, std::string_view source) {
  const auto is_name = [&](std::optional<TSNode> n) {
    return n && lang::kind_is(*n, "identifier") && node_text(*n, source) == name;
  };
  if (lang::kind_is(node, "call_expression")) {
    const auto callee = lang::field_child(node, "function");
    if (callee && lang::kind_is(*callee, "field_expression") &&
        is_name(lang::field_child(*callee, "value")))
      if (const auto method = lang::field_child(*callee, "field"))
        return is_inflow_method(node_text(*method, source).value_or(""));
    if (const auto arguments = lang::field_child(node, "arguments"))
      for (const TSNode argument : lang::named_children(*arguments))
        if (is_name(argument))
          return true;
    return false;
  }
  if (lang::kind_is(node, "assignment_expression"))
    return is_name(lang::field_child(node, "left"));
  if (lang::kind_is(node, "reference_expression"))
    return lang::first_named_child_of_kind(node, "mutable_specifier") &&
           is_name(lang::field_child(node, "value"));
  return lang::kind_is(node, "token_tree") && holds_word(node_string(node, source), name);
}

// The statements of `function` outside the copy (`span`) that may settle `name`'s inferred
// type, shaped as `append_token_shape` does.
std::string settling_shapes(TSNode function, std::string_view name, SiteRange span,
                            std::string_view source) {
  std::string shapes;
  const auto body = lang::field_child(function, "body");
  if (!body)
    return shapes;
  lang::walk_named(*body, [&](TSNode node) {
    if (ts_node_start_byte(node) >= span.start_byte && ts_node_end_byte(node) <= span.end_byte)
      return lang::Walk::Skip;
    if (!lang::kind_is(ts_node_parent(node), "block"))
      return lang::Walk::Descend;
    // A statement that holds the copy is looked into, not taken whole.
    if (ts_node_start_byte(node) <= span.start_byte && span.end_byte <= ts_node_end_byte(node))
      return lang::Walk::Descend;
    bool settles = false;
    lang::walk_named(node, [&](TSNode n) {
      settles = settles_type(n, name, source);
      return settles ? lang::Walk::Stop : lang::Walk::Descend;
    });
    if (settles) {
      append_token_shape(shapes, node, source);
      shapes += "\n";
    }
    return lang::Walk::Skip;
  });
  return shapes;
}

// The bindings of `name` in `function`, shaped as `append_token_shape` does: two copies whose
// functions bind it alike give it the same type even where that type cannot be read.
std::string binding_shapes(TSNode function, std::string_view name, std::string_view source,
                           int depth = 0) {
  std::string shapes;
  for (const TSNode node : rust_bindings_of(function, name, source)) {
    append_token_shape(shapes, node, source);
    shapes += "\n";
    // A value built from other locals (`let x = a.get();`) has their types in it: two copies
    // agree only where those locals are bound alike too.
    if (const auto value = lang::field_child(node, "value"); value && depth < 2)
      lang::walk_named(*value, [&](TSNode n) {
        if (lang::kind_is(n, "closure_expression"))
          return lang::Walk::Skip;
        if (lang::kind_is(n, "identifier") && node_text(n, source) != name)
          shapes += "[" +
                    binding_shapes(function, node_text(n, source).value_or(""), source, depth + 1) +
                    "]";
        return lang::Walk::Descend;
      });
  }
  return shapes;
}

// Whether some binding of `name` in `function` leaves its type to inference.
bool binds_open_type(TSNode function, std::string_view name, std::string_view source) {
  const auto bindings = rust_bindings_of(function, name, source);
  return std::any_of(bindings.begin(), bindings.end(), [&](TSNode binding) {
    const auto value = lang::field_child(binding, "value");
    return lang::kind_is(binding, "let_declaration") && value &&
           !lang::field_child(binding, "type") && leaves_type_to_inference(*value, source);
  });
}

// Whether the copy puts into `name` a value of a type every copy's function agrees on
// (`out.push(seed)` with `seed: u8`), which settles a collection's element type the same way
// in every copy.
bool copy_settles_type(const std::string& name, const ExtractRenderContext& context) {
  const std::string_view source = context.source;
  bool settled = false;
  for (const TSNode statement : context.sites.front().statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (settled || !lang::kind_is(node, "call_expression"))
        return settled ? lang::Walk::Stop : lang::Walk::Descend;
      const auto callee = lang::field_child(node, "function");
      const auto arguments = lang::field_child(node, "arguments");
      if (!callee || !arguments || !lang::kind_is(*callee, "field_expression"))
        return lang::Walk::Descend;
      const auto receiver = lang::field_child(*callee, "value");
      const auto method = lang::field_child(*callee, "field");
      const std::string called = method ? node_string(*method, source) : std::string();
      if (!receiver || node_text(*receiver, source) != name ||
          (called != "push" && called != "push_back" && called != "push_front"))
        return lang::Walk::Descend;
      const auto values = lang::named_children(*arguments);
      if (values.size() != 1 || !lang::kind_is(values.front(), "identifier"))
        return lang::Walk::Descend;
      bool disagree = false;
      settled =
          agreed_type(node_string(values.front(), source), context, disagree, true).has_value();
      return settled ? lang::Walk::Stop : lang::Walk::Descend;
    });
  return settled;
}

// Whether every binding of `name` in `function` is a `let` of a literal, or of an array or
// tuple of literals (`[0u8; 4]`), whose value drops as plain data whatever its type is written.
bool binds_plain_literal(TSNode function, std::string_view name, std::string_view source) {
  const auto bindings = rust_bindings_of(function, name, source);
  return !bindings.empty() && std::all_of(bindings.begin(), bindings.end(), [&](TSNode binding) {
    const auto value = lang::field_child(binding, "value");
    if (!lang::kind_is(binding, "let_declaration") || !value)
      return false;
    bool plain = true;
    lang::walk_named(*value, [&](TSNode node) {
      static constexpr std::string_view kPlain[] = {
          "array_expression", "tuple_expression", "integer_literal", "float_literal",
          "boolean_literal",  "char_literal",     "string_literal",  "string_content",
          "escape_sequence",  "unary_expression", "unit_expression", "parenthesized_expression"};
      plain =
          std::find(std::begin(kPlain), std::end(kPlain), ts_node_type(node)) != std::end(kPlain);
      return plain ? lang::Walk::Descend : lang::Walk::Stop;
    });
    return plain;
  });
}

// `&mut T` (or `&'a mut T`) written as the shared reference `&T`.
std::string rust_shared_reference_type(std::string_view type) {
  const std::size_t at = type.find("mut ");
  std::string shared(type);
  if (type.starts_with('&') && at != std::string_view::npos)
    shared.erase(at, 4);
  return shared;
}

// Where the copies' functions do not write the type of `name`, one placeholder must stand for one
// type: the functions must bind the name alike, and settle the type alike.
std::optional<Withheld> rust_type_unproven(const std::string& name,
                                           const ExtractRenderContext& context) {
  const std::string_view source = context.source;
  const MergeSite& first = context.sites.front();
  const std::string shapes = binding_shapes(*first.enclosing_function, name, source);
  for (const auto& site : context.sites)
    if (binding_shapes(*site.enclosing_function, name, source) != shapes)
      return Withheld{"type_unproven", name};
  // A binding that leaves the type to its uses gives one type only where the copy itself
  // settles it, or the code around the copies settles it alike.
  if (binds_open_type(*first.enclosing_function, name, source) &&
      !copy_settles_type(name, context)) {
    const std::string settling =
        settling_shapes(*first.enclosing_function, name, statement_span(first), source);
    for (const auto& site : context.sites)
      if (settling_shapes(*site.enclosing_function, name, statement_span(site), source) != settling)
        return Withheld{"type_unproven", name + " takes its type from code the copies differ in"};
  }
  return std::nullopt;
}

// What decides how `name` is passed: its agreed type, its uses in the copy, and its bindings.
struct RustPassFacts {
  std::optional<std::string> type;
  RustUses uses;
  bool any_mutable = false;
  bool all_mutable = false;
  bool lent_reference = false; // a `&mut` the caller holds
  bool changes = false;
  bool copied = false;
  bool read_again = false;
};

// Whether the caller's `name`, in every copy, is bound by a plain `let name = &mut ..;` whose
// block holds the copy: a `&mut`, whatever type the engine could not read.
bool bound_to_mutable_borrow(const std::string& name, const ExtractRenderContext& context) {
  for (const MergeSite& site : context.sites) {
    const SiteRange span = statement_span(site);
    std::optional<TSNode> last;
    for (const TSNode binding : rust_bindings_of(*site.enclosing_function, name, context.source))
      if (ts_node_end_byte(binding) <= span.start_byte &&
          (!last || ts_node_start_byte(binding) > ts_node_start_byte(*last)))
        last = binding;
    if (!last || !kind_is(*last, "let_declaration"))
      return false;
    const TSNode block = ts_node_parent(*last);
    if (ts_node_is_null(block) || ts_node_end_byte(block) < span.end_byte)
      return false;
    const auto value = lang::field_child(*last, "value");
    if (!value || !kind_is(*value, "reference_expression"))
      return false;
    const auto parts = lang::all_children(*value);
    if (std::none_of(parts.begin(), parts.end(),
                     [](TSNode c) { return kind_is(c, "mutable_specifier"); }))
      return false;
  }
  return true;
}

RustPassFacts rust_pass_facts(const std::string& name, const ExtractRenderContext& context,
                              std::optional<std::string> type, RustUses uses) {
  const std::string_view source = context.source;
  const MergeSite& first = context.sites.front();
  RustPassFacts facts{std::move(type), std::move(uses)};
  std::size_t mutable_sites = 0;
  for (const auto& site : context.sites)
    if (rust_declared_mutable(*site.enclosing_function, name, source))
      ++mutable_sites;
  facts.any_mutable = mutable_sites > 0;
  facts.all_mutable = mutable_sites == context.sites.size();
  facts.lent_reference =
      facts.type ? facts.type->starts_with("&mut ") : bound_to_mutable_borrow(name, context);
  // Whether the copy may change the value: through a `mut` binding, or through a `&mut` it
  // holds, by a write, a `&mut`, or a method that takes (or is not proven not to take) `&mut self`.
  facts.changes =
      (facts.any_mutable || facts.lent_reference) &&
      (rust_run_writes_through(first.statements, name, source, false) || facts.uses.lent_mutably ||
       facts.uses.mutating_method || facts.uses.unproven_receiver);
  facts.copied = facts.type && rust_type_is_copy(*facts.type, first.statements.front(), source,
                                                 type_reach(context));
  facts.read_again =
      std::any_of(context.sites.begin(), context.sites.end(),
                  [&](const MergeSite& s) { return rust_read_again(s, name, source); });
  return facts;
}

// A borrow of the value, or of a part of it, that the caller takes before a copy and uses after
// it: a mutable one first.
std::optional<RustHeldBorrow> rust_borrow_held_by_caller(const std::string& name,
                                                         const ExtractRenderContext& context) {
  std::optional<RustHeldBorrow> found;
  const RustCrateScope scope = crate_scope(context);
  for (const auto& site : context.sites)
    if (auto held =
            rust_borrow_held_across(site, name, context.source, context.declarations, scope))
      if (!found || (found->shared && !held->shared))
        found = std::move(held);
  return found;
}

std::unexpected<Withheld> rust_borrow_conflict(const std::string& name,
                                               const RustHeldBorrow& held) {
  return withhold("borrow_conflict", name + " is borrowed by " + held.by);
}

// A parameter every use of which works through a reference: lent, or copied where nothing
// changes it.
Offered<RustParameter> rust_parameter_used_by_reference(const std::string& name,
                                                        const std::string& written,
                                                        const RustPassFacts& facts,
                                                        const ExtractRenderContext& context) {
  if (facts.lent_reference) {
    // A `&mut` the caller holds is passed on as it is (a reborrow) where the copy changes
    // through it, and as a shared reborrow where it only reads: a shared borrow the caller
    // keeps across the call can live beside the second, not the first.
    const auto held = rust_borrow_held_by_caller(name, context);
    if (facts.changes) {
      if (held)
        return rust_borrow_conflict(name, *held);
      return RustParameter{name + ": " + written, name};
    }
    if (held && !held->shared)
      return rust_borrow_conflict(name, *held);
    return RustParameter{name + ": " + rust_shared_reference_type(written), name};
  }
  // A copied value that nothing changes is passed as a copy; reading it needs no borrow but
  // one that is not mutable.
  if (facts.copied && !facts.changes) {
    if (facts.any_mutable)
      if (const auto held = rust_borrow_held_by_caller(name, context); held && !held->shared)
        return rust_borrow_conflict(name, *held);
    return RustParameter{name + ": " + written, name};
  }
  if (facts.changes) {
    if (!facts.all_mutable)
      return withhold("pass_mode", name + " is changed but not bound `mut` in every copy");
    if (const auto held = rust_borrow_held_by_caller(name, context))
      return rust_borrow_conflict(name, *held);
    return RustParameter{name + ": &mut " + written, "&mut " + name};
  }
  // A binding that is not `mut` can only be borrowed shared, which a `&` lives beside.
  if (facts.any_mutable)
    if (const auto held = rust_borrow_held_by_caller(name, context); held && !held->shared)
      return rust_borrow_conflict(name, *held);
  return RustParameter{name + ": &" + written, "&" + name};
}

// A parameter a use of which needs the value: a copy of it, or the value itself when the caller
// is done with it.
Offered<RustParameter> rust_parameter_used_by_value(const std::string& name,
                                                    const std::string& written,
                                                    const RustPassFacts& facts,
                                                    const ExtractRenderContext& context) {
  const std::string_view source = context.source;
  const MergeSite& first = context.sites.front();
  const RustUses& uses = facts.uses;
  if (uses.inside_macro && !facts.copied)
    return withhold("use_unclassified", name + ": " + *uses.inside_macro);
  if (facts.copied || facts.lent_reference) {
    // The helper's parameter has the caller's own type, so each use means what it meant. A
    // change made to a copy would not reach the caller's variable.
    if (facts.changes && !facts.lent_reference && facts.read_again)
      return withhold("pass_mode", name + " is changed in the copy and read again");
    // A `&mut` handed on reborrows the whole value; a copy reads all of it.
    if (const auto held = facts.lent_reference || facts.any_mutable
                              ? rust_borrow_held_by_caller(name, context)
                              : std::nullopt;
        held && (facts.lent_reference || !held->shared))
      return rust_borrow_conflict(name, *held);
    const std::string binding = facts.changes && !facts.lent_reference ? "mut " : "";
    return RustParameter{binding + name + ": " + written, name};
  }
  // Only the value itself fits a method not proven to borrow its receiver.
  const auto refuse_move = [&](std::string_view reason, const std::string& why) {
    if (uses.unproven_receiver)
      return withhold("receiver_unproven", name + ": " + *uses.unproven_receiver +
                                               " is not proven to borrow its receiver, and " + why);
    return withhold(std::string(reason), name + " " + why);
  };
  if (facts.read_again)
    return refuse_move("pass_mode", "is used by value and read again");
  if (const auto held = rust_borrow_held_by_caller(name, context))
    return rust_borrow_conflict(name, *held);
  // Moved into the helper, the value is dropped when the helper returns rather than where the
  // caller's scope ends: that changes nothing where the copy ends that scope, or where its drop
  // runs no code (a guard, a file or a type that cannot be read may).
  const bool drop_unchanged =
      uses.moved_whenever_run || binds_plain_literal(*first.enclosing_function, name, source) ||
      std::all_of(context.sites.begin(), context.sites.end(),
                  [&](const MergeSite& s) { return rust_run_ends_scope_of(s, name, source); });
  if (!drop_unchanged &&
      (!facts.type || !rust_type_drop_is_plain(*facts.type, first.statements.front(), source,
                                               type_reach(context))))
    return refuse_move("drop_unproven",
                       "would be moved into the helper, and its type is not known to drop as "
                       "plain data");
  const std::string binding =
      facts.any_mutable &&
              (facts.changes || rust_run_writes_through(first.statements, name, source, true))
          ? "mut "
          : "";
  return RustParameter{binding + name + ": " + written, name};
}

std::optional<std::string> literal_type_from_operands(const std::string& name,
                                                      const ExtractRenderContext& context);

// A parameter passed the way every use of it in the copy proves right, typed as the copies'
// functions say; withheld where no mode fits every use, or the fit cannot be shown without a
// type checker:
// - lent (`&`, or `&mut` where the copy changes it through a `mut` binding) when every use
//   works through a reference: a receiver of a method proven to borrow its receiver, a field,
//   an index, a formatting argument; a `&mut` the caller holds is handed on, as `&` where the
//   copy only reads through it;
// - by value when a use needs the value (an operand, an argument, a consuming method or one
//   not proven to borrow, `&x`, `*x`), and the type is known to be copied, or the caller does
//   not read the value again (not after the copy, not in a later copy, not in the next turn of
//   a loop around it) and its drop runs no code that moving it earlier could reorder;
// - never in a way that conflicts with a borrow the caller takes of the value, or of a part of
//   it, before a copy and uses after it: a mutable one allows none, a shared one allows `&` and
//   copies.
Offered<RustParameter> parameter_for(const std::string& name, const ExtractRenderContext& context,
                                     std::string_view self_parameter, int& placeholders) {
  const std::string_view source = context.source;
  const MergeSite& first = context.sites.front();
  bool disagree = false;
  auto type = agreed_type(name, context, disagree);
  if (disagree)
    return withhold("type_disagrees", name);
  if (!type && std::all_of(context.sites.begin(), context.sites.end(), [&](const MergeSite& s) {
        return binds_plain_literal(*s.enclosing_function, name, source);
      }))
    type = literal_type_from_operands(name, context);
  if (!type)
    if (auto refusal = rust_type_unproven(name, context))
      return std::unexpected(std::move(*refusal));
  RustUses uses = rust_uses_in_run(first, name, source, context.declarations, crate_scope(context),
                                   context.path);
  if (uses.unclassified)
    return withhold("use_unclassified", name + ": " + *uses.unclassified);
  const RustPassFacts facts = rust_pass_facts(name, context, std::move(type), std::move(uses));

  // A helper that borrows `self` cannot also take a value that borrows from it; a value whose
  // type can hold no borrow (`self.name.to_string()`) took none.
  if (!self_parameter.empty() &&
      !(facts.type && rust_type_holds_no_borrow(*facts.type, first.statements.front(), source,
                                                type_reach(context)))) {
    const bool mutable_self = self_parameter.find("mut") != std::string_view::npos;
    for (const auto& site : context.sites)
      if (rust_binding_borrows_self(*site.enclosing_function, name, source, !mutable_self) &&
          !(mutable_self && facts.copied && !facts.type->starts_with('&')))
        return withhold("borrows_self", name);
  }
  // A `&mut` whose pointee could not be read keeps its reference around the placeholder.
  const std::string written = facts.type.value_or(
      facts.lent_reference ? "&mut " + std::string(kPlaceholder) : std::string(kPlaceholder));
  if (!facts.type)
    ++placeholders;

  if (facts.uses.by_value || facts.uses.borrowed_or_dereferenced)
    return rust_parameter_used_by_value(name, written, facts, context);
  return rust_parameter_used_by_reference(name, written, facts, context);
}

// A parameter typed with an elided lifetime (`Spark<'_>`) takes a lifetime of its own, unrelated
// to any the caller's code relates it to. That holds only where no value can carry it out of the
// helper: not through a value handed on (or a type still to be filled in), nor into another
// parameter whose type, past its own reference, holds a lifetime. The parameter's name where one
// could; none otherwise.
std::optional<std::string> lifetime_carried_out(const std::vector<std::string>& declarations,
                                                bool hands_on_or_unfilled) {
  const auto type_of = [](std::string_view declaration) {
    const std::size_t colon = declaration.find(": ");
    return colon == std::string_view::npos ? std::string_view() : declaration.substr(colon + 2);
  };
  for (const std::string& declaration : declarations) {
    if (type_of(declaration).find("'_") == std::string_view::npos)
      continue;
    std::string name(declaration.substr(0, declaration.find(':')));
    if (name.starts_with("mut "))
      name.erase(0, 4);
    if (hands_on_or_unfilled)
      return name;
    for (const std::string& other : declarations) {
      if (&other == &declaration)
        continue;
      std::string_view pointee = type_of(other);
      if (pointee.starts_with("&mut "))
        pointee.remove_prefix(5);
      else if (pointee.starts_with('&'))
        pointee.remove_prefix(1);
      if (pointee.find('\'') != std::string_view::npos ||
          pointee.find('&') != std::string_view::npos)
        return name;
    }
  }
  return std::nullopt;
}

// A trait object's lifetime bound left unwritten is inferred in a function's body but defaults
// to 'static in a signature when the object sits in a box or another owner rather than behind a
// reference: `Box<dyn Compose>` read from a `let` that boxes a borrowing value would reject every
// caller. The parameter's name where a declaration holds such an object; none otherwise.
std::optional<std::string>
trait_object_bound_hardens(const std::vector<std::string>& declarations) {
  for (const std::string& declaration : declarations) {
    const std::size_t colon = declaration.find(": ");
    if (colon == std::string::npos)
      continue;
    const std::string_view type = std::string_view(declaration).substr(colon + 2);
    for (std::size_t at = type.find("dyn "); at != std::string_view::npos;
         at = type.find("dyn ", at + 4)) {
      if (at > 0 &&
          (std::isalnum(static_cast<unsigned char>(type[at - 1])) != 0 || type[at - 1] == '_'))
        continue;
      // Behind a reference the object takes the reference's lifetime, as it did in the body.
      std::string_view before = type.substr(0, at);
      while (!before.empty() && (before.back() == ' ' || before.back() == '('))
        before.remove_suffix(1);
      if (before.ends_with(" mut"))
        before.remove_suffix(4);
      while (!before.empty() && before.back() != '&' && before.back() != '<' &&
             before.back() != ',' && before.back() != ' ')
        before.remove_suffix(1); // a lifetime such as 'a between `&` and the object
      if (before.ends_with('&'))
        continue;
      // The object's own bounds run to the end of its angle brackets or its parentheses.
      int depth = 0;
      std::size_t end = at;
      for (; end < type.size(); ++end) {
        const char c = type[end];
        if (c == '<' || c == '(')
          ++depth;
        else if ((c == '>' || c == ')' || c == ',') && depth == 0)
          break;
        else if (c == '>' || c == ')')
          --depth;
      }
      if (type.substr(at, end - at).find("+ '") == std::string_view::npos) {
        std::string name = declaration.substr(0, declaration.find(':'));
        if (name.starts_with("mut "))
          name.erase(0, 4);
        return name;
      }
    }
  }
  return std::nullopt;
}

// The type of the value a copy ending in a tail expression hands on: the enclosing function's
// return type when the copy ends that function's body; none when it cannot be read.
std::optional<std::string> tail_type(const MergeSite& site, std::string_view source, bool carried) {
  const TSNode function = *site.enclosing_function;
  const auto body = lang::field_child(function, "body");
  if (!body || !ts_node_eq(ts_node_parent(site.statements.back()), *body))
    return std::nullopt;
  const auto returned = lang::field_child(function, "return_type");
  if (!returned)
    return std::string("()");
  const auto text = node_text(*returned, source);
  // An elided lifetime in a return type needs a borrowed parameter to take it from, which the
  // helper may not have.
  if (!text || !rust_type_is_portable(*text, function, source, carried) ||
      text->find("'_") != std::string_view::npos)
    return std::nullopt;
  return std::string(*text);
}

// The return clause of a helper whose copies hand a value on. Every copy's function must hand
// on the same type, as one helper returns one: two types read differently leave nothing to
// write, one that cannot be read leaves the placeholder (counted in `placeholders`).
Offered<std::string> rust_extract_return_clause(const ExtractRenderContext& context,
                                                int& placeholders) {
  std::optional<std::string> type;
  bool unreadable = false;
  for (const auto& site : context.sites) {
    auto other = tail_type(site, context.source, generics_carried(context));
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
    ++placeholders;
  if (type != "()")
    return " -> " + type.value_or(std::string(kPlaceholder));
  return std::string();
}

// The std types whose values own what they hold: with owned arguments they carry no borrow.
constexpr std::string_view kOwnedStdTypes[] = {
    "String",   "Vec",        "VecDeque",   "HashMap",  "HashSet", "BTreeMap",
    "BTreeSet", "BinaryHeap", "LinkedList", "Option",   "Result",  "Box",
    "Rc",       "Arc",        "PathBuf",    "OsString", "CString", "Duration",
    "Instant",  "SystemTime", "Ordering",   "Cell",     "RefCell", "Wrapping"};

// Whether the copy's file declares `name` once, as a struct or enum without generics (and so
// without lifetimes).
bool file_declares_plain_type(TSNode any_node, std::string_view name, std::string_view source) {
  int found = 0;
  bool plain = true;
  lang::walk_named(lang::tree_root(any_node), [&](TSNode node) {
    const bool item = kind_is(node, "struct_item") || kind_is(node, "enum_item") ||
                      kind_is(node, "type_item") || kind_is(node, "union_item");
    if (!item)
      return lang::Walk::Descend;
    if (const auto declared = lang::field_child(node, "name");
        declared && node_text(*declared, source) == name) {
      ++found;
      plain = plain && !kind_is(node, "type_item") && !lang::field_child(node, "type_parameters");
    }
    return lang::Walk::Skip;
  });
  return found == 1 && plain;
}

// Whether a value of `type` is known to hold no borrow, so that a helper can hand it back whatever
// its parameters borrow: no reference, lifetime, pointer or trait object, and every type it names
// is a primitive, an owning std type, or a struct or enum of the copy's file or the workspace
// that declares no lifetime.
bool rust_type_holds_no_borrow(std::string_view type, TSNode any_node, std::string_view source,
                               const WorkspaceDeclarations* declarations) {
  if (type.find_first_of("&'*") != std::string_view::npos || holds_word(type, "dyn") ||
      holds_word(type, "impl") || holds_word(type, "Self") || holds_word(type, "fn"))
    return false;
  // `Vec<_>` is the body's to infer; a signature cannot leave it open.
  if (holds_word(type, "_"))
    return false;
  for (std::size_t at = 0; at < type.size();) {
    if (!text::is_word_char(type[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < type.size() && text::is_word_char(type[end]))
      ++end;
    const std::string_view word = type.substr(at, end - at);
    at = end;
    if (std::isupper(static_cast<unsigned char>(word.front())) == 0)
      continue; // a primitive or a module on the path
    if (std::find(std::begin(kOwnedStdTypes), std::end(kOwnedStdTypes), word) ==
            std::end(kOwnedStdTypes) &&
        !file_declares_plain_type(any_node, word, source) &&
        !(declarations && declarations->rust_type_owns_its_data(word)))
      return false;
  }
  return true;
}

// Whether a `let` value can only make a new owned value, whatever its operands' types are: a
// number, a `format!`, `String::new()`, or a method that counts or converts to an owned string
// (`len`, `count`, `to_string`). Its type may be unreadable, but it borrows nothing.
bool makes_owned_value(TSNode value, std::string_view source) {
  if (kind_is(value, "integer_literal") || kind_is(value, "float_literal"))
    return true;
  if (kind_is(value, "unary_expression")) {
    const auto operand = lang::named_children(value);
    return operand.size() == 1 && node_text(value, source).value_or("").starts_with('-') &&
           makes_owned_value(operand.front(), source);
  }
  if (kind_is(value, "macro_invocation")) {
    const auto macro = lang::field_child(value, "macro");
    return macro && node_text(*macro, source) == "format";
  }
  if (!kind_is(value, "call_expression"))
    return false;
  const auto callee = lang::field_child(value, "function");
  if (!callee)
    return false;
  if (kind_is(*callee, "scoped_identifier"))
    return node_text(*callee, source) == "String::new";
  if (!kind_is(*callee, "field_expression"))
    return false;
  const auto method = lang::field_child(*callee, "field");
  const std::string called = method ? node_string(*method, source) : std::string();
  return called == "len" || called == "count" || called == "to_string";
}

// The element of `let (a, mut b) = (x, y);` that binds `name` at the copy's top level.
std::optional<TSNode> tuple_element_bound(TSNode let, const std::string& name,
                                          std::string_view source) {
  const auto pattern = lang::field_child(let, "pattern");
  const auto value = lang::field_child(let, "value");
  if (!pattern || !value || !kind_is(*pattern, "tuple_pattern") ||
      !kind_is(*value, "tuple_expression"))
    return std::nullopt;
  const auto names = lang::named_children(*pattern);
  const auto elements = lang::named_children(*value);
  if (names.size() != elements.size())
    return std::nullopt;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto children = lang::named_children(names[i]);
    const TSNode identifier =
        kind_is(names[i], "mut_pattern") && !children.empty() ? children.back() : names[i];
    if (kind_is(identifier, "identifier") && node_text(identifier, source) == name)
      return elements[i];
  }
  return std::nullopt;
}

// The value the last `let` of `name` in the copy binds: the whole value, or its element in a
// tuple bound by a tuple of names.
std::optional<TSNode> value_bound_in(const MergeSite& site, const std::string& name,
                                     std::string_view source) {
  std::optional<TSNode> value;
  std::uint64_t last = 0;
  for (const TSNode b : rust_bindings_of(*site.enclosing_function, name, source))
    if (lies_inside(b, statement_span(site))) {
      value = lang::field_child(b, "value");
      last = ts_node_start_byte(b);
    }
  for (const TSNode statement : site.statements)
    if (kind_is(statement, "let_declaration") && ts_node_start_byte(statement) >= last)
      if (const auto element = tuple_element_bound(statement, name, source))
        value = element;
  return value;
}

// Whether the last `let` of `name` in the copy binds a value `makes_owned_value` accepts.
bool binds_owned_value_in(const MergeSite& site, const std::string& name, std::string_view source) {
  const auto value = value_bound_in(site, name, source);
  return value && makes_owned_value(*value, source);
}

// The std methods that return a number, a bool, a reference or a string on every std type that
// has them: what they return drops as plain data.
constexpr std::string_view kPlainResultMethods[] = {
    "len",         "is_empty",  "count",        "contains",       "starts_with",
    "ends_with",   "trim",      "trim_start",   "trim_end",       "as_str",
    "as_bytes",    "to_string", "to_lowercase", "to_uppercase",   "is_some",
    "is_none",     "is_ok",     "is_err",       "into_os_string", "to_path_buf",
    "to_os_string"};

bool is_primitive_scalar(std::string_view type) {
  static constexpr std::string_view kScalars[] = {"u8",  "u16", "u32",  "u64", "u128", "usize",
                                                  "i8",  "i16", "i32",  "i64", "i128", "isize",
                                                  "f32", "f64", "bool", "char"};
  return std::find(std::begin(kScalars), std::end(kScalars), type) != std::end(kScalars);
}

// Whether the value a `let` binds is known to drop as plain data though its type is not written:
// a value `makes_owned_value` accepts, a std method of `kPlainResultMethods` that the workspace
// declares for no type of its own, or a method the workspace declares, in every crate the copy's
// can call, with one return type that drops as plain data.
bool value_drops_plainly(TSNode value, const ExtractRenderContext& context, int depth = 0);

// The type of an identifier where the copy's function shows it.
std::optional<std::string> local_type_at(TSNode node, const ExtractRenderContext& context) {
  if (!kind_is(node, "identifier"))
    return std::nullopt;
  const RustWiderTypes wider =
      rust_workspace_types(context.source, context.declarations, crate_scope(context));
  return rust_known_type(
      *context.sites.front().enclosing_function, node_string(node, context.source),
      static_cast<std::uint32_t>(ts_node_start_byte(node)), context.source, &wider);
}

// The number type a literal bound without a suffix (`let mask = 0xff;`) takes from the copy: an
// arithmetic, bitwise or comparing operator whose other operand is a number of known type
// makes it that type, since numbers of two types never meet in one operator. None where no
// operand tells, or two tell apart.
std::optional<std::string> literal_type_from_operands(const std::string& name,
                                                      const ExtractRenderContext& context) {
  static constexpr std::string_view kSameType[] = {"+", "-",  "*",  "/", "%", "&",  "|",
                                                   "^", "==", "!=", "<", ">", "<=", ">="};
  const MergeSite& first = context.sites.front();
  std::optional<std::string> found;
  bool disagree = false;
  for (const TSNode statement : first.statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (!kind_is(node, "binary_expression"))
        return lang::Walk::Descend;
      const auto op = lang::field_child(node, "operator");
      const auto left = lang::field_child(node, "left");
      const auto right = lang::field_child(node, "right");
      if (!op || !left || !right ||
          std::find(std::begin(kSameType), std::end(kSameType), ts_node_type(*op)) ==
              std::end(kSameType))
        return lang::Walk::Descend;
      const auto is_name = [&](TSNode n) {
        return kind_is(n, "identifier") && node_text(n, context.source) == name;
      };
      const auto other = is_name(*left) ? right : is_name(*right) ? left : std::nullopt;
      if (!other)
        return lang::Walk::Descend;
      const auto type = local_type_at(*other, context);
      if (!type || !is_primitive_scalar(*type) || *type == "bool" || *type == "char")
        return lang::Walk::Descend;
      disagree = disagree || (found && *found != *type);
      found = type;
      return lang::Walk::Descend;
    });
  return disagree ? std::nullopt : found;
}

// Every arm of a match gives one type: an arm that gives a number or a bool fixes it.
bool match_has_scalar_arm(TSNode match) {
  bool fixed = false;
  lang::walk_named(match, [&](TSNode node) {
    if ((kind_is(node, "closure_expression") || kind_is(node, "match_expression")) &&
        !ts_node_eq(node, match))
      return lang::Walk::Skip;
    if (kind_is(node, "match_arm"))
      if (const auto arm_value = lang::field_child(node, "value"))
        fixed = kind_is(*arm_value, "integer_literal") || kind_is(*arm_value, "float_literal") ||
                kind_is(*arm_value, "boolean_literal") || kind_is(*arm_value, "char_literal");
    return fixed ? lang::Walk::Stop : lang::Walk::Descend;
  });
  return fixed;
}

// A comparison gives a bool; arithmetic on values that drop plainly gives such a value.
bool operation_drops_plainly(TSNode operation, const ExtractRenderContext& context, int depth) {
  const std::string_view source = context.source;
  const auto op = lang::field_child(operation, "operator");
  const std::string text = op ? node_string(*op, source) : std::string();
  if (text == "==" || text == "!=" || text == "<" || text == ">" || text == "<=" || text == ">=" ||
      text == "&&" || text == "||")
    return true;
  const auto operand_plain = [&](std::optional<TSNode> operand) {
    if (!operand)
      return false;
    // `!x` and `-x` of a number give a number.
    while (kind_is(*operand, "unary_expression") && ts_node_named_child_count(*operand) == 1 &&
           !node_text(*operand, source).value_or("*").starts_with('*'))
      operand = ts_node_named_child(*operand, 0);
    if (const auto type = local_type_at(*operand, context))
      return rust_type_drop_is_plain(*type, *operand, source, type_reach(context));
    // A local the copy bound before drops as its value does; one bound to a literal is one.
    if (kind_is(*operand, "identifier")) {
      if (binds_plain_literal(*context.sites.front().enclosing_function,
                              node_string(*operand, source), source))
        return true;
      const auto bound =
          value_bound_in(context.sites.front(), node_string(*operand, source), source);
      return bound && value_drops_plainly(*bound, context, depth + 1);
    }
    return value_drops_plainly(*operand, context, depth + 1);
  };
  return operand_plain(lang::field_child(operation, "left")) &&
         operand_plain(lang::field_child(operation, "right"));
}

// What a method call gives: plain data unwrapped, `unwrap_or` of a plain default, a std method
// of `kPlainResultMethods` or of a number the workspace declares no method of that name for, or
// a method the workspace declares, in every crate the copy's can call, with one return type
// that drops as plain data.
bool method_result_drops_plainly(TSNode call, TSNode callee, const ExtractRenderContext& context,
                                 int depth) {
  const std::string_view source = context.source;
  const auto method = lang::field_child(callee, "field");
  if (!method)
    return false;
  const std::string called = node_string(*method, source);
  if ((called == "unwrap" || called == "expect") && depth < 4)
    if (const auto receiver = lang::field_child(callee, "value");
        receiver && value_drops_plainly(*receiver, context, depth + 1))
      return true;
  // `unwrap_or(0)` gives a value of its default's type.
  if (const auto arguments = lang::field_child(call, "arguments");
      called == "unwrap_or" && arguments && lang::named_children(*arguments).size() == 1 &&
      depth < 4) {
    const TSNode fallback = lang::named_children(*arguments).front();
    if (kind_is(fallback, "string_literal") || kind_is(fallback, "boolean_literal") ||
        kind_is(fallback, "char_literal") || value_drops_plainly(fallback, context, depth + 1))
      return true;
  }
  const auto declared = context.declarations
                            ? context.declarations->rust_methods(called, crate_scope(context))
                            : std::vector<const RustMethodDeclaration*>{};
  if (declared.empty()) {
    // Every std method of a number, a bool or a char gives plain data.
    const auto receiver = lang::field_child(callee, "value");
    const auto receiver_type = receiver ? local_type_at(*receiver, context) : std::nullopt;
    return (receiver_type && is_primitive_scalar(*receiver_type)) ||
           std::find(std::begin(kPlainResultMethods), std::end(kPlainResultMethods), called) !=
               std::end(kPlainResultMethods);
  }
  const std::string& type = declared.front()->return_type;
  return std::all_of(declared.begin(), declared.end(),
                     [&](const RustMethodDeclaration* d) { return d->return_type == type; }) &&
         !holds_word(type, "Self") &&
         rust_type_drop_is_plain(type, call, source, type_reach(context));
}

// Whether `expression` names a place of a variable or `self`: through fields, indexes and
// dereferences only, so that borrowing it makes no temporary.
bool borrows_a_place(TSNode expression) {
  for (TSNode at = expression;;) {
    if (kind_is(at, "identifier") || kind_is(at, "self"))
      return true;
    if (kind_is(at, "field_expression") || kind_is(at, "index_expression")) {
      const auto base = kind_is(at, "field_expression")
                            ? lang::field_child(at, "value")
                            : std::optional<TSNode>(ts_node_named_child(at, 0));
      if (!base || ts_node_is_null(*base))
        return false;
      at = *base;
    } else if (kind_is(at, "parenthesized_expression") && ts_node_named_child_count(at) == 1) {
      at = ts_node_named_child(at, 0);
    } else {
      return false;
    }
  }
}

bool value_drops_plainly(TSNode value, const ExtractRenderContext& context, int depth) {
  const std::string_view source = context.source;
  if (makes_owned_value(value, source))
    return true;
  if (kind_is(value, "parenthesized_expression") && depth < 4) {
    const auto inner = lang::named_children(value);
    return inner.size() == 1 && value_drops_plainly(inner.front(), context, depth + 1);
  }
  if (kind_is(value, "match_expression"))
    return match_has_scalar_arm(value);
  // A value read out through a reference or a pointer must be Copy to be bound, and a Copy
  // type has no drop.
  if (kind_is(value, "unary_expression") &&
      node_text(value, source).value_or("").starts_with('*')) {
    const auto operand = lang::named_children(value);
    const auto type = operand.size() == 1 ? local_type_at(operand.front(), context) : std::nullopt;
    return type && (type->starts_with('&') || type->starts_with('*'));
  }
  if (kind_is(value, "binary_expression") && depth < 4)
    return operation_drops_plainly(value, context, depth);
  // A reference has no drop. Only a borrow of a place: a borrowed temporary (`&make()`) lives as
  // long as the binding, and would die with the helper.
  if (kind_is(value, "reference_expression"))
    if (const auto place = lang::field_child(value, "value"))
      return borrows_a_place(*place);
  const auto callee =
      kind_is(value, "call_expression") ? lang::field_child(value, "function") : std::nullopt;
  // An associated function of a number, a bool or a char (`u16::from_str_radix`) gives plain
  // data: the type itself, an Option or a Result of it.
  if (callee && kind_is(*callee, "scoped_identifier"))
    if (const auto path = lang::field_child(*callee, "path"))
      return is_primitive_scalar(node_string(*path, source));
  return callee && kind_is(*callee, "field_expression") &&
         method_result_drops_plainly(value, *callee, context, depth);
}

// A local the helper hands back: how the call binds it again, and its type.
struct RustReturned {
  std::string pattern; // "name" or "mut name"
  std::string type;
};

// The pattern that binds `name` in a `let` at the copy's top level, the last such `let`: a plain
// name or a tuple of plain names. The binding's `mut` is kept; a `ref` or any other pattern
// withholds.
Offered<RustReturned> rust_returned_binding(const std::string& name, const MergeSite& site,
                                            std::string_view source) {
  std::optional<RustReturned> found;
  bool initialised = false;
  for (const TSNode statement : site.statements) {
    if (!kind_is(statement, "let_declaration"))
      continue;
    const auto pattern = lang::field_child(statement, "pattern");
    if (!pattern)
      continue;
    const bool let_mut =
        lang::first_named_child_of_kind(statement, "mutable_specifier").has_value();
    std::vector<TSNode> names;
    if (kind_is(*pattern, "identifier"))
      names.push_back(*pattern);
    else if (kind_is(*pattern, "tuple_pattern"))
      names = lang::named_children(*pattern);
    else
      names.push_back(*pattern);
    for (const TSNode bound : names) {
      const bool is_mut = kind_is(bound, "mut_pattern");
      const auto children = lang::named_children(bound);
      const TSNode identifier = is_mut && !children.empty() ? children.back() : bound;
      if (!kind_is(identifier, "identifier")) {
        if (holds_word(node_string(bound, source), name))
          return withhold("escaping_local",
                          name + " is bound by a pattern the helper cannot hand back");
        continue;
      }
      if (node_text(identifier, source) != name)
        continue;
      found = RustReturned{(let_mut || is_mut ? "mut " : "") + name, {}};
      initialised = lang::field_child(statement, "value").has_value();
    }
  }
  if (!found)
    return withhold("escaping_local", name + " is not bound by a `let` at the copy's top level");
  if (!initialised)
    return withhold("escaping_local", name + " is declared without a value");
  return std::move(*found);
}

// The names the `let`s at the top of the copy bind, in order: plain names and those of tuples.
std::vector<std::string> rust_top_let_names(const MergeSite& site, std::string_view source) {
  std::vector<std::string> names;
  for (const TSNode statement : site.statements) {
    const auto pattern = kind_is(statement, "let_declaration")
                             ? lang::field_child(statement, "pattern")
                             : std::nullopt;
    if (!pattern)
      continue;
    const auto bound = kind_is(*pattern, "tuple_pattern") ? lang::named_children(*pattern)
                                                          : std::vector<TSNode>{*pattern};
    for (const TSNode b : bound) {
      const auto children = lang::named_children(b);
      const TSNode identifier =
          kind_is(b, "mut_pattern") && !children.empty() ? children.back() : b;
      if (kind_is(identifier, "identifier"))
        names.push_back(node_string(identifier, source));
    }
  }
  return names;
}

// The locals a helper must hand back: those the function reads after a copy, with the ones only
// a format string after it names (`println!("{n}")`), which are no identifiers to the parse.
std::vector<std::string> rust_names_to_return(const ExtractRenderContext& context) {
  std::vector<std::string> names;
  const auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(name);
  };
  for (const std::string& name : rust_top_let_names(context.sites.front(), context.source))
    if (std::find(context.returned.begin(), context.returned.end(), name) !=
            context.returned.end() ||
        std::any_of(context.sites.begin(), context.sites.end(),
                    [&](const MergeSite& s) { return rust_read_again(s, name, context.source); }))
      add(name);
  for (const std::string& name : context.returned)
    add(name);
  return names;
}

// The locals the copies declare and their functions read afterwards: the binding the call makes
// of each, with a type that holds no borrow (a borrow of the helper's parameters or locals could
// not outlive it). A type that cannot be read is the placeholder only where the value is made
// new and owned; counted in `placeholders`.
Offered<std::vector<RustReturned>> rust_returned_locals(const ExtractRenderContext& context,
                                                        std::span<const std::string> names,
                                                        int& placeholders) {
  std::vector<RustReturned> returned;
  const MergeSite& first = context.sites.front();
  for (const std::string& name : names) {
    auto binding = rust_returned_binding(name, first, context.source);
    if (!binding)
      return std::unexpected(std::move(binding.error()));
    bool disagree = false;
    auto type = agreed_type(name, context, disagree, true);
    if (disagree)
      return withhold("type_disagrees", name + ", handed back");
    if (type && !rust_type_holds_no_borrow(*type, first.statements.front(), context.source,
                                           context.declarations))
      return withhold("escaping_local",
                      name + " is handed back, and its type " + *type + " may hold a borrow");
    if (!type) {
      if (!binds_owned_value_in(first, name, context.source))
        return withhold("escaping_local",
                        name + " is handed back, and its type is not known to hold no borrow");
      ++placeholders;
    }
    binding->type = type.value_or(std::string(kPlaceholder));
    returned.push_back(std::move(*binding));
  }
  return returned;
}

// Whether nothing runs after the copy in its block: comments, and at most a value that runs no
// code (a literal or a local read as the block's value).
bool run_ends_its_block(const MergeSite& site) {
  const TSNode block = ts_node_parent(site.statements.front());
  if (ts_node_is_null(block) || !kind_is(block, "block"))
    return false;
  const std::uint64_t run_end = ts_node_end_byte(site.statements.back());
  for (const TSNode child : lang::named_children(block)) {
    if (ts_node_start_byte(child) < run_end || kind_is(child, "line_comment") ||
        kind_is(child, "block_comment"))
      continue;
    if (!rust_is_inert_tail(child, block))
      return false;
  }
  return true;
}

// A local the copy binds and the helper does not hand back is dropped when the helper returns,
// before the code after the copy runs, where the copy's function dropped it at the end of its
// block. That changes nothing where the copy ends its block, or where the drop runs no code; a
// guard, a file, a temporary directory or a type that cannot be read may run code the caller's
// later statements rely on. The first such local; none where every one is dropped as before.
std::optional<Withheld> rust_local_dropped_early(const ExtractRenderContext& context,
                                                 std::span<const std::string> returned) {
  if (std::all_of(context.sites.begin(), context.sites.end(), run_ends_its_block))
    return std::nullopt;
  const MergeSite& first = context.sites.front();
  for (const std::string& name : rust_top_let_names(first, context.source)) {
    if (name == "_" || std::find(returned.begin(), returned.end(), name) != returned.end())
      continue;
    bool disagree = false;
    const auto type = agreed_type(name, context, disagree, true);
    const auto value = value_bound_in(first, name, context.source);
    if (type ? rust_type_drop_is_plain(*type, first.statements.front(), context.source,
                                       type_reach(context))
             : !disagree && value && value_drops_plainly(*value, context))
      continue;
    return Withheld{"drop_unproven",
                    name + " would be dropped when the helper returns, before the code after the "
                           "copy runs, and its type is not known to drop as plain data"};
  }
  return std::nullopt;
}

// Whether every copy in a method that owns `self` (`self`, `mut self`) uses it only as `&self`
// serves: fields read and methods proven to borrow it, never moved, lent or changed, so that a
// helper taking `&self` does what the copy did.
bool owned_self_lends(const ExtractRenderContext& context) {
  for (const MergeSite& site : context.sites) {
    const auto parameters = lang::field_child(*site.enclosing_function, "parameters");
    const auto receiver =
        parameters ? lang::first_named_child_of_kind(*parameters, "self_parameter") : std::nullopt;
    if (!receiver || node_string(*receiver, context.source).starts_with('&'))
      continue;
    const RustUses uses = rust_uses_in_run(site, "self", context.source, context.declarations,
                                           crate_scope(context), context.path);
    if (uses.by_value || uses.borrowed_or_dereferenced || uses.lent_mutably ||
        uses.mutating_method || uses.unproven_receiver || uses.inside_macro || uses.unclassified)
      return false;
  }
  return true;
}

// The values of the copy's function that the copy calls (`f(&mut frame)` with `f: F` a
// parameter), in the order first called: the call names no item the helper could see, so each
// becomes a parameter of its own. One the copy also reads as a value is withheld: its passing
// would be decided without the call.
Offered<std::vector<std::string>> rust_called_locals(const ExtractRenderContext& context) {
  std::vector<std::string> called;
  for (const MergeSite& site : context.sites) {
    const SiteRange span = statement_span(site);
    const auto bindings = rust_binding_sites(*site.enclosing_function, context.source);
    for (const TSNode statement : site.statements)
      lang::walk_named(statement, [&](TSNode node) {
        std::optional<TSNode> callee;
        if (kind_is(node, "call_expression")) {
          callee = lang::field_child(node, "function");
        } else if (kind_is(node, "identifier") && kind_is(ts_node_parent(node), "token_tree")) {
          // Among a macro's arguments a call is `name (..)` in tokens, not a call expression;
          // `#name (..)` in `quote!` is a value interpolated before a group of tokens.
          const TSNode before = ts_node_prev_sibling(node);
          const TSNode after = ts_node_next_sibling(node);
          const bool member =
              !ts_node_is_null(before) &&
              (kind_is(before, ".") || kind_is(before, "::") || kind_is(before, "#"));
          if (!member && !ts_node_is_null(after) && kind_is(after, "token_tree") &&
              ts_node_child_count(after) > 0 && kind_is(ts_node_child(after, 0), "("))
            callee = node;
        }
        if (!callee || !kind_is(*callee, "identifier"))
          return lang::Walk::Descend;
        std::string name = node_string(*callee, context.source);
        if (std::find(called.begin(), called.end(), name) != called.end())
          return lang::Walk::Descend;
        // The binding the call reaches, not one the copy declares itself.
        const auto reached = rust_binding_in_scope(bindings, name, ts_node_start_byte(*callee));
        if (reached && !lies_inside(reached->site->site, span))
          called.push_back(std::move(name));
        return lang::Walk::Descend;
      });
  }
  for (const std::string& name : called)
    if (std::find(context.parameters.begin(), context.parameters.end(), name) !=
        context.parameters.end())
      return withhold("local_item", name + " is a value of the function, called");
  return called;
}

// How the helper takes a value of the function that the copies call, by its written type:
// a shared reference or a function pointer is copied; a `&mut` is lent again; a type parameter
// bounded by `Fn` is lent `&`, by `FnMut` `&mut`. Calling what it takes then calls the same
// function. Anything else (a closure's unwritten type, `FnOnce`, `impl Fn`) is withheld.
Offered<RustParameter> called_parameter(const std::string& name,
                                        const ExtractRenderContext& context) {
  bool disagree = false;
  const auto type = agreed_type(name, context, disagree);
  const auto refuse = [&] {
    return withhold("local_item", name + " is a value of the function, called, whose type " +
                                      "the helper cannot take");
  };
  if (!type)
    return refuse();
  const std::string& t = *type;
  if ((t.starts_with('&') && !t.starts_with("&mut ")) || t.starts_with("fn(") ||
      t.starts_with("unsafe fn(") || t.starts_with("extern "))
    return RustParameter{name + ": " + t, name};
  if (t.starts_with("&mut "))
    return RustParameter{name + ": " + t, "&mut *" + name};
  if (!std::all_of(t.begin(), t.end(), [](char c) { return text::is_word_char(c); }))
    return refuse();
  const auto bounds =
      rust_generic_bounds(t, *context.sites.front().enclosing_function, context.source);
  const auto bounded = [&](std::string_view trait) {
    return std::any_of(bounds.begin(), bounds.end(), [&](const std::string& bound) {
      return bound.starts_with(std::string(trait) + "(");
    });
  };
  if (bounded("Fn"))
    return RustParameter{name + ": &" + t, "&" + name};
  if (bounded("FnMut") &&
      std::all_of(context.sites.begin(), context.sites.end(), [&](const MergeSite& site) {
        return rust_declared_mutable(*site.enclosing_function, name, context.source);
      }))
    return RustParameter{name + ": &mut " + t, "&mut " + name};
  return refuse();
}

// How a helper passes on the errors its copies' `?`s passed on: it returns what their functions
// return (`Result<T, E>`, `io::Result<T>`, `Option<T>`) with its own value in place of `T`, and
// the call applies `?` again, which passes the error on unchanged. `wrap` makes the helper's last
// value (`Ok` or `Some`).
struct RustPropagation {
  std::string type;
  std::string wrap;
};

// The one type the copies' functions return, as the helper can write it; "()" where they write
// none. A copy in a closure or an async block leaves that, not its function.
Offered<std::string> rust_functions_return_type(const ExtractRenderContext& context,
                                                const RustHelperPlacement& placement,
                                                const std::string& exit) {
  const auto refuse = [&](const std::string& why) {
    return withhold("control_exit", exit + ": " + why);
  };
  std::optional<std::string> returned;
  for (const auto& site : context.sites) {
    for (TSNode above = ts_node_parent(site.statements.front());
         !ts_node_is_null(above) && !ts_node_eq(above, *site.enclosing_function);
         above = ts_node_parent(above))
      if (kind_is(above, "closure_expression") || kind_is(above, "async_block"))
        return refuse("the copy lies in a closure or an async block");
    const auto type = lang::field_child(*site.enclosing_function, "return_type");
    const auto text = type ? node_text(*type, context.source) : std::string_view("()");
    if (!text ||
        !rust_type_is_portable(*text, *site.enclosing_function, context.source,
                               generics_carried(context)) ||
        text->find("'_") != std::string_view::npos)
      return refuse("the function's return type cannot be written in the helper");
    if (returned && *returned != *text)
      return refuse("the copies' functions return different types");
    returned = std::string(*text);
  }
  if (holds_word(*returned, "Self") && placement.call_prefix.empty())
    return refuse("the return type names `Self`, which the helper does not have");
  return std::move(*returned);
}

Offered<RustPropagation> rust_propagation(const ExtractRenderContext& context,
                                          const RustHelperPlacement& placement,
                                          const std::string& value_type) {
  const auto refuse = [](const std::string& why) {
    return withhold("control_exit", "try_expression: " + why);
  };
  auto returned = rust_functions_return_type(context, placement, "try_expression");
  if (!returned)
    return std::unexpected(std::move(returned.error()));
  const std::string& type = *returned;
  const std::size_t open = type.find('<');
  std::string base = type.substr(0, open);
  while (!base.empty() && base.back() == ' ')
    base.pop_back();
  const std::size_t colons = base.rfind("::");
  const std::string last = colons == std::string::npos ? base : base.substr(colons + 2);
  if (last != "Result" && last != "Option")
    return refuse("the function returns no Result or Option");
  const std::string wrap = last == "Result" ? "Ok" : "Some";
  if (open == std::string::npos || !type.ends_with('>')) {
    if (value_type != "()" || last != "Result")
      return refuse("the function's Result has no value type to replace");
    return RustPropagation{type, wrap};
  }
  // The first argument ends at the first comma (or the closing `>`) outside brackets.
  int depth = 0;
  std::size_t end = open + 1;
  for (; end < type.size() - 1; ++end) {
    const char c = type[end];
    if (c == '<' || c == '(' || c == '[')
      ++depth;
    else if (c == '>' || c == ')' || c == ']')
      --depth;
    else if (c == ',' && depth == 0)
      break;
  }
  return RustPropagation{type.substr(0, open + 1) + value_type + type.substr(end), wrap};
}

// The placeholder alias is a module item: an impl cannot hold it, and one per module is enough.
std::string rust_placeholder_alias(const RustHelperPlacement& placement, std::string_view source) {
  std::string alias;
  if (declares_type_alias(placement.module_items, kPlaceholder, source))
    return alias;
  alias += placement.module_indent + "// TODO: kovrix — replace `KovrixTodo` with real types.\n";
  // Where the helper is not compiled with it (under a cfg, or inside an impl that has one)
  // the alias must not become an unused item.
  if (!placement.attributes.empty() || placement.module_insert_at != placement.insert_at)
    alias += placement.module_indent + "#[allow(dead_code)]\n";
  alias += placement.module_indent + "type KovrixTodo = ();\n";
  alias += "\n";
  return alias;
}

// The name a handed-back local has, without its `mut`.
std::string returned_name(const RustReturned& r) {
  return r.pattern.starts_with("mut ") ? r.pattern.substr(4) : r.pattern;
}

// One item as it is, several as a tuple: how a helper returns its locals and the call binds them.
template <typename Spell>
std::string one_or_tuple(const std::vector<RustReturned>& items, Spell spell) {
  return items.size() == 1 ? spell(items.front()) : "(" + comma_separated(items, spell) + ")";
}

// A free name the copies assign goes into the helper by value and comes back out: the helper
// takes it `mut`, hands its last value back and the call assigns it (`x = helper(x, ..)`). Its
// old value is dropped where the copy dropped it, by the assignment inside. Only for a type known
// to hold no borrow (a borrow of the helper's own could not come back), bound with a value before
// every copy (a value not yet given cannot be passed) and `mut` in each.
Offered<RustReturned> rust_written_name(const std::string& name,
                                        const ExtractRenderContext& context) {
  bool disagree = false;
  const auto type = agreed_type(name, context, disagree);
  if (disagree)
    return withhold("type_disagrees", name);
  const MergeSite& first = context.sites.front();
  if (!type || !rust_type_holds_no_borrow(*type, first.statements.front(), context.source,
                                          context.declarations))
    return withhold("writes_free_name",
                    free_name_written_text(name) + ", and its type is not known to hold no borrow");
  for (const auto& site : context.sites) {
    const auto bindings = rust_binding_sites(*site.enclosing_function, context.source);
    const auto seen = rust_binding_in_scope(bindings, name, statement_span(site).start_byte);
    // A `let` or a parameter that binds the name as its whole pattern, and a `let` with a value.
    const bool plain = seen && seen->binding->steps.empty() &&
                       (seen->site->form == RustBindingForm::Parameter ||
                        (seen->site->form == RustBindingForm::Let &&
                         lang::field_child(seen->site->site, "value").has_value()));
    if (!plain)
      return withhold("writes_free_name",
                      name + " is written, and not bound with a value before every copy");
    if (!seen->binding->mutable_binding)
      return withhold("writes_free_name", name + " is written but not bound `mut` in every copy");
  }
  if (const auto held = rust_borrow_held_by_caller(name, context))
    return rust_borrow_conflict(name, *held);
  return RustReturned{name, *type};
}

// What the helper takes: `self` where the placement gives it, then each free name as every use
// in the copies proves right; the names the copies assign come back (`written`).
struct RustHelperParameters {
  std::vector<std::string> declarations;
  std::vector<std::string> arguments;
  std::vector<RustReturned> written;
};

Offered<RustHelperParameters> rust_helper_parameters(const ExtractRenderContext& context,
                                                     const RustHelperPlacement& placement,
                                                     std::span<const std::string> called,
                                                     int& placeholders) {
  RustHelperParameters parameters;
  if (!placement.self_parameter.empty())
    parameters.declarations.push_back(placement.self_parameter);
  for (const auto& name : context.parameters) {
    if (std::find(context.written.begin(), context.written.end(), name) != context.written.end()) {
      auto written = rust_written_name(name, context);
      if (!written)
        return std::unexpected(std::move(written.error()));
      parameters.declarations.push_back("mut " + name + ": " + written->type);
      parameters.arguments.push_back(name);
      parameters.written.push_back(std::move(*written));
      continue;
    }
    auto parameter = parameter_for(name, context, placement.self_parameter, placeholders);
    if (!parameter)
      return std::unexpected(std::move(parameter.error()));
    parameters.declarations.push_back(std::move(parameter->declaration));
    parameters.arguments.push_back(std::move(parameter->argument));
  }
  for (const auto& name : called) {
    auto parameter = called_parameter(name, context);
    if (!parameter)
      return std::unexpected(std::move(parameter.error()));
    parameters.declarations.push_back(std::move(parameter->declaration));
    parameters.arguments.push_back(std::move(parameter->argument));
  }
  return parameters;
}

// How a helper carries its copies' returns out: it says whether a copy returned, and what, and
// the call returns that from the caller. `Option<R>` where nothing else comes back,
// `ControlFlow<R, T>` where values come back too.
struct RustReturnCarrier {
  std::string function_type;
  bool control_flow = false;
};

constexpr std::string_view kControlFlow = "std::ops::ControlFlow";

// What exits inside these leaves only them.
constexpr std::string_view kOwnExits[] = {"closure_expression", "async_block", "function_item",
                                          "impl_item",          "trait_item",  "mod_item",
                                          "const_item",         "static_item"};

// The returns of the copy that leave its function, in order: none in a closure, an async block
// or a nested item, which leave only those.
std::vector<TSNode> rust_leaving_returns(const MergeSite& site) {
  std::vector<TSNode> found;
  for (const TSNode statement : site.statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (lang::kind_in(node, kOwnExits))
        return lang::Walk::Skip;
      if (kind_is(node, "return_expression"))
        found.push_back(node);
      return lang::Walk::Descend;
    });
  return found;
}

bool is_rust_loop(TSNode node) {
  return kind_is(node, "loop_expression") || kind_is(node, "while_expression") ||
         kind_is(node, "for_expression");
}

// Whether the break or continue `exit` is taken by a loop (or, labelled, a block) inside `span`:
// the innermost loop around it, or the one its label names.
bool loop_exit_stays_inside(TSNode exit, SiteRange span, std::string_view source) {
  const auto label = lang::field_child(exit, "label").or_else([&]() -> std::optional<TSNode> {
    for (const TSNode child : lang::named_children(exit))
      if (kind_is(child, "label"))
        return child;
    return std::nullopt;
  });
  const std::string named = label ? node_string(*label, source) : std::string();
  for (TSNode above = ts_node_parent(exit); !ts_node_is_null(above);
       above = ts_node_parent(above)) {
    if (ts_node_start_byte(above) < span.start_byte || ts_node_end_byte(above) > span.end_byte)
      return false;
    const bool loop = is_rust_loop(above);
    if (named.empty()) {
      if (loop)
        return true;
      continue;
    }
    if (loop || kind_is(above, "block"))
      for (const TSNode child : lang::named_children(above))
        if (kind_is(child, "label") && node_string(child, source) == named)
          return true;
  }
  return false;
}

// The copy's last statement where it is a bare `break;` or `continue;` (a label allowed) after
// others: it stays in the caller, after the call, so that the call never completes where the copy
// never did.
std::optional<TSNode> rust_trailing_loop_exit(const MergeSite& site) {
  const TSNode last = site.statements.back();
  if (site.statements.size() < 2 || !kind_is(last, "expression_statement") ||
      ts_node_named_child_count(last) != 1)
    return std::nullopt;
  const TSNode exit = ts_node_named_child(last, 0);
  if (!kind_is(exit, "break_expression") && !kind_is(exit, "continue_expression"))
    return std::nullopt;
  for (const TSNode child : lang::named_children(exit))
    if (!kind_is(child, "label"))
      return std::nullopt;
  return last;
}

// The breaks and continues of the copy whose loop lies outside it, in order: none in a closure,
// an async block or a nested item, which cannot reach the loop, nor the trailing one the caller
// keeps.
std::vector<TSNode> rust_leaving_loop_exits(const MergeSite& site, std::string_view source) {
  const SiteRange span = statement_span(site);
  const auto trailing = rust_trailing_loop_exit(site);
  std::vector<TSNode> found;
  for (const TSNode statement : site.statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (trailing && ts_node_eq(node, *trailing))
        return lang::Walk::Skip;
      if (lang::kind_in(node, kOwnExits))
        return lang::Walk::Skip;
      if ((kind_is(node, "break_expression") || kind_is(node, "continue_expression")) &&
          !loop_exit_stays_inside(node, span, source))
        found.push_back(node);
      return lang::Walk::Descend;
    });
  return found;
}

// Whether the statement `node` never completes through a break or continue of its own on every
// path: one itself, or an `if`/`else` or `match` each branch of which ends that way.
bool rust_ends_in_loop_exit(TSNode node, int depth = 0) {
  if (depth > 16)
    return false;
  if (kind_is(node, "expression_statement") && ts_node_named_child_count(node) >= 1)
    node = ts_node_named_child(node, 0);
  if (kind_is(node, "break_expression") || kind_is(node, "continue_expression"))
    return true;
  if (kind_is(node, "block")) {
    const auto statements = lang::named_children(node);
    return !statements.empty() && rust_ends_in_loop_exit(statements.back(), depth + 1);
  }
  const auto block_ends = [&](std::optional<TSNode> block) {
    if (!block)
      return false;
    if (kind_is(*block, "else_clause")) {
      const auto inner = lang::named_children(*block);
      return !inner.empty() && rust_ends_in_loop_exit(inner.back(), depth + 1);
    }
    if (!kind_is(*block, "block"))
      return rust_ends_in_loop_exit(*block, depth + 1);
    const auto statements = lang::named_children(*block);
    return !statements.empty() && rust_ends_in_loop_exit(statements.back(), depth + 1);
  };
  if (kind_is(node, "if_expression"))
    return block_ends(lang::field_child(node, "consequence")) &&
           block_ends(lang::field_child(node, "alternative"));
  if (kind_is(node, "match_expression")) {
    const auto body = lang::field_child(node, "body");
    if (!body)
      return false;
    bool any = false;
    for (const TSNode arm : lang::named_children(*body)) {
      if (!kind_is(arm, "match_arm"))
        continue;
      any = true;
      if (!block_ends(lang::field_child(arm, "value")))
        return false;
    }
    return any;
  }
  return false;
}

bool rust_block_value_unused(TSNode block, std::string_view function_type, int depth = 0);

// Whether the value of the statement `statement` is thrown away: it ends with `;`, more follows
// it in its block, or the block's own value is thrown away.
bool rust_statement_value_unused(TSNode statement, std::string_view function_type, int depth) {
  if (ts_node_child_count(statement) > 1)
    return true; // `expr;`
  const TSNode block = ts_node_parent(statement);
  if (ts_node_is_null(block) || !kind_is(block, "block"))
    return false;
  for (TSNode next = ts_node_next_named_sibling(statement); !ts_node_is_null(next);
       next = ts_node_next_named_sibling(next))
    if (!kind_is(next, "line_comment") && !kind_is(next, "block_comment"))
      return true;
  return rust_block_value_unused(block, function_type, depth + 1);
}

// Whether nothing reads the value of `block`: a loop's body, a function body returning `()`, or
// a branch, arm or block whose expression's value is thrown away. A copy that returns on every
// path may end such a block; elsewhere the call, which can complete, would leave the block
// without the value its type needs.
bool rust_block_value_unused(TSNode block, std::string_view function_type, int depth) {
  if (depth > 16)
    return false;
  TSNode parent = ts_node_parent(block);
  if (ts_node_is_null(parent))
    return false;
  if (is_rust_loop(parent))
    return true;
  if (kind_is(parent, "function_item"))
    return function_type == "()";
  TSNode expression = parent;
  if (kind_is(parent, "match_arm")) {
    const TSNode arms = ts_node_parent(parent);
    expression = ts_node_is_null(arms) ? arms : ts_node_parent(arms);
  } else if (kind_is(parent, "if_expression") || kind_is(parent, "else_clause")) {
    while (!ts_node_is_null(ts_node_parent(expression)) &&
           (kind_is(ts_node_parent(expression), "if_expression") ||
            kind_is(ts_node_parent(expression), "else_clause")))
      expression = ts_node_parent(expression);
    if (kind_is(expression, "else_clause"))
      return false;
  } else if (!kind_is(parent, "expression_statement")) {
    return false;
  }
  if (ts_node_is_null(expression))
    return false;
  if (kind_is(expression, "expression_statement"))
    return rust_statement_value_unused(expression, function_type, depth);
  const TSNode statement = ts_node_parent(expression);
  return !ts_node_is_null(statement) && kind_is(statement, "expression_statement") &&
         rust_statement_value_unused(statement, function_type, depth);
}

// Whether a value of the function's return type `type` can come back from the helper to be
// returned as the function's own: not opaque (the helper's `impl Trait` is another type), and
// holding no borrow (the helper's elided lifetimes are not the function's).
bool rust_type_passes_through(std::string_view type) {
  return !holds_word(type, "impl") && type.find('&') == std::string_view::npos &&
         type.find('\'') == std::string_view::npos;
}

// The carrier for copies that return from their function where they do not end its body; the
// function's type must be one the helper can name (no opaque `impl`, no borrow, no `!`), and a `?`
// beside the returns would need a second carrier.
Offered<RustReturnCarrier> rust_return_carrier(const ExtractRenderContext& context,
                                               const RustHelperPlacement& placement,
                                               bool values_come_back) {
  const auto refuse = [](const std::string& why) {
    return withhold("control_exit", "return_expression: " + why);
  };
  if (context.propagates)
    return refuse("the copy also passes errors on with `?`");
  auto type = rust_functions_return_type(context, placement, "return_expression");
  if (!type)
    return std::unexpected(std::move(type.error()));
  if (!rust_type_passes_through(*type) || *type == "!")
    return refuse("the function's return type " + *type + " cannot be carried out of a helper");
  if (std::any_of(context.sites.begin(), context.sites.end(),
                  [](const MergeSite& s) { return rust_leaving_returns(s).empty(); }))
    return refuse("a return leaves a block the helper cannot see");
  for (const MergeSite& site : context.sites)
    if (run_ends_its_block(site) &&
        !rust_block_value_unused(ts_node_parent(site.statements.front()), *type))
      return refuse("the copy ends a block whose value is read, which the call cannot give");
  return RustReturnCarrier{std::move(*type), values_come_back};
}

// What the helper gives back: the value a copy ending in a tail expression hands on, the locals
// its function reads afterwards or the free names it assigns, the errors its `?`s pass on, and
// whether it returned.
struct RustHelperResult {
  bool hands_value_on = false;
  std::string return_clause;
  std::vector<RustReturned> returned;
  // The free names the call assigns again, where `returned` is empty.
  bool assigns = false;
  std::optional<RustPropagation> propagation;
  std::optional<RustReturnCarrier> carrier;
  // The copy ends in a return: the call returns the helper's value.
  bool ends_in_return = false;
  // The breaks and continues the copy takes out to its function's loop, each distinct one as
  // written (`break`, `continue 'rows`): the helper returns `ControlFlow::Break` with `()` for
  // the one exit, or with `true` for the first and `false` for the second, and the call takes it.
  std::vector<std::string> loop_exits;
  // The copy's last statement, a `break;` or `continue;` that the call is followed by instead.
  std::string trailing_exit;
};

// The value the helper ends with: its locals or assigned names, as one value or a tuple.
std::string rust_values_type(const RustHelperResult& result) {
  return result.returned.empty()
             ? std::string("()")
             : one_or_tuple(result.returned, [](const RustReturned& r) { return r.type; });
}

// A copy that ends its block without `;` hands a value on, and the call must do the same. A
// block-like statement (`match`, `if`, a block) followed by more statements hands on nothing, and
// a call in its place needs the `;` it does not have. A `?` or a return in a run that ends a block
// other than its function's body leaves the function, while the helper would return the block's
// value.
Offered<bool> rust_hands_value_on(const ExtractRenderContext& context, int& placeholders,
                                  RustHelperResult& result) {
  const MergeSite& first = context.sites.front();
  const std::uint64_t span_end = ts_node_end_byte(first.statements.back());
  const bool ends_with_semicolon =
      span_end > 0 && span_end <= context.source.size() && context.source[span_end - 1] == ';';
  if (ends_with_semicolon || !rust_run_is_tail(first))
    return false;
  if (context.leaves_loop && !rust_leaving_loop_exits(first, context.source).empty()) {
    // A loop's body has no value: a copy that ends it with an `if`, a `match` or a loop hands
    // on nothing, and so does the call in its place.
    const bool ends_loop_body =
        std::all_of(context.sites.begin(), context.sites.end(), [](const MergeSite& s) {
          const TSNode block = ts_node_parent(s.statements.back());
          const TSNode loop = ts_node_is_null(block) ? block : ts_node_parent(block);
          return kind_is(s.statements.back(), "expression_statement") && !ts_node_is_null(loop) &&
                 is_rust_loop(loop);
        });
    if (ends_loop_body)
      return false;
    return withhold("control_exit", "break_expression: the copy hands a value on");
  }
  if ((context.propagates || context.returns) &&
      std::any_of(context.sites.begin(), context.sites.end(), [&](const MergeSite& s) {
        return !tail_type(s, context.source, generics_carried(context));
      }))
    return withhold("control_exit",
                    std::string(context.propagates ? "try_expression" : "return_expression") +
                        ": the copy hands on a value that is not its function's");
  if (!context.written.empty())
    return withhold("writes_free_name",
                    free_name_written_text(context.written.front()) + ", and hands a value on");
  auto clause = rust_extract_return_clause(context, placeholders);
  if (!clause)
    return std::unexpected(std::move(clause.error()));
  result.return_clause = std::move(*clause);
  return true;
}

// Whether the copy's last statement is `return ..;`: it never ends otherwise.
bool rust_run_ends_in_return(const MergeSite& site) {
  const TSNode last = site.statements.back();
  return kind_is(last, "expression_statement") && ts_node_named_child_count(last) >= 1 &&
         kind_is(ts_node_named_child(last, 0), "return_expression");
}

// A copy that ends in a return becomes `return helper(..);`: the helper returns what the function
// returns, its statements unchanged. Nothing after the copy runs, so nothing comes back but the
// function's value.
Offered<RustHelperResult> rust_returning_result(const ExtractRenderContext& context,
                                                const RustHelperPlacement& placement,
                                                const std::vector<RustReturned>& written) {
  if (!written.empty())
    return withhold("writes_free_name", free_name_written_text(written.front().pattern) +
                                            ", and the copy ends in a return");
  auto type = rust_functions_return_type(context, placement, "return_expression");
  if (!type)
    return std::unexpected(std::move(type.error()));
  if (!rust_type_passes_through(*type))
    return withhold("control_exit", "return_expression: the function's return type " + *type +
                                        " cannot be the helper's");
  RustHelperResult result;
  result.ends_in_return = true;
  if (*type != "()")
    result.return_clause = " -> " + *type;
  return result;
}

// The breaks and continues the copies take out to their loops: the distinct ones the helper
// carries, in order of first use, and the trailing one the caller keeps.
struct RustLoopExits {
  std::vector<std::string> carried;
  std::string trailing;
};

// The loop exits of the copies. Withheld beside a return or a `?` (one carrier for both is not
// built), for a break with a value, for more than two kinds, and where a copy never completes
// other than by a trailing exit: after the call, which always can, code that the compiler saw as
// unreachable would have to type-check.
Offered<RustLoopExits> rust_loop_exits(const ExtractRenderContext& context) {
  RustLoopExits out;
  std::vector<std::string>& exits = out.carried;
  if (!context.leaves_loop)
    return out;
  if (const auto trailing = rust_trailing_loop_exit(context.sites.front()))
    out.trailing = node_string(ts_node_named_child(*trailing, 0), context.source);
  std::string kind;
  const auto refuse = [&](const std::string& why) {
    return withhold("control_exit", kind + ": " + why);
  };
  std::size_t count = 0;
  for (const MergeSite& site : context.sites) {
    const auto found = rust_leaving_loop_exits(site, context.source);
    if (kind.empty() && !found.empty())
      kind = std::string(ts_node_type(found.front()));
    if (&site != &context.sites.front() && found.size() != count)
      return refuse("the copies leave their loops differently");
    count = found.size();
    for (const TSNode exit : found) {
      for (const TSNode child : lang::named_children(exit))
        if (!kind_is(child, "label"))
          return refuse("a break with a value");
      std::string text = node_string(exit, context.source);
      if (std::find(exits.begin(), exits.end(), text) == exits.end())
        exits.push_back(std::move(text));
    }
    if (!found.empty() && out.trailing.empty() && rust_ends_in_loop_exit(site.statements.back()))
      return refuse("the copy never completes, where the call could");
  }
  if (exits.empty())
    return out;
  if (context.returns || context.propagates)
    return refuse("beside a return or a `?`");
  if (exits.size() > 2)
    return refuse("more than two kinds of exit");
  return out;
}

Offered<RustHelperResult> rust_helper_result(const ExtractRenderContext& context,
                                             const RustHelperPlacement& placement,
                                             std::vector<RustReturned> written,
                                             RustLoopExits loop_exits, int& placeholders) {
  // A break would leave the names the copy assigned without their new values.
  if (!loop_exits.carried.empty() && !written.empty())
    return withhold("writes_free_name", free_name_written_text(written.front().pattern) +
                                            ", and the copy leaves its loop");
  if (context.returns && std::all_of(context.sites.begin(), context.sites.end(),
                                     [](const MergeSite& s) { return rust_run_ends_in_return(s); }))
    return rust_returning_result(context, placement, written);
  RustHelperResult result;
  result.loop_exits = std::move(loop_exits.carried);
  result.trailing_exit = std::move(loop_exits.trailing);
  auto hands_on = rust_hands_value_on(context, placeholders, result);
  if (!hands_on)
    return std::unexpected(std::move(hands_on.error()));
  result.hands_value_on = *hands_on;

  // Locals the function reads after the copies come back from the helper, the way they were
  // bound; the free names the copies assign come back to be assigned again. One call cannot
  // both bind and assign.
  if (const auto names = rust_names_to_return(context); !names.empty()) {
    if (result.hands_value_on)
      return withhold("escaping_local", escaping_local_text(names.front()));
    if (!written.empty())
      return withhold("writes_free_name", free_name_written_text(written.front().pattern) +
                                              ", beside locals handed back");
    auto locals = rust_returned_locals(context, names, placeholders);
    if (!locals)
      return std::unexpected(std::move(locals.error()));
    result.returned = std::move(*locals);
  } else if (!written.empty()) {
    result.returned = std::move(written);
    result.assigns = true;
  }
  std::vector<std::string> returned_names;
  for (const RustReturned& r : result.returned)
    returned_names.push_back(returned_name(r));
  if (auto dropped = rust_local_dropped_early(context, returned_names))
    return std::unexpected(std::move(*dropped));

  const std::string values_type = rust_values_type(result);
  if (context.returns && !result.hands_value_on) {
    auto carrier = rust_return_carrier(context, placement, !result.returned.empty());
    if (!carrier)
      return std::unexpected(std::move(carrier.error()));
    result.carrier = std::move(*carrier);
    // Where the copy returns, a value it was given to assign is dropped in the helper, before
    // the caller's locals declared after it rather than after them.
    if (result.assigns)
      for (const RustReturned& r : result.returned)
        if (!rust_type_drop_is_plain(r.type, context.sites.front().statements.front(),
                                     context.source, type_reach(context)))
          return withhold("drop_unproven", r.pattern +
                                               " would be dropped in the helper where the copy "
                                               "returns, and its type is not known to drop as "
                                               "plain data");
    result.return_clause = result.carrier->control_flow
                               ? " -> " + std::string(kControlFlow) + "<" +
                                     result.carrier->function_type + ", " + values_type + ">"
                               : " -> Option<" + result.carrier->function_type + ">";
  } else if (context.propagates && !result.hands_value_on) {
    // A copy that hands its value on returns what its function returns, `?`s and all.
    auto propagated = rust_propagation(context, placement, values_type);
    if (!propagated)
      return std::unexpected(std::move(propagated.error()));
    result.propagation = std::move(*propagated);
    result.return_clause = " -> " + result.propagation->type;
  } else if (!result.loop_exits.empty()) {
    result.return_clause = " -> " + std::string(kControlFlow) + "<" +
                           (result.loop_exits.size() == 1 ? "()" : "bool") + ", " + values_type +
                           ">";
  } else if (!result.returned.empty()) {
    result.return_clause = " -> " + values_type;
  }
  return result;
}

// Why the signature could not build once its types are written, if it could not: two
// placeholders, a lifetime carried out, a trait object hardened to 'static, a placeholder in a
// generic function, or a `&mut` in a const helper.
std::optional<Withheld> rust_signature_refusal(const ExtractRenderContext& context,
                                               const RustHelperParameters& parameters,
                                               const RustHelperResult& result,
                                               std::string_view qualifiers, int placeholders) {
  if (placeholders > 1)
    return Withheld{"placeholders", "more than one type could not be read"};
  if (const auto carried = lifetime_carried_out(parameters.declarations,
                                                !result.return_clause.empty() || placeholders > 0))
    return Withheld{"elided_lifetime", *carried};
  if (const auto boxed = trait_object_bound_hardens(parameters.declarations))
    return Withheld{"elided_lifetime",
                    *boxed + ": its trait object would be bound by 'static in a signature"};
  // A type nobody could read inside a generic function may name its generic parameters, which
  // no helper beside it can write: the placeholder could never be filled.
  if (placeholders > 0 &&
      std::any_of(context.sites.begin(), context.sites.end(), [&](const MergeSite& s) {
        return rust_function_is_generic(*s.enclosing_function, context.source);
      }))
    return Withheld{"generic_placeholder", {}};
  // A const fn cannot drop the answer a carrier gives, which may own a value.
  if (qualifiers.starts_with("const") && result.carrier)
    return Withheld{"control_exit", "return_expression: in a const fn"};
  // Older compilers take no `&mut` in a const fn.
  if (qualifiers.starts_with("const") &&
      std::any_of(parameters.arguments.begin(), parameters.arguments.end(),
                  [](const std::string& a) { return a.starts_with("&mut "); }))
    return Withheld{"const_mut_borrow", {}};
  return std::nullopt;
}

// The copy's statements as the helper holds them: each return that leaves the copy says, through
// the carrier, that it returned and what.
std::string rust_helper_body(const ExtractRenderContext& context, const RustHelperResult& result) {
  std::string body = extract_body_text(context);
  if (!result.trailing_exit.empty()) {
    // The trailing exit stays in the caller.
    const MergeSite& first = context.sites.front();
    const std::uint64_t start = statement_span(first).start_byte;
    const TSNode kept = first.statements[first.statements.size() - 2];
    body.resize(std::min<std::size_t>(body.size(), ts_node_end_byte(kept) - start));
  }
  if (!result.loop_exits.empty() && !body.empty()) {
    // Each break or continue out of the copy returns which one it was; from the end, so that
    // each offset still counts in the text before it.
    const std::uint64_t start = statement_span(context.sites.front()).start_byte;
    const auto exits = rust_leaving_loop_exits(context.sites.front(), context.source);
    for (auto exit = exits.rbegin(); exit != exits.rend(); ++exit) {
      const auto which = std::find(result.loop_exits.begin(), result.loop_exits.end(),
                                   node_string(*exit, context.source));
      const std::string value = result.loop_exits.size() == 1        ? "()"
                                : which == result.loop_exits.begin() ? "true"
                                                                     : "false";
      body.replace(ts_node_start_byte(*exit) - start,
                   ts_node_end_byte(*exit) - ts_node_start_byte(*exit),
                   "return " + std::string(kControlFlow) + "::Break(" + value + ")");
    }
    return body;
  }
  if (!result.carrier || body.empty())
    return body;
  const std::string open =
      result.carrier->control_flow ? std::string(kControlFlow) + "::Break(" : "Some(";
  const std::uint64_t start = statement_span(context.sites.front()).start_byte;
  std::vector<std::pair<std::uint64_t, std::string>> inserts;
  for (const TSNode exit : rust_leaving_returns(context.sites.front())) {
    const auto value = lang::named_children(exit);
    if (value.empty()) {
      inserts.emplace_back(ts_node_end_byte(exit) - start, " " + open + "())");
    } else {
      inserts.emplace_back(ts_node_start_byte(value.front()) - start, open);
      inserts.emplace_back(ts_node_end_byte(value.back()) - start, ")");
    }
  }
  // From the end, so that each offset still counts in the text before it; at one offset the
  // closing text of an inner value goes before the one an outer value closes with.
  std::stable_sort(inserts.begin(), inserts.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [at, text] : inserts)
    body.insert(at, text);
  return body;
}

// The value the helper ends with, where it gives one back.
std::optional<std::string> rust_helper_end(const RustHelperResult& result) {
  if (result.returned.empty() && !result.propagation && !result.carrier &&
      result.loop_exits.empty())
    return std::nullopt;
  const std::string value =
      result.returned.empty() ? std::string("()") : one_or_tuple(result.returned, returned_name);
  if (!result.loop_exits.empty())
    return std::string(kControlFlow) + "::Continue(" + value + ")";
  if (result.carrier)
    return result.carrier->control_flow ? std::string(kControlFlow) + "::Continue(" + value + ")"
                                        : std::string("None");
  if (result.propagation)
    return result.propagation->wrap + "(" + value + ")";
  return value;
}

// The helper's text: signature, the copy's statements, and the value it gives back.
std::string rust_helper_text(const ExtractRenderContext& context,
                             const RustHelperPlacement& placement, std::string_view qualifiers,
                             const std::string& name, const RustHelperParameters& parameters,
                             const RustHelperResult& result, const RustCarriedGenerics* generics) {
  const std::string& indent = placement.indent;
  std::string helper = placement.attributes;
  helper += indent + std::string(qualifiers) + "fn " + name +
            (generics ? generics->parameters : std::string()) + "(" +
            comma_separated(parameters.declarations, [](const std::string& d) { return d; }) + ")" +
            result.return_clause +
            (generics && !generics->where_clause.empty() ? " " + generics->where_clause : "") +
            " {\n";
  helper += indent + "    " + rust_helper_body(context, result) + "\n";
  if (const auto end = rust_helper_end(result))
    helper += indent + "    " + *end + "\n";
  helper += indent + "}\n";
  helper += "\n";
  return helper;
}

// The call that replaces each copy: binding the locals handed back (or assigning the names the
// copy assigned), passing errors on, returning what the copy returned.
std::string rust_call_statement(const RustHelperPlacement& placement, const std::string& name,
                                const RustHelperParameters& parameters,
                                const RustHelperResult& result,
                                const RustCarriedGenerics* generics) {
  // The generics are named: one the helper's parameters do not mention could not be inferred.
  const std::string call =
      placement.call_prefix + name +
      (generics && !generics->arguments.empty()
           ? "::<" + comma_separated(generics->arguments, [](const std::string& a) { return a; }) +
                 ">"
           : std::string()) +
      "(" + comma_separated(parameters.arguments, [](const std::string& a) { return a; }) + ")" +
      (result.propagation ? "?" : "");
  std::string binds;
  if (!result.returned.empty())
    binds = result.assigns ? one_or_tuple(result.returned, returned_name) + " = "
                           : "let " + one_or_tuple(result.returned, [](const RustReturned& r) {
                               return r.pattern;
                             }) + " = ";
  if (result.ends_in_return)
    return "return " + call + ";";
  if (!result.loop_exits.empty()) {
    const std::string flow(kControlFlow);
    const auto& exits = result.loop_exits;
    if (result.returned.empty() && exits.size() == 1)
      return "if " + call + ".is_break() { " + exits.front() + "; }";
    const std::string taken = exits.size() == 1
                                  ? flow + "::Break(()) => " + exits.front()
                                  : flow + "::Break(true) => " + exits.front() + ", " + flow +
                                        "::Break(false) => " + exits.back();
    return binds + "match " + call + " { " + flow + "::Continue(value) => value, " + taken + " };";
  }
  if (!result.carrier)
    return binds + call + (result.hands_value_on ? "" : ";");
  if (result.carrier->control_flow) {
    const std::string flow(kControlFlow);
    return binds + "match " + call + " { " + flow + "::Continue(value) => value, " + flow +
           "::Break(value) => return value };";
  }
  if (result.carrier->function_type == "()")
    return "if " + call + ".is_some() { return; }";
  return "if let Some(value) = " + call + " { return value; }";
}

// The call, followed by the copy's trailing break or continue where it had one.
std::string rust_call_text(const RustHelperPlacement& placement, const std::string& name,
                           const RustHelperParameters& parameters, const RustHelperResult& result,
                           const RustCarriedGenerics* generics) {
  std::string text = rust_call_statement(placement, name, parameters, result, generics);
  if (!result.trailing_exit.empty())
    text += " " + result.trailing_exit + ";";
  return text;
}

} // namespace

Offered<RenderedExtract> render_rust_extract(const ExtractRenderContext& context) {
  if (context.sites.empty() || context.sites.front().statements.empty())
    return withhold("no_sites");
  // A name only the copy's function can see (a local fn, macro, import or closure) would be
  // unknown in the helper, and copies of the same text may mean different items.
  auto facts = rust_scope_facts(context.sites, context.source, context.declarations, context.path);
  // A helper that repeats the functions' generics sees them wherever it stands.
  const auto generics = rust_carried_generics(context.sites, context.source);
  if (generics)
    for (RustScopeFacts& f : facts)
      std::erase_if(f.around, [](const RustScopedName& n) {
        return n.kind == RustScopedName::Kind::Generic;
      });
  if (const auto refusal = rust_copies_refusal(facts))
    return std::unexpected(*refusal);
  auto called = rust_called_locals(context);
  if (!called)
    return std::unexpected(std::move(called.error()));
  auto loop_exits = rust_loop_exits(context);
  if (!loop_exits)
    return std::unexpected(std::move(loop_exits.error()));
  auto placement =
      rust_helper_placement(context.sites, facts, context.source, owned_self_lends(context));
  if (!placement)
    return std::unexpected(std::move(placement.error()));
  // Every name the copies read must resolve, in each copy, to a binding inside it, a parameter
  // or an item: any other would be lost in the helper.
  if (auto unresolved = rust_unresolved_read(context.sites, context.parameters, context.source,
                                             {context.declarations, context.path}))
    return std::unexpected(std::move(*unresolved));

  // Each unknown type is one placeholder, and one alias cannot be two types: a helper needs at
  // most one.
  int placeholders = 0;
  auto parameters = rust_helper_parameters(context, *placement, *called, placeholders);
  if (!parameters)
    return std::unexpected(std::move(parameters.error()));
  auto result = rust_helper_result(context, *placement, std::move(parameters->written),
                                   std::move(*loop_exits), placeholders);
  if (!result)
    return std::unexpected(std::move(result.error()));
  // The helper runs where the copies ran: in an unsafe block or fn, or in a const fn.
  const std::string qualifiers = rust_helper_qualifiers(context.sites, context.source);
  if (auto refusal =
          rust_signature_refusal(context, *parameters, *result, qualifiers, placeholders))
    return std::unexpected(std::move(*refusal));

  std::string name = generated_helper_name("extracted_from_cluster_", context.cluster_id);
  std::string helper =
      rust_helper_text(context, *placement, qualifiers, name, *parameters, *result, nullptr);
  // The generics go with the helper only where it names one of them.
  const RustCarriedGenerics* named = nullptr;
  const auto names_lifetime = [&](const std::string& lifetime) {
    for (std::size_t at = helper.find(lifetime); at != std::string::npos;
         at = helper.find(lifetime, at + 1))
      if (at + lifetime.size() == helper.size() ||
          !text::is_word_char(helper[at + lifetime.size()]))
        return true;
    return false;
  };
  if (generics &&
      (std::any_of(generics->arguments.begin(), generics->arguments.end(),
                   [&](const std::string& a) { return holds_word(helper, a); }) ||
       std::any_of(generics->lifetimes.begin(), generics->lifetimes.end(), names_lifetime))) {
    named = &*generics;
    helper = rust_helper_text(context, *placement, qualifiers, name, *parameters, *result, named);
  }
  std::string call = rust_call_text(*placement, name, *parameters, *result, named);
  const std::string alias =
      placeholders > 0 ? rust_placeholder_alias(*placement, context.source) : std::string();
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
