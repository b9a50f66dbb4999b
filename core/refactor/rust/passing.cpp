#include "core/refactor/rust/passing.h"

#include "core/base/text.h"
#include "core/lang/profiles.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/rust/call_types.h"
#include "core/refactor/rust/crate_macros.h"
#include "core/refactor/rust/facts.h"
#include "core/refactor/rust/placement.h"
#include "core/refactor/rust/std_macros.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

namespace kovrix::core::refactor {

namespace {

using lang::kind_is;
using SV = std::string_view;

// Methods of the standard library that take their receiver by value on every type that has
// them (or, on an iterator, whose adapters do): called on a lent value they would not compile,
// or would call the method of the reference (`(&v).into_iter()` yields references).
constexpr std::array<SV, 66> kConsumingMethods = {"into_iter",
                                                  "into",
                                                  "try_into",
                                                  "unwrap",
                                                  "expect",
                                                  "unwrap_or",
                                                  "unwrap_or_else",
                                                  "unwrap_or_default",
                                                  "unwrap_err",
                                                  "expect_err",
                                                  "ok",
                                                  "err",
                                                  "map",
                                                  "map_err",
                                                  "map_or",
                                                  "map_or_else",
                                                  "and_then",
                                                  "or_else",
                                                  "or",
                                                  "and",
                                                  "ok_or",
                                                  "ok_or_else",
                                                  "filter",
                                                  "flatten",
                                                  "zip",
                                                  "chain",
                                                  "collect",
                                                  "sum",
                                                  "product",
                                                  "count",
                                                  "fold",
                                                  "for_each",
                                                  "rev",
                                                  "enumerate",
                                                  "skip",
                                                  "take",
                                                  "step_by",
                                                  "peekable",
                                                  "cloned",
                                                  "copied",
                                                  "skip_while",
                                                  "take_while",
                                                  "filter_map",
                                                  "flat_map",
                                                  "inspect",
                                                  "cycle",
                                                  "fuse",
                                                  "scan",
                                                  "partition",
                                                  "unzip",
                                                  "reduce",
                                                  "last",
                                                  "max",
                                                  "min",
                                                  "max_by_key",
                                                  "min_by_key",
                                                  "max_by",
                                                  "min_by",
                                                  "into_bytes",
                                                  "into_string",
                                                  "into_inner",
                                                  "into_keys",
                                                  "into_values",
                                                  "into_boxed_slice",
                                                  "xor",
                                                  "is_some_and"};

// Methods of the standard library that take `&self` on every type that has them. A name one
// type takes by value and another by reference (`lines`: `&self` on `str`, `self` on a reader;
// `join`) is on no list.
constexpr std::array<SV, 78> kSharedRefMethods = {"len",
                                                  "is_empty",
                                                  "iter",
                                                  "get",
                                                  "contains",
                                                  "contains_key",
                                                  "starts_with",
                                                  "ends_with",
                                                  "as_str",
                                                  "as_slice",
                                                  "as_bytes",
                                                  "as_path",
                                                  "as_os_str",
                                                  "to_string",
                                                  "to_owned",
                                                  "clone",
                                                  "to_vec",
                                                  "chars",
                                                  "bytes",
                                                  "char_indices",
                                                  "split",
                                                  "split_whitespace",
                                                  "trim",
                                                  "trim_start",
                                                  "trim_end",
                                                  "find",
                                                  "rfind",
                                                  "keys",
                                                  "values",
                                                  "is_some",
                                                  "is_none",
                                                  "is_ok",
                                                  "is_err",
                                                  "as_ref",
                                                  "as_deref",
                                                  "display",
                                                  "to_str",
                                                  "to_string_lossy",
                                                  "exists",
                                                  "is_file",
                                                  "is_dir",
                                                  "is_absolute",
                                                  "parent",
                                                  "file_name",
                                                  "file_stem",
                                                  "extension",
                                                  "components",
                                                  "capacity",
                                                  "windows",
                                                  "chunks",
                                                  "first",
                                                  "binary_search",
                                                  "to_lowercase",
                                                  "to_uppercase",
                                                  "to_ascii_lowercase",
                                                  "to_ascii_uppercase",
                                                  "parse",
                                                  "eq",
                                                  "ne",
                                                  "cmp",
                                                  "partial_cmp",
                                                  "lt",
                                                  "le",
                                                  "gt",
                                                  "ge",
                                                  "hash",
                                                  "fmt",
                                                  "lock",
                                                  "as_ptr",
                                                  "is_char_boundary",
                                                  "strip_prefix",
                                                  "strip_suffix",
                                                  "split_at",
                                                  "get_key_value",
                                                  "iter_keys",
                                                  "matches",
                                                  "repeat",
                                                  "splitn"};

// Methods of the standard library that borrow their receiver on every type that has them, and
// take `&mut self` on some (`read`: `&mut self` on a reader, `&self` on a lock): only a `&mut`
// is sure to fit them.
constexpr std::array<SV, 57> kMutRefMethods = {"read",
                                               "write",
                                               "swap",
                                               "borrow_mut",
                                               "replace",
                                               "push",
                                               "push_str",
                                               "push_back",
                                               "push_front",
                                               "pop",
                                               "pop_back",
                                               "pop_front",
                                               "insert",
                                               "remove",
                                               "clear",
                                               "extend",
                                               "extend_from_slice",
                                               "truncate",
                                               "sort",
                                               "sort_by",
                                               "sort_by_key",
                                               "sort_unstable",
                                               "sort_unstable_by",
                                               "sort_unstable_by_key",
                                               "dedup",
                                               "dedup_by_key",
                                               "retain",
                                               "drain",
                                               "iter_mut",
                                               "get_mut",
                                               "entry",
                                               "append",
                                               "reverse",
                                               "resize",
                                               "split_off",
                                               "next",
                                               "as_mut",
                                               "write_all",
                                               "write_fmt",
                                               "flush",
                                               "read_to_string",
                                               "read_to_end",
                                               "read_line",
                                               "read_exact",
                                               "reserve",
                                               "last_mut",
                                               "first_mut",
                                               "values_mut",
                                               "insert_str",
                                               "swap_remove",
                                               "fill",
                                               "next_back",
                                               "as_mut_slice",
                                               "chunks_mut",
                                               "split_at_mut",
                                               "rotate_left",
                                               "rotate_right"};

template <std::size_t N>
bool listed(const std::array<SV, N>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

std::optional<RustReceiver> standard_receiver(std::string_view method) {
  if (listed(kConsumingMethods, method))
    return RustReceiver::Value;
  if (listed(kSharedRefMethods, method))
    return RustReceiver::Shared;
  if (listed(kMutRefMethods, method))
    return RustReceiver::Mutable;
  return std::nullopt;
}

// The name a type is declared under: `&'a mut foo::Bar<T>` gives `Bar`.
std::string_view type_head(std::string_view type) {
  const auto trim = [](std::string_view& t) {
    while (!t.empty() && t.front() == ' ')
      t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ')
      t.remove_suffix(1);
  };
  trim(type);
  for (bool stripped = true; stripped;) {
    stripped = false;
    if (type.starts_with('&')) {
      type.remove_prefix(1);
      stripped = true;
    }
    trim(type);
    if (type.starts_with('\'')) {
      const std::size_t space = type.find(' ');
      type.remove_prefix(space == std::string_view::npos ? type.size() : space);
      stripped = true;
    }
    trim(type);
    for (const SV word : {"mut ", "dyn "})
      if (type.starts_with(word)) {
        type.remove_prefix(word.size());
        stripped = true;
      }
    trim(type);
  }
  type = type.substr(0, std::min(type.find('<'), type.size()));
  if (const std::size_t colons = type.rfind("::"); colons != std::string_view::npos)
    type.remove_prefix(colons + 2);
  trim(type);
  return type;
}

RustReceiver receiver_of(TSNode function, std::string_view source) {
  const auto parameters = lang::field_child(function, "parameters");
  if (!parameters)
    return RustReceiver::Unknown;
  for (const TSNode parameter : lang::named_children(*parameters)) {
    std::string written;
    if (kind_is(parameter, "self_parameter")) {
      written = node_string(parameter, source);
    } else if (kind_is(parameter, "parameter") &&
               node_field_text(parameter, "pattern", source) == "self") {
      // `self: &Self`, `self: Box<Self>`: only a reference borrows.
      const auto type = lang::field_child(parameter, "type");
      written = type ? node_string(*type, source) : std::string();
      if (!written.starts_with('&'))
        return RustReceiver::Value;
    } else {
      continue;
    }
    if (written.find('&') == std::string::npos)
      return RustReceiver::Value;
    return written.find("mut") != std::string::npos ? RustReceiver::Mutable : RustReceiver::Shared;
  }
  return RustReceiver::Unknown;
}

std::string macro_name(TSNode invocation, std::string_view source) {
  const auto macro = lang::field_child(invocation, "macro");
  if (!macro)
    return {};
  if (kind_is(*macro, "scoped_identifier"))
    if (const auto name = lang::field_child(*macro, "name"))
      return node_string(*name, source);
  return node_string(*macro, source);
}

// The previous and next tokens beside `node` in its token tree (null at the tree's ends).
TSNode previous_token(TSNode node) {
  return ts_node_prev_sibling(node);
}
TSNode next_token(TSNode node) {
  return ts_node_next_sibling(node);
}

bool token_is(TSNode token, std::string_view kind) {
  return !ts_node_is_null(token) && kind_is(token, kind);
}

bool opens_with(TSNode token_tree, std::string_view bracket) {
  return !ts_node_is_null(token_tree) && kind_is(token_tree, "token_tree") &&
         ts_node_child_count(token_tree) > 0 && kind_is(ts_node_child(token_tree, 0), bracket);
}

// What the classification of one use needs beside the use: the methods it may call and the
// type of the variable itself (none where it cannot be read).
struct UseContext {
  const RustMethodDeclarations& declarations;
  std::optional<std::string> type;
  std::span<const TSNode> run = {};      // the copy's statements; empty outside a copy
  RustMacroResolution macros = {};       // resolves the macros of other crates; none: unknown
  const RustWiderTypes* wider = nullptr; // types what the file cannot; none: the file alone
};

// Whether `node` runs whenever the copy does: on the way up to a statement of the copy it is
// in no branch, loop body, closure or right operand of `&&`/`||`.
bool runs_whenever_run_runs(TSNode node, std::span<const TSNode> run) {
  TSNode child = node;
  for (TSNode parent = ts_node_parent(node); !ts_node_is_null(parent);
       child = parent, parent = ts_node_parent(parent)) {
    if (std::any_of(run.begin(), run.end(), [&](TSNode s) { return ts_node_eq(s, child); }))
      return true;
    if (kind_is(parent, "closure_expression") || kind_is(parent, "while_expression") ||
        kind_is(parent, "loop_expression") || kind_is(parent, "async_block") ||
        kind_is(parent, "function_item") || kind_is(parent, "match_arm") ||
        kind_is(parent, "match_block") || kind_is(parent, "else_clause"))
      return false;
    const auto first_field_is = [&](std::string_view field) {
      const auto value = lang::field_child(parent, field);
      return value && ts_node_eq(*value, child);
    };
    if (kind_is(parent, "if_expression") && !first_field_is("condition"))
      return false;
    if ((kind_is(parent, "for_expression") || kind_is(parent, "match_expression")) &&
        !first_field_is("value"))
      return false;
    if (kind_is(parent, "binary_expression") && first_field_is("right")) {
      const auto op = lang::field_child(parent, "operator");
      if (op && (kind_is(*op, "&&") || kind_is(*op, "||")))
        return false;
    }
  }
  return false;
}

bool is_arithmetic_operator(std::string_view op) {
  for (const SV arithmetic : {"+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>"})
    if (op == arithmetic)
      return true;
  return false;
}

// Whether `node`, a child of `parent`, is used where a value moves (or is copied): an argument,
// an element of a tuple or array, a field's value, a `let`'s value, what a `for` iterates, the
// right of an assignment, an arithmetic operand.
bool moves_value(TSNode parent, TSNode node) {
  const auto is_field = [&](std::string_view field) {
    const auto value = lang::field_child(parent, field);
    return value && ts_node_eq(*value, node);
  };
  return (kind_is(parent, "arguments") && kind_is(ts_node_parent(parent), "call_expression")) ||
         kind_is(parent, "tuple_expression") || kind_is(parent, "array_expression") ||
         kind_is(parent, "field_initializer") || kind_is(parent, "shorthand_field_initializer") ||
         (kind_is(parent, "let_declaration") && is_field("value")) ||
         (kind_is(parent, "for_expression") && is_field("value")) ||
         (kind_is(parent, "assignment_expression") && is_field("right")) ||
         (kind_is(parent, "binary_expression") && lang::field_child(parent, "operator") &&
          is_arithmetic_operator(ts_node_type(*lang::field_child(parent, "operator"))));
}

// A method called on the variable (`part` false) or on a field or element of it.
void classify_receiver(TSNode receiver_node, std::string_view method, bool part,
                       std::string_view shown, const UseContext& context, RustUses& uses) {
  const auto type =
      part || !context.type ? std::nullopt : std::optional<std::string_view>(*context.type);
  switch (rust_method_receiver(context.declarations, method, type)) {
  case RustReceiver::Shared:
    uses.through_reference = true;
    return;
  case RustReceiver::Mutable:
    uses.through_reference = true;
    uses.mutating_method = true;
    return;
  case RustReceiver::Value:
    uses.by_value = true;
    if (!part && runs_whenever_run_runs(receiver_node, context.run))
      uses.moved_whenever_run = true;
    return;
  case RustReceiver::None:
  case RustReceiver::Unknown:
    uses.by_value = true;
    if (!uses.unproven_receiver)
      uses.unproven_receiver = "`" + std::string(shown) + "()`";
    return;
  }
}

// The macro whose unparsed arguments hold a token, and how it uses them.
struct TokenMacro {
  TSNode tree{}; // the invocation, or whatever holds the token trees
  std::string name;
  RustMacroArguments arguments = RustMacroArguments::Opaque;
};

TokenMacro token_macro_of(TSNode identifier, std::string_view source, const UseContext& context) {
  TokenMacro out;
  out.tree = ts_node_parent(identifier);
  while (!ts_node_is_null(out.tree) && kind_is(out.tree, "token_tree"))
    out.tree = ts_node_parent(out.tree);
  const bool invoked = !ts_node_is_null(out.tree) && kind_is(out.tree, "macro_invocation");
  out.name = invoked ? macro_name(out.tree, source) : "";
  const RustCrateMacro* of_crate =
      invoked ? rust_invoked_crate_macro(out.tree, source, context.macros) : nullptr;
  out.arguments = of_crate ? of_crate->arguments : rust_std_macro_arguments(out.name);
  return out;
}

// Follows fields and elements among tokens (`p.buf[0].len()`) to the method called on them:
// true once the use is classified as that method's receiver. Otherwise `part` says whether a
// field or element was followed.
bool classify_token_receiver(TSNode identifier, std::string_view source, const UseContext& context,
                             RustUses& uses, bool& part) {
  TSNode last = identifier;
  for (;;) {
    const TSNode next = next_token(last);
    if (opens_with(next, "[")) {
      last = next;
      part = true;
      continue;
    }
    if (!token_is(next, "."))
      return false;
    const TSNode member = next_token(next);
    if (ts_node_is_null(member))
      return false;
    const TSNode call = next_token(member);
    if (opens_with(call, "(") || token_is(call, "::")) {
      const std::string method = node_string(member, source);
      classify_receiver(identifier, method, part, node_string(identifier, source) + "." + method,
                        context, uses);
      return true;
    }
    last = member;
    part = true;
  }
}

// A use among a macro's unparsed arguments, judged by the tokens around it.
void classify_token_use(TSNode identifier, std::string_view source, const UseContext& context,
                        RustUses& uses) {
  const TokenMacro found = token_macro_of(identifier, source, context);
  const TSNode tree = found.tree;
  const std::string& macro = found.name;
  const RustMacroArguments arguments = found.arguments;
  if (arguments == RustMacroArguments::Quoted) {
    switch (rust_quoted_use(identifier, tree, source)) {
    case RustQuotedUse::None:
      return;
    case RustQuotedUse::Borrowed:
      uses.through_reference = true;
      return;
    case RustQuotedUse::Value:
      uses.by_value = true;
      return;
    }
  }
  const bool formatting = arguments == RustMacroArguments::Formatted;
  const bool valued = arguments == RustMacroArguments::Values;
  if (!formatting && !valued) {
    // What another macro's expansion does with its argument is not read here: only a copied
    // value is sure to fit whatever it does.
    uses.by_value = true;
    if (!uses.inside_macro)
      uses.inside_macro = "an argument of `" + macro + "!`";
    return;
  }
  const TSNode before = previous_token(identifier);
  const TSNode after = next_token(identifier);
  // `name = value` names a format argument, `target: value` a logging macro's; neither is a
  // use of a variable.
  if ((token_is(after, "=") || token_is(after, ":")) && formatting)
    return;
  bool part = false;
  if (classify_token_receiver(identifier, source, context, uses, part))
    return;
  const bool mutably = token_is(before, "mutable_specifier") || token_is(before, "mut");
  if (part) {
    uses.through_reference = true;
    if (mutably)
      uses.mutating_method = true;
    return;
  }
  if (mutably) {
    uses.lent_mutably = true;
    uses.borrowed_or_dereferenced = true;
    return;
  }
  if (token_is(before, "&") || token_is(before, "*") || token_is(before, "&&")) {
    uses.borrowed_or_dereferenced = true;
    return;
  }
  const auto separates = [](TSNode token) {
    return ts_node_is_null(token) || kind_is(token, ",") || kind_is(token, "(") ||
           kind_is(token, ")") || kind_is(token, "[") || kind_is(token, "]") ||
           kind_is(token, "{") || kind_is(token, "}");
  };
  // A whole argument of a formatting macro is formatted through a reference; the writer of
  // `write!` is a method's receiver. Anything else (an operand, a compared value) is a value.
  const bool whole_argument = separates(before) && separates(after);
  if (formatting && whole_argument) {
    uses.through_reference = true;
    return;
  }
  uses.by_value = true;
  // The left operand of arithmetic among the arguments of a macro that always evaluates them
  // is moved (or copied) there.
  static constexpr SV kEvaluating[] = {"println", "print", "eprintln", "eprint",
                                       "format",  "write", "writeln"};
  if (!ts_node_is_null(after) && is_arithmetic_operator(ts_node_type(after)) &&
      std::find(std::begin(kEvaluating), std::end(kEvaluating), macro) != std::end(kEvaluating) &&
      runs_whenever_run_runs(tree, context.run))
    uses.moved_whenever_run = true;
}

// The method a field expression names when it is called (`v.iter()`, `v.collect::<T>()`).
std::optional<TSNode> called_method(TSNode field_expression) {
  TSNode callee = field_expression;
  TSNode call = ts_node_parent(callee);
  if (!ts_node_is_null(call) && kind_is(call, "generic_function")) {
    const auto function = lang::field_child(call, "function");
    if (!function || !ts_node_eq(*function, callee))
      return std::nullopt;
    callee = call;
    call = ts_node_parent(call);
  }
  if (ts_node_is_null(call) || !kind_is(call, "call_expression"))
    return std::nullopt;
  const auto function = lang::field_child(call, "function");
  if (!function || !ts_node_eq(*function, callee))
    return std::nullopt;
  return lang::field_child(field_expression, "field");
}

// The patterns that match the value `node` is, where `node` (a child of `parent`) is what a
// `match`, an `if let`/`while let` or a `let` with a pattern destructures.
std::vector<TSNode> patterns_matching(TSNode node, TSNode parent) {
  std::vector<TSNode> patterns;
  const auto value = lang::field_child(parent, "value");
  if (!value || !ts_node_eq(*value, node))
    return patterns;
  if (kind_is(parent, "match_expression")) {
    if (const auto body = lang::field_child(parent, "body"))
      for (const TSNode arm : lang::named_children(*body))
        if (kind_is(arm, "match_arm"))
          if (const auto pattern = lang::field_child(arm, "pattern"))
            patterns.push_back(*pattern);
  } else if (kind_is(parent, "let_condition") || kind_is(parent, "let_declaration")) {
    if (const auto pattern = lang::field_child(parent, "pattern"))
      patterns.push_back(*pattern);
  }
  return patterns;
}

// A field or element that a pattern destructures is used as the pattern binds it: `ref mut`
// needs a `&mut` to the value, and a binding by value moves the part out unless its type is
// known to be Copy, which only the value itself can give up.
void classify_matched_part(TSNode node, TSNode parent, std::string_view source,
                           const RustWiderTypes* wider, RustUses& uses) {
  for (const TSNode pattern : patterns_matching(node, parent))
    for (const RustBinding& binding : rust_pattern_bindings(pattern, source)) {
      if (binding.mode == RustBindingMode::RefMut) {
        uses.mutating_method = true;
        continue;
      }
      if (binding.mode != RustBindingMode::Value ||
          std::any_of(binding.steps.begin(), binding.steps.end(), [](const RustPatternStep& s) {
            return s.kind == RustPatternStep::Kind::Deref;
          }))
        continue;
      TSNode function = node;
      while (!ts_node_is_null(function) && !kind_is(function, "function_item"))
        function = ts_node_parent(function);
      const auto part_type = !binding.steps.empty() || ts_node_is_null(function)
                                 ? std::nullopt
                                 : rust_field_type(node, function, source, wider);
      if (!part_type || !rust_type_is_copy(*part_type, node, source))
        uses.by_value = true;
    }
}

void classify_use(TSNode identifier, std::string_view source, const UseContext& context,
                  RustUses& uses) {
  if (kind_is(ts_node_parent(identifier), "token_tree")) {
    classify_token_use(identifier, source, context, uses);
    return;
  }
  // Climb the place the use names: the variable, or a field or element of it.
  TSNode node = identifier;
  bool part = false;
  for (;;) {
    const TSNode parent = ts_node_parent(node);
    if (ts_node_is_null(parent))
      break;
    if (kind_is(parent, "parenthesized_expression")) {
      node = parent;
      continue;
    }
    if (kind_is(parent, "field_expression")) {
      const auto value = lang::field_child(parent, "value");
      if (!value || !ts_node_eq(*value, node)) {
        uses.by_value = true;
        return;
      }
      if (const auto method = called_method(parent)) {
        classify_receiver(node, node_string(*method, source), part,
                          node_string(node, source) + "." + node_string(*method, source), context,
                          uses);
        return;
      }
      node = parent;
      part = true;
      continue;
    }
    if (kind_is(parent, "index_expression") && ts_node_eq(ts_node_named_child(parent, 0), node)) {
      node = parent;
      part = true;
      continue;
    }
    break;
  }
  const TSNode parent = ts_node_parent(node);
  if (ts_node_is_null(parent)) {
    uses.by_value = true;
    return;
  }
  if (part) {
    // A field or element read, borrowed or written: a reference reaches it, and a write or a
    // `&mut` needs a `&mut` one.
    uses.through_reference = true;
    // A field used where a value moves (`String::from_utf8(output.stdout)`) is moved out of the
    // value unless its type is Copy, which a reference cannot give up. (An element cannot be
    // moved out of an index at all, so such a use copies.)
    if (kind_is(node, "field_expression") && moves_value(parent, node)) {
      TSNode function = node;
      while (!ts_node_is_null(function) && !kind_is(function, "function_item"))
        function = ts_node_parent(function);
      const auto field_type = ts_node_is_null(function)
                                  ? std::nullopt
                                  : rust_field_type(node, function, source, context.wider);
      if (!field_type || !rust_type_is_copy(*field_type, node, source))
        uses.by_value = true;
    }
    classify_matched_part(node, parent, source, context.wider, uses);
    const bool written =
        (kind_is(parent, "assignment_expression") || kind_is(parent, "compound_assignment_expr")) &&
        lang::field_child(parent, "left") && ts_node_eq(*lang::field_child(parent, "left"), node);
    const bool lent_mutably = kind_is(parent, "reference_expression") &&
                              lang::first_named_child_of_kind(parent, "mutable_specifier");
    if (written || lent_mutably)
      uses.mutating_method = true;
    return;
  }
  if (kind_is(parent, "reference_expression")) {
    uses.borrowed_or_dereferenced = true;
    if (lang::first_named_child_of_kind(parent, "mutable_specifier"))
      uses.lent_mutably = true;
    return;
  }
  if (kind_is(parent, "unary_expression")) {
    const TSNode op = ts_node_child(parent, 0);
    if (!ts_node_is_null(op) && kind_is(op, "*"))
      uses.borrowed_or_dereferenced = true;
    else
      uses.by_value = true;
    return;
  }
  uses.by_value = true;
  // Where the use moves the value (or copies it) and runs whenever the copy does, the caller's
  // value ends its life inside the copy, as it would inside the helper.
  if (moves_value(parent, node) && runs_whenever_run_runs(node, context.run))
    uses.moved_whenever_run = true;
}

// Every use of `name` in `root`, classified, skipping nested fns (which cannot see the caller's
// locals) and what `skip` names.
void classify_uses_in(TSNode root, std::string_view name, std::string_view source,
                      const RefactorTables& tables, const UseContext& context, RustUses& uses,
                      std::optional<TSNode> skip = std::nullopt) {
  lang::walk_named(root, [&](TSNode node) {
    if (kind_is(node, "function_item"))
      return lang::Walk::Skip;
    if (skip && ts_node_eq(node, *skip))
      return lang::Walk::Skip;
    // `self` is a keyword, not an identifier, but is used as any variable is.
    const bool self_use = name == "self" && kind_is(node, "self");
    if (!self_use && (!kind_is(node, "identifier") || node_text(node, source) != name))
      return lang::Walk::Descend;
    if (!self_use && !kind_is(ts_node_parent(node), "token_tree") &&
        is_non_value_identifier(node, tables.identifier_tables))
      return lang::Walk::Skip;
    classify_use(node, source, context, uses);
    return lang::Walk::Skip;
  });
}

// Whether `pattern` binds `name`.
bool pattern_binds(TSNode pattern, std::string_view name, std::string_view source,
                   const RefactorTables& tables) {
  auto walk = FreeVariableWalk::with_base_scope();
  declare_pattern(walk, pattern, source, tables);
  return walk.every_bound_name.contains(std::string(name));
}

// The bindings of `name` the statements make: (the binding node, its pattern).
std::vector<std::pair<TSNode, TSNode>> bindings_in(std::span<const TSNode> statements,
                                                   std::string_view name, std::string_view source,
                                                   const RefactorTables& tables) {
  std::vector<std::pair<TSNode, TSNode>> found;
  for (const TSNode statement : statements)
    lang::walk_named(statement, [&](TSNode node) {
      // A nested fn's parameters and locals are its own.
      if (kind_is(node, "function_item"))
        return lang::Walk::Skip;
      const std::string_view kind = ts_node_type(node);
      const auto site = std::find_if(tables.binding_sites.begin(), tables.binding_sites.end(),
                                     [&](const lang::BindingSite& s) { return s.kind == kind; });
      if (site == tables.binding_sites.end())
        return lang::Walk::Descend;
      const auto pattern = site->name_field ? lang::field_child(node, *site->name_field)
                                            : std::optional<TSNode>(node);
      if (pattern && pattern_binds(*pattern, name, source, tables))
        found.emplace_back(node, *pattern);
      return lang::Walk::Descend;
    });
  return found;
}

bool mentions_name(TSNode root, std::string_view name, std::string_view source) {
  bool found = false;
  lang::walk_named(root, [&](TSNode node) {
    if (kind_is(node, "identifier") && node_text(node, source) == name)
      found = true;
    return found ? lang::Walk::Stop : lang::Walk::Descend;
  });
  return found;
}

constexpr std::array<SV, 17> kCopiedTypes = {"i8",  "i16", "i32",  "i64",  "i128", "isize",
                                             "u8",  "u16", "u32",  "u64",  "u128", "usize",
                                             "f32", "f64", "bool", "char", "()"};

// Whether the file declares `name` once, as a struct or enum without generics whose derive
// list holds `Copy`.
bool file_type_derives_copy(std::string_view name, TSNode any_node, std::string_view source) {
  const TSNode root = lang::tree_root(any_node);
  int declared = 0;
  bool copy = false;
  lang::walk_named(root, [&](TSNode node) {
    if (!kind_is(node, "struct_item") && !kind_is(node, "enum_item"))
      return lang::Walk::Descend;
    if (node_field_text(node, "name", source) != name)
      return lang::Walk::Skip;
    ++declared;
    if (lang::field_child(node, "type_parameters"))
      return lang::Walk::Skip;
    for (TSNode before = ts_node_prev_named_sibling(node);
         !ts_node_is_null(before) &&
         (kind_is(before, "attribute_item") || kind_is(before, "line_comment") ||
          kind_is(before, "block_comment"));
         before = ts_node_prev_named_sibling(before)) {
      const std::string text = node_string(before, source);
      if (text.find("derive") == std::string::npos)
        continue;
      for (std::size_t at = text.find("Copy"); at != std::string::npos;
           at = text.find("Copy", at + 1)) {
        const char prev = at == 0 ? ' ' : text[at - 1];
        const char next = at + 4 < text.size() ? text[at + 4] : ' ';
        const auto is_name_char = [](char c) { return text::is_word_char(c); };
        if (!is_name_char(prev) && !is_name_char(next))
          copy = true;
      }
    }
    return lang::Walk::Skip;
  });
  return declared == 1 && copy;
}

} // namespace

RustMethodDeclarations rust_method_declarations(TSNode any_node, std::string_view source,
                                                const WorkspaceDeclarations* workspace,
                                                RustCrateScope scope) {
  const TSNode root = lang::tree_root(any_node);
  RustMethodDeclarations declarations;
  lang::walk_named(root, [&](TSNode node) {
    if (!kind_is(node, "function_item") && !kind_is(node, "function_signature_item"))
      return lang::Walk::Descend;
    const auto name = lang::field_child(node, "name");
    const RustReceiver receiver = receiver_of(node, source);
    // Only a method of an impl or a trait has a receiver; its owner is the block around it.
    TSNode owner = ts_node_parent(node);
    if (!ts_node_is_null(owner) && kind_is(owner, "declaration_list"))
      owner = ts_node_parent(owner);
    if (!name || receiver == RustReceiver::Unknown || ts_node_is_null(owner))
      return lang::Walk::Skip;
    RustMethodDeclarations::Method method;
    method.receiver = receiver;
    if (kind_is(owner, "impl_item")) {
      const auto type = lang::field_child(owner, "type");
      method.owner = type ? std::string(type_head(node_string(*type, source))) : std::string();
    } else if (kind_is(owner, "trait_item")) {
      method.owner = node_field_text(owner, "name", source).value_or("");
      method.in_trait = true;
    } else {
      return lang::Walk::Skip;
    }
    declarations.by_name[node_string(*name, source)].push_back(std::move(method));
    return lang::Walk::Skip;
  });
  declarations.workspace = workspace;
  declarations.scope = scope;
  return declarations;
}

RustReceiver rust_method_receiver(const RustMethodDeclarations& declarations,
                                  std::string_view method,
                                  std::optional<std::string_view> receiver_type) {
  std::optional<RustReceiver> agreed;
  bool disagree = false;
  // Two borrowing receivers agree that the method borrows, and a `&mut` fits both.
  const auto take = [&](RustReceiver receiver) {
    const auto borrows = [](RustReceiver r) {
      return r == RustReceiver::Shared || r == RustReceiver::Mutable;
    };
    if (agreed && *agreed != receiver && borrows(*agreed) && borrows(receiver))
      agreed = RustReceiver::Mutable;
    else if (agreed && *agreed != receiver)
      disagree = true;
    else
      agreed = receiver;
  };
  // Of a type that is known, only its own impls and traits (which any type may implement) can
  // be the method called; of a type that is not, any declaration may be.
  const std::string_view head = receiver_type ? type_head(*receiver_type) : std::string_view();
  if (const auto found = declarations.by_name.find(method); found != declarations.by_name.end())
    for (const RustMethodDeclarations::Method& declared : found->second)
      if (!receiver_type || declared.in_trait || declared.owner == head)
        take(declared.receiver);
  if (declarations.workspace)
    for (const RustMethodDeclaration* declared :
         declarations.workspace->rust_methods(method, declarations.scope)) {
      if (declared->receiver == RustReceiver::None || declared->receiver == RustReceiver::Unknown)
        continue;
      // A method a trait declares (no type of its own) may be any implementing type's.
      if (!receiver_type || declared->type_name.empty() || declared->type_name == head)
        take(declared->receiver);
    }
  if (const auto standard = standard_receiver(method))
    take(*standard);
  return agreed && !disagree ? *agreed : RustReceiver::Unknown;
}

RustUses rust_uses_in_run(const MergeSite& site, std::string_view name, std::string_view source,
                          const WorkspaceDeclarations* workspace, RustCrateScope scope,
                          std::string_view path) {
  RustUses uses;
  const auto tables = refactor_tables(lang::kRustProfile);
  if (!tables || site.statements.empty()) {
    uses.unclassified = "no scope tables";
    return uses;
  }
  // A binding of the name by the run ends the caller's variable there: at the end of a
  // top-level `let`, whose own value still reads the caller's. Inside a nested block or a
  // closure it would end only there, which this reading does not follow.
  std::optional<TSNode> ending_let;
  for (const auto& [binding, pattern] : bindings_in(site.statements, name, source, *tables)) {
    const bool top_level = kind_is(binding, "let_declaration") &&
                           std::any_of(site.statements.begin(), site.statements.end(),
                                       [&](TSNode s) { return ts_node_eq(s, binding); });
    if (!top_level) {
      uses.unclassified = "a binding of `" + std::string(name) + "` inside the copy";
      return uses;
    }
    if (!ending_let || ts_node_start_byte(binding) < ts_node_start_byte(*ending_let))
      ending_let = binding;
  }
  const std::uint64_t end =
      ending_let ? ts_node_end_byte(*ending_let) : ts_node_end_byte(site.statements.back());
  const auto ending_pattern =
      ending_let ? lang::field_child(*ending_let, "pattern") : std::optional<TSNode>();
  const RustMethodDeclarations declarations =
      rust_method_declarations(site.statements.front(), source, workspace, scope);
  const RustWiderTypes wider = rust_workspace_types(source, workspace, scope);
  std::optional<std::string> type;
  if (site.enclosing_function && name == "self") {
    if (std::string owner = rust_impl_self_type(*site.enclosing_function, source); !owner.empty())
      type = std::move(owner);
  } else if (site.enclosing_function) {
    type = rust_known_type(*site.enclosing_function, name,
                           static_cast<std::uint32_t>(ts_node_start_byte(site.statements.front())),
                           source, &wider);
  }
  const UseContext context{
      declarations, std::move(type), site.statements, {workspace, path}, &wider};
  for (const TSNode statement : site.statements) {
    if (ts_node_start_byte(statement) >= end)
      break;
    classify_uses_in(statement, name, source, *tables, context, uses, ending_pattern);
  }
  return uses;
}

namespace {

// Whether `name` is a type parameter of an item around `any_node` bounded by `Copy`, in its
// declaration (`T: Copy`) or in the item's `where` clause.
bool generic_bounded_by_copy(std::string_view name, TSNode any_node, std::string_view source) {
  const auto bounds = rust_generic_bounds(name, any_node, source);
  return std::any_of(bounds.begin(), bounds.end(), [](const std::string& bound) {
    return bound == "Copy" || bound.ends_with("::Copy");
  });
}

} // namespace

std::vector<std::string> rust_generic_bounds(std::string_view name, TSNode any_node,
                                             std::string_view source) {
  std::vector<std::string> found;
  const auto take = [&](std::optional<TSNode> bounds) {
    if (bounds)
      for (const TSNode bound : lang::named_children(*bounds))
        found.emplace_back(node_text(bound, source).value_or(""));
  };
  for (TSNode up = any_node; !ts_node_is_null(up); up = ts_node_parent(up)) {
    if (!kind_is(up, "function_item") && !kind_is(up, "impl_item") && !kind_is(up, "trait_item"))
      continue;
    if (const auto generics = lang::field_child(up, "type_parameters"))
      for (const TSNode parameter : lang::named_children(*generics))
        if (kind_is(parameter, "type_parameter") &&
            node_field_text(parameter, "name", source) == name)
          take(lang::field_child(parameter, "bounds"));
    if (const auto where = lang::first_named_child_of_kind(up, "where_clause"))
      for (const TSNode predicate : lang::named_children(*where))
        if (node_field_text(predicate, "left", source) == name)
          take(lang::field_child(predicate, "bounds"));
  }
  return found;
}

bool rust_type_is_copy(std::string_view type, TSNode any_node, std::string_view source,
                       RustTypeReach reach) {
  if (type.starts_with("&mut ") || type.starts_with("&'static mut "))
    return false;
  if (type.starts_with('&') || type.starts_with("*const ") || type.starts_with("*mut "))
    return true;
  if (std::find(kCopiedTypes.begin(), kCopiedTypes.end(), type) != kCopiedTypes.end())
    return true;
  // An array of copied elements is copied: `[u8; 4]`.
  if (type.starts_with('[') && type.ends_with(']')) {
    const std::size_t semicolon = type.rfind(';');
    if (semicolon != std::string_view::npos) {
      std::string_view element = type.substr(1, semicolon - 1);
      while (!element.empty() && element.back() == ' ')
        element.remove_suffix(1);
      return rust_type_is_copy(element, any_node, source, reach);
    }
    return false;
  }
  const bool plain_name = !type.empty() && std::all_of(type.begin(), type.end(), [](char c) {
    return text::is_word_char(c);
  });
  if (rust_names_std_copy_type(any_node, type, source))
    return true;
  if (!plain_name)
    return false;
  if (file_type_derives_copy(type, any_node, source) ||
      generic_bounded_by_copy(type, any_node, source))
    return true;
  return reach.declarations != nullptr &&
         reach.declarations->rust_type_is_one_copy(type, reach.scope) &&
         rust_names_workspace_type(any_node, type, source, *reach.declarations, reach.scope);
}

namespace {

// The standard library's types whose drop frees memory and drops what they hold, and nothing
// more.
constexpr std::array<SV, 22> kPlainDropTypes = {
    "Range",    "RangeInclusive", "String",     "Vec",     "VecDeque", "Box",     "Option",
    "Result",   "PathBuf",        "OsString",   "CString", "HashMap",  "HashSet", "BTreeMap",
    "BTreeSet", "BinaryHeap",     "LinkedList", "Rc",      "Arc",      "str",     "Path",
    "OsStr"};

// The parts of `text` between top-level commas (`A, B<C, D>` gives `A` and `B<C, D>`).
std::vector<std::string_view> split_top_level(std::string_view text) {
  std::vector<std::string_view> parts;
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<' || c == '(' || c == '[')
      ++depth;
    else if ((c == '>' && (i == 0 || text[i - 1] != '-')) || c == ')' || c == ']')
      --depth;
    else if (c == ',' && depth == 0) {
      parts.push_back(text.substr(from, i - from));
      from = i + 1;
    }
  }
  if (from < text.size())
    parts.push_back(text.substr(from));
  return parts;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

bool drop_is_plain(std::string_view type, TSNode any_node, std::string_view source,
                   RustTypeReach reach, int depth);

// Whether the file declares `name` once, as a struct or enum without generics and without a
// `Drop` impl, every field of which drops plainly.
bool file_type_drops_plainly(std::string_view name, TSNode any_node, std::string_view source,
                             RustTypeReach reach, int depth) {
  const TSNode root = lang::tree_root(any_node);
  int declared = 0;
  bool plain = true;
  lang::walk_named(root, [&](TSNode node) {
    if (kind_is(node, "impl_item")) {
      const auto trait = lang::field_child(node, "trait");
      const auto type = lang::field_child(node, "type");
      if (trait && type && type_head(node_string(*trait, source)) == "Drop" &&
          type_head(node_string(*type, source)) == name)
        plain = false;
      return lang::Walk::Skip;
    }
    if (!kind_is(node, "struct_item") && !kind_is(node, "enum_item"))
      return lang::Walk::Descend;
    if (node_field_text(node, "name", source) != name)
      return lang::Walk::Skip;
    ++declared;
    if (lang::field_child(node, "type_parameters"))
      plain = false;
    const auto body = lang::field_child(node, "body");
    if (!body)
      return lang::Walk::Skip;
    lang::walk_named(*body, [&](TSNode field) {
      if (kind_is(field, "field_declaration")) {
        const auto type = lang::field_child(field, "type");
        if (!type || !drop_is_plain(node_string(*type, source), any_node, source, reach, depth + 1))
          plain = false;
        return lang::Walk::Skip;
      }
      if (kind_is(field, "ordered_field_declaration_list")) {
        for (const TSNode type : lang::named_children(field))
          if (!kind_is(type, "attribute_item") && !kind_is(type, "visibility_modifier") &&
              !drop_is_plain(node_string(type, source), any_node, source, reach, depth + 1))
            plain = false;
        return lang::Walk::Skip;
      }
      return lang::Walk::Descend;
    });
    return lang::Walk::Skip;
  });
  return declared == 1 && plain;
}

bool drop_is_plain(std::string_view type, TSNode any_node, std::string_view source,
                   RustTypeReach reach, int depth) {
  // A type that nests deeper than this is taken to run code: the walk must end.
  constexpr int kMaxDepth = 6;
  type = trimmed(type);
  if (depth > kMaxDepth || type.empty())
    return false;
  // Dropping a reference or a raw pointer drops nothing.
  if (type.starts_with('&') || type.starts_with("*const ") || type.starts_with("*mut "))
    return true;
  if (rust_type_is_copy(type, any_node, source, reach))
    return true;
  if (type.starts_with('(') && type.ends_with(')')) {
    for (const std::string_view element : split_top_level(type.substr(1, type.size() - 2)))
      if (!drop_is_plain(element, any_node, source, reach, depth + 1))
        return false;
    return true;
  }
  if (type.starts_with('[') && type.ends_with(']')) {
    std::string_view element = type.substr(1, type.size() - 2);
    element = element.substr(0, std::min(element.rfind(';'), element.size()));
    return drop_is_plain(element, any_node, source, reach, depth + 1);
  }
  const std::size_t open = type.find('<');
  const std::string_view head = type_head(type);
  if (open == std::string_view::npos) {
    const bool plain_name = std::all_of(type.begin(), type.end(),
                                        [](char c) { return text::is_word_char(c) || c == ':'; });
    if (!plain_name)
      return false;
    return listed(kPlainDropTypes, head) ||
           file_type_drops_plainly(head, any_node, source, reach, depth);
  }
  if (!type.ends_with('>') || !listed(kPlainDropTypes, head))
    return false;
  for (const std::string_view argument :
       split_top_level(type.substr(open + 1, type.size() - open - 2)))
    if (!drop_is_plain(argument, any_node, source, reach, depth + 1))
      return false;
  return true;
}

// The standard library's owning types, which borrow nothing beyond what their arguments do.
constexpr std::array<SV, 19> kOwningTypes = {
    "Range",    "RangeInclusive", "String",     "Vec",     "VecDeque", "Box",     "Option",
    "Result",   "PathBuf",        "OsString",   "CString", "HashMap",  "HashSet", "BTreeMap",
    "BTreeSet", "BinaryHeap",     "LinkedList", "Rc",      "Arc"};

bool holds_no_borrow(std::string_view type, TSNode any_node, std::string_view source,
                     RustTypeReach reach, int depth) {
  constexpr int kMaxDepth = 6;
  type = trimmed(type);
  if (depth > kMaxDepth || type.empty() || type.find_first_of("&'*") != SV::npos ||
      type.starts_with("dyn ") || type.starts_with("impl "))
    return false;
  if (listed(kCopiedTypes, type))
    return true;
  if (type.starts_with('(') && type.ends_with(')')) {
    for (const std::string_view element : split_top_level(type.substr(1, type.size() - 2)))
      if (!holds_no_borrow(element, any_node, source, reach, depth + 1))
        return false;
    return true;
  }
  if (type.starts_with('[') && type.ends_with(']')) {
    std::string_view element = type.substr(1, type.size() - 2);
    element = element.substr(0, std::min(element.rfind(';'), element.size()));
    return holds_no_borrow(element, any_node, source, reach, depth + 1);
  }
  const std::size_t open = type.find('<');
  const std::string_view head = type_head(type);
  if (open == std::string_view::npos) {
    if (!std::all_of(type.begin(), type.end(),
                     [](char c) { return text::is_word_char(c) || c == ':'; }))
      return false;
    // A struct or enum that takes no lifetime or type parameter holds no borrow but a
    // `'static` one, which no value of the caller's can be.
    if (listed(kOwningTypes, head) || rust_names_std_copy_type(any_node, type, source) ||
        file_type_drops_plainly(head, any_node, source, reach, depth))
      return true;
    return reach.declarations != nullptr && head == type &&
           reach.declarations->rust_type_is_one_plain(type, reach.scope) &&
           rust_names_workspace_type(any_node, type, source, *reach.declarations, reach.scope);
  }
  if (!type.ends_with('>') || !listed(kOwningTypes, head))
    return false;
  for (const std::string_view argument :
       split_top_level(type.substr(open + 1, type.size() - open - 2)))
    if (!holds_no_borrow(argument, any_node, source, reach, depth + 1))
      return false;
  return true;
}

} // namespace

bool rust_type_drop_is_plain(std::string_view type, TSNode any_node, std::string_view source,
                             RustTypeReach reach) {
  return drop_is_plain(type, any_node, source, reach, /*depth=*/0);
}

bool rust_type_holds_no_borrow(std::string_view type, TSNode any_node, std::string_view source,
                               RustTypeReach reach) {
  return holds_no_borrow(type, any_node, source, reach, /*depth=*/0);
}

namespace {

// Whether the `let` binds what holds no borrow of the value its initialiser reads: a plain
// number or bool read off it, an owned copy of it, or a value of a type that can hold none.
bool let_holds_no_borrow(TSNode let, TSNode pattern, TSNode value, TSNode function,
                         std::string_view source, const WorkspaceDeclarations* workspace,
                         RustCrateScope scope) {
  const std::string value_text = node_string(value, source);
  for (const SV owned : {".clone()", ".to_owned()", ".to_vec()", ".to_string()"})
    if (value_text.ends_with(owned))
      return true;
  if (!kind_is(pattern, "identifier"))
    return false;
  const std::string bound = node_string(pattern, source);
  const auto end = static_cast<std::uint32_t>(ts_node_end_byte(let));
  const RustWiderTypes wider = rust_workspace_types(source, workspace, scope);
  auto type = rust_known_type(function, bound, end, source, &wider);
  if (!type && workspace != nullptr)
    type = rust_workspace_local_type(function, bound, end, source, *workspace, scope);
  return type &&
         ((rust_type_is_copy(*type, let, source) && !type->starts_with('&')) ||
          rust_type_holds_no_borrow(*type, let, source,
                                    RustTypeReach{.declarations = workspace, .scope = scope}));
}

} // namespace

std::optional<RustHeldBorrow> rust_borrow_held_across(const MergeSite& site, std::string_view name,
                                                      std::string_view source,
                                                      const WorkspaceDeclarations* workspace,
                                                      RustCrateScope scope) {
  if (!site.enclosing_function || site.statements.empty())
    return std::nullopt;
  const TSNode function = *site.enclosing_function;
  const auto body = lang::field_child(function, "body");
  const auto tables = refactor_tables(lang::kRustProfile);
  if (!body || !tables)
    return std::nullopt;
  const SiteRange span = statement_span(site);
  const RustMethodDeclarations declarations =
      rust_method_declarations(site.statements.front(), source, workspace, scope);
  const RustWiderTypes wider = rust_workspace_types(source, workspace, scope);
  const UseContext context{
      declarations,
      rust_known_type(function, name, static_cast<std::uint32_t>(span.start_byte), source, &wider),
      {},
      {},
      &wider};
  // A borrow is shared where every mention of the value in what takes it only reads through
  // it (`&v[0]`, `v.iter()`); anything else may hold it mutably.
  const auto shared_borrow = [&](TSNode taken) {
    RustUses uses;
    classify_uses_in(taken, name, source, *tables, context, uses);
    return !uses.by_value && !uses.lent_mutably && !uses.mutating_method &&
           !uses.unproven_receiver && !uses.inside_macro && !uses.unclassified;
  };
  std::optional<RustHeldBorrow> held;
  const auto hold = [&](std::string by, bool shared) {
    if (!held || (held->shared && !shared))
      held = RustHeldBorrow{std::move(by), shared};
  };
  // A loop around the copy that walks something borrowed from the value holds that borrow
  // while the copy runs; a range (`0..v.len()`) is worked out once and holds none.
  for (TSNode above = ts_node_parent(site.statements.front());
       !ts_node_is_null(above) && !ts_node_eq(above, function); above = ts_node_parent(above)) {
    if (!kind_is(above, "for_expression"))
      continue;
    const auto value = lang::field_child(above, "value");
    if (value && !kind_is(*value, "range_expression") && mentions_name(*value, name, source))
      hold("the loop over " + node_string(*value, source), shared_borrow(*value));
  }
  const auto mutable_held = [&] { return held && !held->shared; };
  lang::walk_named(*body, [&](TSNode node) {
    if (mutable_held() || ts_node_start_byte(node) >= span.start_byte)
      return lang::Walk::Stop;
    // Only what is still in scope at the copy: a block that holds it.
    if (kind_is(node, "block") &&
        !(ts_node_start_byte(node) <= span.start_byte && span.end_byte <= ts_node_end_byte(node)) &&
        !ts_node_eq(node, *body))
      return lang::Walk::Skip;
    if (kind_is(node, "closure_expression") || kind_is(node, "function_item"))
      return lang::Walk::Skip;
    if (!kind_is(node, "let_declaration"))
      return lang::Walk::Descend;
    const auto pattern = lang::field_child(node, "pattern");
    const auto value = lang::field_child(node, "value");
    if (!pattern || !value || ts_node_end_byte(node) > span.start_byte ||
        !mentions_name(*value, name, source))
      return lang::Walk::Skip;
    if (let_holds_no_borrow(node, *pattern, *value, function, source, workspace, scope))
      return lang::Walk::Skip;
    // The borrow matters only where one of the names it binds is used in the copy or after it.
    std::vector<std::string> bound;
    lang::walk_named(*pattern, [&](TSNode n) {
      if (kind_is(n, "identifier"))
        bound.push_back(node_string(n, source));
      return lang::Walk::Descend;
    });
    // A `let` that binds the name again (`let start = start.into();`) makes the very variable
    // the copy is given; what it borrows is the earlier one, which nothing passes.
    if (std::find(bound.begin(), bound.end(), name) != bound.end())
      return lang::Walk::Skip;
    std::optional<std::string> user;
    lang::walk_named(*body, [&](TSNode n) {
      if (user)
        return lang::Walk::Stop;
      if (ts_node_end_byte(n) <= span.start_byte)
        return lang::Walk::Skip;
      if (kind_is(n, "identifier") && ts_node_start_byte(n) >= span.start_byte &&
          std::find(bound.begin(), bound.end(), node_string(n, source)) != bound.end())
        user = node_string(n, source);
      return lang::Walk::Descend;
    });
    if (user)
      hold(*user, shared_borrow(*value));
    return lang::Walk::Skip;
  });
  return held;
}

bool rust_is_inert_tail(TSNode child, TSNode block) {
  return ts_node_eq(child, ts_node_named_child(block, ts_node_named_child_count(block) - 1)) &&
         (kind_is(child, "integer_literal") || kind_is(child, "float_literal") ||
          kind_is(child, "boolean_literal") || kind_is(child, "char_literal") ||
          kind_is(child, "string_literal") || kind_is(child, "identifier") ||
          kind_is(child, "unit_expression"));
}

bool rust_run_ends_scope_of(const MergeSite& site, std::string_view name, std::string_view source) {
  const auto tables = refactor_tables(lang::kRustProfile);
  if (!tables || !site.enclosing_function || site.statements.empty())
    return false;
  const TSNode block = ts_node_parent(site.statements.front());
  const auto body = lang::field_child(*site.enclosing_function, "body");
  if (ts_node_is_null(block) || !kind_is(block, "block") || !body)
    return false;
  const std::uint64_t run_start = ts_node_start_byte(site.statements.front());
  const std::uint64_t run_end = ts_node_end_byte(site.statements.back());
  bool bound_here = false;
  bool locals_between = false;
  for (const TSNode child : lang::named_children(block)) {
    if (kind_is(child, "line_comment") || kind_is(child, "block_comment"))
      continue;
    if (ts_node_start_byte(child) >= run_end) {
      // Only a value that runs no code may follow: a literal, or a local read as the block's
      // value.
      if (!rust_is_inert_tail(child, block))
        return false;
      continue;
    }
    if (ts_node_start_byte(child) >= run_start || !kind_is(child, "let_declaration"))
      continue;
    const auto pattern = lang::field_child(child, "pattern");
    if (pattern && pattern_binds(*pattern, name, source, *tables)) {
      bound_here = true;
      locals_between = false;
    } else {
      locals_between = true;
    }
  }
  if (!bound_here) {
    // A parameter's scope is the function body, where every local is dropped before it.
    if (!ts_node_eq(block, *body) || locals_between)
      return false;
    const auto parameters = lang::field_child(*site.enclosing_function, "parameters");
    if (!parameters)
      return false;
    const auto parameters_list = lang::named_children(*parameters);
    return std::any_of(parameters_list.begin(), parameters_list.end(), [&](TSNode parameter) {
      const auto pattern = lang::field_child(parameter, "pattern");
      return kind_is(parameter, "parameter") && pattern &&
             pattern_binds(*pattern, name, source, *tables);
    });
  }
  return !locals_between;
}

std::optional<Withheld> rust_copy_refusal(std::span<const MergeSite> sites, std::string_view name,
                                          std::string_view source) {
  for (const MergeSite& site : sites) {
    if (!site.enclosing_function)
      continue;
    const RustUses uses = rust_uses_in_run(site, name, source);
    if (uses.unclassified)
      return Withheld{"use_unclassified", std::string(name) + ": " + *uses.unclassified};
    const bool changes =
        uses.lent_mutably ||
        (rust_declared_mutable(*site.enclosing_function, name, source) &&
         rust_run_writes_through(site.statements, name, source, /*method_calls=*/false));
    if (changes && rust_read_again(site, name, source))
      return Withheld{"pass_mode", std::string(name) + " is changed by the copies and read again"};
  }
  return std::nullopt;
}

} // namespace kovrix::core::refactor
