#include "core/refactor/rust/bindings.h"

#include "core/lang/profiles.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/rust/binding_gates.h"
#include "core/refactor/rust/std_macros.h"

#include <algorithm>
#include <unordered_set>

namespace kovrix::core::refactor {

namespace {

using lang::kind_is;
using SV = std::string_view;

// What each pattern kind of the grammar does with its children. Every kind the grammar allows
// in a pattern has a row; a kind without one (a newer grammar's) is read as a whole, so a name
// in it is looked up rather than taken as bound.
enum class Rule : std::uint8_t {
  Identifier,   // binds its text, unless it names a constant (see `names_constant`)
  Shorthand,    // `S { x }`: binds `x`, the field of that name
  Field,        // `x: p`, `ref mut x`: the field's pattern, or its shorthand with the modifiers
  Struct,       // `S { .. }`: the path is a type; the field patterns bind
  TupleStruct,  // `S(p, q)`: the path is read (a constructor); the elements bind
  Tuple,        // `(p, q)`
  Slice,        // `[p, .., q]`
  Reference,    // `&p`, `&mut p`
  Ref,          // `ref p`
  Mut,          // `mut p`
  Captured,     // `x @ p`: binds `x` to the whole and `p`'s names to its parts
  Alternatives, // `p | q`: both bind the same names
  Arm,          // a match arm's pattern and its guard, which reads
  Parameter,    // `p: T`
  Parameters,   // a closure's parameter list
  Nothing,      // literals, `..`, `self`, `mut`: bind and read nothing
  Read,         // paths, ranges, const blocks, macros: read what they name
};

struct PatternRow {
  SV kind;
  Rule rule;
};

constexpr PatternRow kPatternRows[] = {
    {"identifier", Rule::Identifier},
    {"shorthand_field_identifier", Rule::Shorthand},
    {"field_pattern", Rule::Field},
    {"struct_pattern", Rule::Struct},
    {"tuple_struct_pattern", Rule::TupleStruct},
    {"tuple_pattern", Rule::Tuple},
    {"slice_pattern", Rule::Slice},
    {"reference_pattern", Rule::Reference},
    {"ref_pattern", Rule::Ref},
    {"mut_pattern", Rule::Mut},
    {"captured_pattern", Rule::Captured},
    {"or_pattern", Rule::Alternatives},
    {"match_pattern", Rule::Arm},
    {"parameter", Rule::Parameter},
    {"closure_parameters", Rule::Parameters},
    {"remaining_field_pattern", Rule::Nothing},
    {"mutable_specifier", Rule::Nothing},
    {"self_parameter", Rule::Nothing},
    {"self", Rule::Nothing},
    {"string_literal", Rule::Nothing},
    {"raw_string_literal", Rule::Nothing},
    {"char_literal", Rule::Nothing},
    {"boolean_literal", Rule::Nothing},
    {"integer_literal", Rule::Nothing},
    {"float_literal", Rule::Nothing},
    {"negative_literal", Rule::Nothing},
    {"scoped_identifier", Rule::Read},
    {"generic_pattern", Rule::Read},
    {"range_pattern", Rule::Read},
    {"const_block", Rule::Read},
    {"macro_invocation", Rule::Read},
};

Rule rule_of(TSNode node) {
  const SV kind = ts_node_type(node);
  for (const PatternRow& row : kPatternRows)
    if (row.kind == kind)
      return row.rule;
  return Rule::Read;
}

// The forms that introduce names, with the field of their pattern. Closure parameters without
// a type are bare patterns in the closure's parameter list; they are found from the list.
struct FormRow {
  SV kind;
  SV pattern_field;
};

constexpr FormRow kFormRows[] = {
    {"let_declaration", "pattern"}, {"parameter", "pattern"},      {"match_arm", "pattern"},
    {"let_condition", "pattern"},   {"for_expression", "pattern"}, {"closure_parameters", ""},
};

// Whether an identifier in a pattern names a constant, a unit struct or a unit variant rather
// than binding: Rust resolves such a name to the item where one is in scope, and by the
// language's naming convention items start upper-case and bindings do not. A whole pattern of
// a `let`, a parameter or a `for` is irrefutable and binds whatever its case.
bool names_constant(TSNode identifier, std::string_view source) {
  const auto text = node_text(identifier, source);
  if (!text || text->empty() || !((*text)[0] >= 'A' && (*text)[0] <= 'Z'))
    return false;
  // Where the identifier is a whole pattern that cannot fail (a `let`, a parameter), a pattern
  // of `@` or `ref`/`mut`, or no pattern at all (an item's name), it binds.
  static constexpr SV kRefutable[] = {"match_pattern",     "tuple_struct_pattern", "tuple_pattern",
                                      "slice_pattern",     "or_pattern",           "field_pattern",
                                      "reference_pattern", "let_condition"};
  const TSNode parent = ts_node_parent(identifier);
  // `x @ p`: the name before `@` binds; `p` is a pattern that may be a constant.
  if (kind_is(parent, "captured_pattern"))
    return !ts_node_eq(ts_node_named_child(parent, 0), identifier);
  return lang::kind_in(parent, kRefutable);
}

struct Frame {
  TSNode node{};
  std::vector<RustPatternStep> steps;
  RustBindingMode mode = RustBindingMode::Value;
  bool mutable_binding = false;
  bool read_only = false; // a part that reads, visited in its turn
};

// Pushes the frame of the part `n` of the pattern part `frame` visits, one `step` further in.
void push_pattern_child(std::vector<Frame>& children, const Frame& frame, TSNode n,
                        std::optional<RustPatternStep> step = std::nullopt) {
  Frame next{n, frame.steps, frame.mode, frame.mutable_binding, false};
  if (step)
    next.steps.push_back(std::move(*step));
  children.push_back(std::move(next));
}

// A field of a struct pattern: `name: pattern`, or the shorthand `name` with its own `ref` or
// `mut`.
void push_field_pattern_children(TSNode node, const Frame& frame, std::string_view source,
                                 std::vector<Frame>& children) {
  const auto name = lang::field_child(node, "name");
  const auto inner = lang::field_child(node, "pattern");
  const TSNode owner = ts_node_parent(node);
  const auto type = lang::field_child(owner, "type");
  RustPatternStep step{RustPatternStep::Kind::Field,
                       type ? node_string(*type, source) : std::string(),
                       name ? node_string(*name, source) : std::string(), 0};
  if (inner) {
    push_pattern_child(children, frame, *inner, std::move(step));
  } else if (name) {
    bool by_ref = false;
    bool is_mut = false;
    for (const TSNode token : lang::all_children(node)) {
      by_ref = by_ref || kind_is(token, "ref");
      is_mut = is_mut || kind_is(token, "mutable_specifier");
    }
    push_pattern_child(children, frame, *name, std::move(step));
    Frame& leaf = children.back();
    if (by_ref)
      leaf.mode = is_mut ? RustBindingMode::RefMut : RustBindingMode::Ref;
    else
      leaf.mutable_binding = is_mut;
  }
}

// `Type(a, .., z)`: the type is read, the elements taken by position (from the back after `..`).
void push_tuple_struct_pattern_children(TSNode node, const Frame& frame, std::string_view source,
                                        std::vector<Frame>& children) {
  const auto type = lang::field_child(node, "type");
  if (type)
    children.push_back(Frame{*type, {}, {}, false, true});
  std::size_t index = 0;
  bool after_rest = false;
  for (const auto& c : children_with_fields(node)) {
    if (c.field == "type")
      continue;
    if (kind_is(c.node, "remaining_field_pattern")) {
      after_rest = true;
      continue;
    }
    push_pattern_child(
        children, frame, c.node,
        RustPatternStep{after_rest ? RustPatternStep::Kind::Slice : RustPatternStep::Kind::Element,
                        type ? node_string(*type, source) : std::string(),
                        {},
                        index++});
  }
}

// `mut x`, which makes the binding inside it mutable.
void push_mut_pattern_children(TSNode node, const Frame& frame, std::vector<Frame>& children) {
  for (const TSNode inner : lang::named_children(node)) {
    if (kind_is(inner, "mutable_specifier"))
      continue;
    push_pattern_child(children, frame, inner);
    // `ref mut x` is `ref` around `mut x`.
    if (frame.mode == RustBindingMode::Ref)
      children.back().mode = RustBindingMode::RefMut;
    else
      children.back().mutable_binding = true;
  }
}

// A match arm or a parameter: its pattern binds, its guard and its type are read.
void push_parameter_pattern_children(TSNode node, const Frame& frame,
                                     std::vector<Frame>& children) {
  // `mut x: T` spells the binding's `mut` on the parameter, outside its pattern.
  const bool is_mut = lang::first_named_child_of_kind(node, "mutable_specifier").has_value();
  for (const auto& c : children_with_fields(node)) {
    if (c.field == "condition" || c.field == "type") {
      children.push_back(Frame{c.node, {}, {}, false, true});
    } else if (!kind_is(c.node, "mutable_specifier")) {
      push_pattern_child(children, frame, c.node);
      children.back().mutable_binding = children.back().mutable_binding || is_mut;
    }
  }
}

// Visits the pattern's parts in source order with an explicit stack: `bind` for each leaf that
// binds (with its place and mode), `read` for each subtree that reads.
template <typename Bind, typename Read>
void visit_pattern(TSNode pattern, std::string_view source, Bind&& bind, Read&& read) {
  std::vector<Frame> stack{Frame{pattern, {}, RustBindingMode::Value, false, false}};
  std::vector<Frame> children;
  while (!stack.empty()) {
    Frame frame = std::move(stack.back());
    stack.pop_back();
    children.clear();
    const TSNode node = frame.node;
    if (frame.read_only) {
      read(node);
      continue;
    }
    const auto child = [&](TSNode n, std::optional<RustPatternStep> step = std::nullopt) {
      push_pattern_child(children, frame, n, std::move(step));
    };
    // Elements after `..` have no fixed position from the front.
    const auto elements = [&](RustPatternStep::Kind kind, std::string path) {
      std::size_t index = 0;
      bool after_rest = false;
      for (const TSNode element : lang::named_children(node)) {
        if (kind_is(element, "remaining_field_pattern")) {
          after_rest = true;
          continue;
        }
        RustPatternStep step{after_rest ? RustPatternStep::Kind::Slice : kind, path, {}, index++};
        child(element, std::move(step));
      }
    };
    switch (rule_of(node)) {
    case Rule::Identifier:
      if (names_constant(node, source))
        read(node);
      else
        bind(node, frame);
      break;
    case Rule::Shorthand:
      bind(node, frame);
      break;
    case Rule::Field:
      push_field_pattern_children(node, frame, source, children);
      break;
    case Rule::Struct:
      for (const auto& c : children_with_fields(node))
        if (c.field != "type")
          child(c.node);
      break;
    case Rule::TupleStruct:
      push_tuple_struct_pattern_children(node, frame, source, children);
      break;
    case Rule::Tuple:
      elements(RustPatternStep::Kind::Tuple, {});
      break;
    case Rule::Slice:
      for (const TSNode element : lang::named_children(node))
        child(element, RustPatternStep{RustPatternStep::Kind::Slice, {}, {}, 0});
      break;
    case Rule::Reference:
      for (const TSNode inner : lang::named_children(node))
        if (!kind_is(inner, "mutable_specifier"))
          child(inner, RustPatternStep{RustPatternStep::Kind::Deref, {}, {}, 0});
      break;
    case Rule::Ref:
      for (const TSNode inner : lang::named_children(node)) {
        child(inner);
        children.back().mode = RustBindingMode::Ref;
      }
      break;
    case Rule::Mut:
      push_mut_pattern_children(node, frame, children);
      break;
    case Rule::Captured:
    case Rule::Alternatives:
    case Rule::Parameters:
      for (const TSNode inner : lang::named_children(node))
        child(inner);
      break;
    case Rule::Arm:
    case Rule::Parameter:
      push_parameter_pattern_children(node, frame, children);
      break;
    case Rule::Nothing:
      break;
    case Rule::Read:
      read(node);
      break;
    }
    // Children, reads among them, are visited in source order: a guard reads what its arm's
    // pattern bound.
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      stack.push_back(std::move(*it));
  }
}

bool scope_holds(SiteRange scope, std::uint64_t at) {
  return scope.start_byte <= at && at < scope.end_byte;
}

SiteRange range_between(std::uint64_t start, std::optional<TSNode> end_node) {
  if (!end_node)
    return SiteRange{start, start};
  return SiteRange{start, std::max<std::uint64_t>(start, ts_node_end_byte(*end_node))};
}

// Where the names of a `let` of a condition are seen: the rest of its chain and what the
// condition guards (an `if`'s branch, not its `else`; a `while`'s body; an arm behind a guard).
SiteRange let_condition_scope(TSNode condition) {
  const std::uint64_t start = ts_node_end_byte(condition);
  TSNode owner = ts_node_parent(condition);
  while (kind_is(owner, "let_chain") || kind_is(owner, "parenthesized_expression"))
    owner = ts_node_parent(owner);
  if (kind_is(owner, "if_expression"))
    return range_between(start, lang::field_child(owner, "consequence"));
  if (kind_is(owner, "while_expression"))
    return range_between(start, lang::field_child(owner, "body"));
  if (kind_is(owner, "match_pattern"))
    return range_between(start, ts_node_parent(owner));
  return SiteRange{start, start};
}

void add_site(std::vector<RustBindingSite>& out, RustBindingForm form, TSNode site, TSNode pattern,
              SiteRange scope, std::string_view source) {
  auto bindings = rust_pattern_bindings(pattern, source);
  // `let mut x`, `mut x: T`: the `mut` sits on the declaration, outside the pattern.
  if (!ts_node_eq(site, pattern) && lang::first_named_child_of_kind(site, "mutable_specifier"))
    for (RustBinding& binding : bindings)
      binding.mutable_binding = binding.mutable_binding || binding.steps.empty();
  out.push_back(RustBindingSite{form, site, pattern, scope, std::move(bindings)});
}

// The binding site `node` is, if any, appended to `out`.
void collect_site(TSNode node, std::string_view source, std::vector<RustBindingSite>& out) {
  const SV kind = ts_node_type(node);
  const auto row = std::find_if(std::begin(kFormRows), std::end(kFormRows),
                                [&](const FormRow& r) { return r.kind == kind; });
  if (row == std::end(kFormRows))
    return;
  if (kind == "closure_parameters") {
    const TSNode closure = ts_node_parent(node);
    const SiteRange scope = range_between(ts_node_end_byte(node), closure);
    for (const TSNode pattern : lang::named_children(node))
      if (!kind_is(pattern, "parameter"))
        add_site(out, RustBindingForm::ClosureParameter, node, pattern, scope, source);
    return;
  }
  const auto pattern = lang::field_child(node, row->pattern_field);
  if (!pattern)
    return;
  const TSNode parent = ts_node_parent(node);
  if (kind == "let_declaration") {
    const bool has_else = lang::field_child(node, "alternative").has_value();
    add_site(out, has_else ? RustBindingForm::LetElse : RustBindingForm::Let, node, *pattern,
             range_between(ts_node_end_byte(node), parent), source);
  } else if (kind == "parameter") {
    if (kind_is(parent, "closure_parameters")) {
      add_site(out, RustBindingForm::ClosureParameter, node, *pattern,
               range_between(ts_node_end_byte(parent), ts_node_parent(parent)), source);
    } else {
      const TSNode function = ts_node_parent(parent);
      add_site(out, RustBindingForm::Parameter, node, *pattern,
               range_between(ts_node_end_byte(parent), lang::field_child(function, "body")),
               source);
    }
  } else if (kind == "match_arm") {
    add_site(out, RustBindingForm::MatchArm, node, *pattern,
             SiteRange{ts_node_start_byte(*pattern), ts_node_end_byte(node)}, source);
  } else if (kind == "let_condition") {
    add_site(out, RustBindingForm::LetCondition, node, *pattern, let_condition_scope(node), source);
  } else {
    // The loop's value is read before its pattern binds: only the body sees the names.
    const auto body = lang::field_child(node, "body");
    add_site(out, RustBindingForm::For, node, *pattern,
             body ? range_between(ts_node_start_byte(*body), body) : SiteRange{}, source);
  }
}

// Names that need no item of the file: the prelude's, as the consolidation judges them, and
// `drop`, the prelude's one free function, which that table does not list.
bool is_prelude_name(std::string_view name) {
  const auto names = prelude_names();
  return name == "drop" || std::find(names.begin(), names.end(), name) != names.end();
}

// The last segment of a macro's path (`info` of `log::info`).
std::string invoked_macro_name(TSNode invocation, std::string_view source) {
  const auto macro = lang::field_child(invocation, "macro");
  if (!macro)
    return {};
  if (kind_is(*macro, "scoped_identifier"))
    return std::string(node_field_text(*macro, "name", source).value_or(""));
  return node_string(*macro, source);
}

// Whether `node`, among the unparsed tokens of a macro, is read as a value there: the
// innermost macro around it (a parsed invocation, or `name!(..)` spelled among an outer one's
// tokens) is a standard one that evaluates or formats its arguments, and not the pattern of
// `matches!` (after its first comma), whose names that pattern binds.
bool std_macro_reads(TSNode node, std::string_view source, const RustMacroResolution& macros) {
  TSNode inner = node;
  for (TSNode tree = ts_node_parent(node); kind_is(tree, "token_tree");
       inner = tree, tree = ts_node_parent(tree)) {
    std::string name;
    const TSNode bang = ts_node_prev_sibling(tree);
    const TSNode parent = ts_node_parent(tree);
    const RustCrateMacro* of_crate = nullptr;
    if (kind_is(parent, "macro_invocation")) {
      name = invoked_macro_name(parent, source);
      of_crate = rust_invoked_crate_macro(parent, source, macros);
    } else if (!ts_node_is_null(bang) && node_string(bang, source) == "!") {
      const TSNode called = ts_node_prev_sibling(bang);
      if (!kind_is(called, "identifier"))
        continue;
      name = node_string(called, source);
      of_crate = rust_resolved_crate_macro(called, "", name, source, macros);
    } else {
      continue;
    }
    if (of_crate)
      return of_crate->arguments != RustMacroArguments::Opaque;
    if (name == "matches")
      for (TSNode before = ts_node_prev_sibling(inner); !ts_node_is_null(before);
           before = ts_node_prev_sibling(before))
        if (node_string(before, source) == ",")
          return false;
    return rust_std_macro_arguments(name) != RustMacroArguments::Opaque;
  }
  return false;
}

// Whether a read the free-variable walk found must be a value: in parsed code, or among the
// arguments of a standard macro, or a known one of another crate, that evaluates or formats them
// (a format string's `{name}` included). A name only the tokens of another macro spell is that
// macro's to mean.
bool read_as_value(TSNode reader, std::string_view name, std::string_view source,
                   const RustMacroResolution& macros) {
  const TSNode tree = ts_node_parent(reader);
  if (!kind_is(tree, "token_tree"))
    return true;
  if (rust_quoted_plain_token(reader, source, macros))
    return false;
  // `name = value` among a formatting macro's arguments names an argument, which the format
  // string's `{name}` then captures: neither reads a variable.
  for (TSNode token = ts_node_child(tree, 0); !ts_node_is_null(token);
       token = ts_node_next_sibling(token)) {
    const TSNode after = ts_node_next_sibling(token);
    if (kind_is(token, "identifier") && node_text(token, source) == name &&
        !ts_node_is_null(after) && node_text(after, source) == "=")
      return false;
  }
  // `target: value` labels an argument of a logging macro.
  const TSNode after = ts_node_next_sibling(reader);
  if (kind_is(reader, "identifier") && !ts_node_is_null(after) && kind_is(after, ":"))
    return false;
  return std_macro_reads(reader, source, macros);
}

} // namespace

std::vector<PatternPart> rust_pattern_parts(TSNode pattern, std::string_view source) {
  std::vector<PatternPart> parts;
  visit_pattern(
      pattern, source,
      [&](TSNode leaf, const Frame&) {
        parts.push_back({leaf, true});
      },
      [&](TSNode read) {
        parts.push_back({read, false});
      });
  return parts;
}

std::vector<RustBinding> rust_pattern_bindings(TSNode pattern, std::string_view source) {
  std::vector<RustBinding> out;
  visit_pattern(
      pattern, source,
      [&](TSNode leaf, const Frame& frame) {
        out.push_back(RustBinding{node_string(leaf, source), leaf, frame.mode,
                                  frame.mutable_binding, frame.steps});
      },
      [](TSNode) {});
  return out;
}

std::vector<RustBindingSite> rust_binding_sites(TSNode root, std::string_view source) {
  std::vector<RustBindingSite> out;
  lang::walk_named(root, [&](TSNode node) {
    collect_site(node, source, out);
    return lang::Walk::Descend;
  });
  return out;
}

std::optional<RustBindingInScope> rust_binding_in_scope(const std::vector<RustBindingSite>& sites,
                                                        std::string_view name, std::uint64_t at) {
  std::optional<RustBindingInScope> found;
  for (const RustBindingSite& site : sites) {
    if (!scope_holds(site.scope, at))
      continue;
    for (const RustBinding& binding : site.bindings) {
      if (binding.name != name)
        continue;
      if (!found || ts_node_start_byte(site.site) >= ts_node_start_byte(found->site->site))
        found = RustBindingInScope{&site, &binding};
      break;
    }
  }
  return found;
}

bool rust_names_item(TSNode at, std::string_view name, std::string_view source) {
  if (is_prelude_name(name))
    return true;
  bool item = false;
  // A generic const parameter of the function or an item around it.
  for (TSNode up = at; !ts_node_is_null(up) && !item; up = ts_node_parent(up))
    if (const auto generics = lang::field_child(up, "type_parameters"))
      for (const TSNode parameter : lang::named_children(*generics))
        item = item || (kind_is(parameter, "const_parameter") &&
                        node_field_text(parameter, "name", source) == name);
  if (item)
    return true;
  lang::walk_named(lang::tree_root(at), [&](TSNode node) {
    const SV kind = ts_node_type(node);
    if (kind.ends_with("_item") || kind == "extern_crate_declaration") {
      item = node_field_text(node, "name", source) == name ||
             node_field_text(node, "alias", source) == name;
    } else if (kind == "use_declaration") {
      // Any segment counts: the imported name, an alias, and a glob may bring any name.
      lang::walk_named(node, [&](TSNode part) {
        item = item || kind_is(part, "use_wildcard") ||
               (ts_node_named_child_count(part) == 0 && node_text(part, source) == name);
        return item ? lang::Walk::Stop : lang::Walk::Descend;
      });
      return item ? lang::Walk::Stop : lang::Walk::Skip;
    } else if (kind == "macro_invocation" && !kind_is(ts_node_parent(node), "token_tree") &&
               rust_std_macro_arguments(invoked_macro_name(node, source)) ==
                   RustMacroArguments::Opaque) {
      // An item-level macro (`thread_local!`, `lazy_static!`) may declare the name. One in a
      // function body may as well bind a local (`bind!(k)` expanding to `let k`), which the
      // helper would not see: the name stays unresolved.
      const TSNode parent = ts_node_parent(node);
      if (kind_is(parent, "source_file") || kind_is(parent, "declaration_list"))
        lang::walk_tree(
            node, [](TSNode n) { return lang::all_children(n); },
            [&](TSNode token) {
              item = item || (kind_is(token, "identifier") && node_text(token, source) == name);
              return item ? lang::Walk::Stop : lang::Walk::Descend;
            });
      return item ? lang::Walk::Stop : lang::Walk::Skip;
    }
    return item ? lang::Walk::Stop : lang::Walk::Descend;
  });
  return item;
}

std::optional<Withheld> rust_unresolved_read(std::span<const MergeSite> sites,
                                             std::span<const std::string> parameters,
                                             std::string_view source,
                                             const RustMacroResolution& macros) {
  const auto tables = refactor_tables(lang::kRustProfile);
  if (!tables)
    return std::nullopt;
  const auto is_parameter = [&](const std::string& name) {
    return std::find(parameters.begin(), parameters.end(), name) != parameters.end();
  };
  for (const MergeSite& site : sites) {
    if (!site.enclosing_function || site.statements.empty())
      continue;
    const SiteRange span = statement_span(site);
    const auto bound = rust_binding_sites(*site.enclosing_function, source);
    auto walk = FreeVariableWalk::with_base_scope();
    walk.record_reads = true;
    for (const TSNode statement : site.statements)
      walk_node(walk, statement, source, *tables);
    std::unordered_set<std::string> from_outside;
    for (const auto& [name, reader] : walk.reads) {
      if (rust_quoted_plain_token(reader, source, macros))
        continue;
      const auto binding = rust_binding_in_scope(bound, name, ts_node_start_byte(reader));
      if (binding && lies_inside(binding->site->site, span))
        continue;
      if (binding) {
        if (!is_parameter(name))
          return Withheld{"binding_scope", name + " is bound around the copy but no parameter"};
        from_outside.insert(name);
      } else if (!rust_names_item(reader, name, source) &&
                 read_as_value(reader, name, source, macros)) {
        return Withheld{"unresolved_name", name};
      }
    }
    // A parameter no read takes from around the copy would be passed from a binding the call
    // may not see.
    for (const std::string& name : parameters)
      if (!from_outside.contains(name))
        return Withheld{"binding_scope", name + " is a parameter but no binding around the copy "
                                                "reaches it"};
  }
  return std::nullopt;
}

bool rust_only_quoted(const MergeSite& site, std::string_view name, std::string_view source,
                      const RustMacroResolution& macros) {
  const auto tables = refactor_tables(lang::kRustProfile);
  if (!tables || macros.declarations == nullptr)
    return false;
  auto walk = FreeVariableWalk::with_base_scope();
  walk.record_reads = true;
  for (const TSNode statement : site.statements)
    walk_node(walk, statement, source, *tables);
  bool read = false;
  bool quoted = false;
  for (const auto& [read_name, reader] : walk.reads) {
    if (read_name != name)
      continue;
    if (rust_quoted_plain_token(reader, source, macros))
      quoted = true;
    else
      read = true;
  }
  return quoted && !read;
}

} // namespace kovrix::core::refactor
