/*
 * Reads the syntax tree around a variable in copied Rust statements to find out how it can be
 * passed to a helper. `rust_uses_in_run` walks the statements up to the first rebinding of the
 * name and hands each occurrence to `classify_use`, which judges by the parent node and leaves
 * macro arguments to `classify_token_use`. Both only ever set flags in one shared `RustUses`, so
 * several uses add up. The other entry points judge a type by its text, look for borrows still
 * alive at the copy, and turn use flags into a reason to withhold. Matching is by name and text,
 * without type inference.
 */
#include "core/refactor/extract/rust_passing.h"

#include "core/lang/profiles.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/extract/rust_facts.h"
#include "core/refactor/rust_placement.h"
#include "core/refactor/rust_std_macros.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <vector>

namespace kovrix::core::refactor {

namespace {

using lang::kind_is;
using SV = std::string_view;

// Methods of the standard library's common types that take their receiver by value (or, on an
// iterator, whose adapters do): called on a lent value they would not compile, or would call
// the method of the reference (`(&v).into_iter()` yields references). A name on this list is
// treated as consuming whatever type it is called on.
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

// The methods the file itself declares (in any impl or trait) with a receiver taken by value:
// `self`, `mut self`, `self: Box<Self>`. A lent value cannot call them.
using MethodNames = std::unordered_set<std::string>;

// Climbs from whatever node it is given to the root of the tree, so the whole file is searched and
// not just the impl at hand. Only names are kept: one `fn finish(self)` anywhere makes each
// `.finish()` call count as consuming, whatever its receiver.
MethodNames file_methods_taking_self(TSNode any, std::string_view source) {
  TSNode root = any;
  while (!ts_node_is_null(ts_node_parent(root)))
    root = ts_node_parent(root);
  MethodNames names;
  lang::walk_named(root, [&](TSNode node) {
    // A `function_signature_item` is a trait method without a body; a call through the trait
    // consumes its receiver just the same.
    if (!kind_is(node, "function_item") && !kind_is(node, "function_signature_item"))
      return lang::Walk::Descend;
    const auto parameters = lang::field_child(node, "parameters");
    const auto receiver =
        parameters ? lang::first_named_child_of_kind(*parameters, "self_parameter") : std::nullopt;
    const auto name = lang::field_child(node, "name");
    // The receiver's own text decides: `self` and `mut self` hold no `&`, while `&self` and `&'a
    // mut self` do and are left out. A function without a receiver is no method and adds nothing.
    if (receiver && name && node_string(*receiver, source).find('&') == std::string::npos)
      names.insert(node_string(*name, source));
    return lang::Walk::Descend;
  });
  return names;
}

// The receiver's type is not known here, so a match in either list is enough. A false match only
// asks for the value where a reference would have done.
bool consumes_receiver(std::string_view method, const MethodNames& file_consuming) {
  return std::find(kConsumingMethods.begin(), kConsumingMethods.end(), method) !=
             kConsumingMethods.end() ||
         file_consuming.contains(std::string(method));
}

// Gives the last segment of a path, so `std::println!` and `println!` are looked up under the same
// name. The result is empty when the invocation has no macro field.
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
  // Unnamed siblings are wanted here: the punctuation beside an argument is what
  // `classify_token_use` judges by, and the named-sibling calls would step over it.
  return ts_node_prev_sibling(node);
}
TSNode next_token(TSNode node) {
  return ts_node_next_sibling(node);
}

bool token_is(TSNode token, std::string_view kind) {
  return !ts_node_is_null(token) && kind_is(token, kind);
}

// A use among a macro's unparsed arguments, judged by the tokens around it.
void classify_token_use(TSNode identifier, std::string_view source,
                        const MethodNames& file_consuming, RustUses& uses) {
  // Nested brackets are token trees of their own: in `println!("{}", (a + b))` the name `a` sits
  // two trees deep. The climb passes through them all to reach the invocation; if something else
  // is at the top, the macro name stays empty.
  TSNode tree = ts_node_parent(identifier);
  while (!ts_node_is_null(tree) && kind_is(tree, "token_tree"))
    tree = ts_node_parent(tree);
  const std::string macro =
      !ts_node_is_null(tree) && kind_is(tree, "macro_invocation") ? macro_name(tree, source) : "";
  const RustMacroArguments arguments = rust_std_macro_arguments(macro);
  const bool formatting = arguments == RustMacroArguments::Formatted;
  const bool valued = arguments == RustMacroArguments::Values;
  if (!formatting && !valued) {
    // What another macro's expansion does with its argument is not read here: only a copied
    // value is sure to fit whatever it does.
    uses.by_value = true;
    // The first such macro is kept for the message; later ones still set `by_value` but do not
    // replace it.
    if (!uses.inside_macro)
      uses.inside_macro = "an argument of `" + macro + "!`";
    return;
  }
  const TSNode before = previous_token(identifier);
  const TSNode after = next_token(identifier);
  // `name = value` names a format argument; it is no use of a variable.
  if (token_is(after, "=") && formatting)
    return;
  // Has to agree with what `classify_use` records for a parsed `&mut x`: both flags, since the
  // expression is a borrow as well as a mutable one.
  if (token_is(before, "mutable_specifier") || token_is(before, "mut")) {
    uses.lent_mutably = true;
    uses.borrowed_or_dereferenced = true;
    return;
  }
  if (token_is(before, "&") || token_is(before, "*") || token_is(before, "&&")) {
    uses.borrowed_or_dereferenced = true;
    return;
  }
  // Rebuilds a method call from loose tokens: name, `.`, member, then a token tree opening with
  // `(`. For `v.len()` the tree is `()`, so the method name is checked against the consuming
  // lists. For `v.name` followed by `,` there is no such tree, so it is a field read and works
  // through a reference.
  if (token_is(after, ".")) {
    const TSNode member = next_token(after);
    const TSNode call = ts_node_is_null(member) ? member : next_token(member);
    const bool method = !ts_node_is_null(call) && kind_is(call, "token_tree") &&
                        ts_node_child_count(call) > 0 && kind_is(ts_node_child(call, 0), "(");
    if (method && consumes_receiver(node_string(member, source), file_consuming))
      uses.by_value = true;
    else
      uses.through_reference = true;
    return;
  }
  // `v[i]` shows up as the name followed by a token tree whose first child is `[`; the name is the
  // indexed base, which Rust reaches through a reference too.
  if (!ts_node_is_null(after) && kind_is(after, "token_tree") && ts_node_child_count(after) > 0 &&
      kind_is(ts_node_child(after, 0), "[")) {
    uses.through_reference = true;
    return;
  }
  // Brackets are children of the token tree they enclose, so a first argument finds `(` before it
  // and a last one `)` after it, not null.
  const auto separates = [](TSNode token) {
    return ts_node_is_null(token) || kind_is(token, ",") || kind_is(token, "(") ||
           kind_is(token, ")") || kind_is(token, "[") || kind_is(token, "]") ||
           kind_is(token, "{") || kind_is(token, "}");
  };
  // A whole argument of a formatting macro is formatted through a reference; the writer of
  // `write!` is a method's receiver. Anything else (an operand, a compared value) is a value.
  const bool whole_argument = separates(before) && separates(after);
  // In `println!("{}", n)` the name stands between `,` and `)` and is a whole argument, so a
  // reference serves. In `println!("{}", n + 1)` a `+` follows, and in `println!("{k}", k = n)` an
  // `=` precedes `n`; both fall to `by_value`. Macros of the `Values` kind take that branch even
  // for a whole argument.
  if (formatting && whole_argument)
    uses.through_reference = true;
  else
    uses.by_value = true;
}

// Looks at the nearest parent that is not a pair of parentheses and sets the flag for that role.
// Shapes with no branch of their own end in `by_value`, the most demanding plain use, so a new or
// unexpected node kind never passes as fit for a reference.
void classify_use(TSNode identifier, std::string_view source, const MethodNames& file_consuming,
                  RustUses& uses) {
  TSNode node = identifier;
  TSNode parent = ts_node_parent(node);
  // `node` moves up together with `parent`, because the branches below compare it with the
  // parent's own children: in `(v).len()` the field expression's value is the parenthesised node,
  // not the identifier.
  while (!ts_node_is_null(parent) && kind_is(parent, "parenthesized_expression")) {
    node = parent;
    parent = ts_node_parent(node);
  }
  if (ts_node_is_null(parent)) {
    uses.by_value = true;
    return;
  }
  if (kind_is(parent, "token_tree")) {
    classify_token_use(identifier, source, file_consuming, uses);
    return;
  }
  if (kind_is(parent, "field_expression")) {
    const auto value = lang::field_child(parent, "value");
    if (!value || !ts_node_eq(*value, node)) {
      uses.by_value = true;
      return;
    }
    // A field expression is a method call only when it is the callee of the call around it.
    // `v.len()` is one; in `f(v.len)` the expression is an argument and stays a field read. Thus
    // `v.into_iter()` needs the value, while `v.len()` and `v.name` work through a reference,
    // unless the file declares a `len` that takes `self`.
    const TSNode call = ts_node_parent(parent);
    const auto callee =
        kind_is(call, "call_expression") ? lang::field_child(call, "function") : std::nullopt;
    const auto field = lang::field_child(parent, "field");
    if (callee && ts_node_eq(*callee, parent) && field &&
        consumes_receiver(node_string(*field, source), file_consuming))
      uses.by_value = true;
    else
      uses.through_reference = true;
    return;
  }
  if (kind_is(parent, "index_expression")) {
    // The first named child is the base and the second the index: in `v[i]`, `v` may be lent but
    // `i` is needed as a value.
    if (ts_node_eq(ts_node_named_child(parent, 0), node))
      uses.through_reference = true;
    else
      uses.by_value = true;
    return;
  }
  if (kind_is(parent, "reference_expression")) {
    uses.borrowed_or_dereferenced = true;
    if (lang::first_named_child_of_kind(parent, "mutable_specifier"))
      uses.lent_mutably = true;
    return;
  }
  // `*x` means something else once `x` is itself a reference, so it is kept apart from `-x` and
  // `!x`, which are plain operands.
  if (kind_is(parent, "unary_expression")) {
    const TSNode op = ts_node_child(parent, 0);
    if (!ts_node_is_null(op) && kind_is(op, "*"))
      uses.borrowed_or_dereferenced = true;
    else
      uses.by_value = true;
    return;
  }
  // Call arguments, operands, `let` values, returned expressions and assignment targets all arrive
  // here.
  uses.by_value = true;
}

// Whether `pattern` binds `name`.
bool pattern_binds(TSNode pattern, std::string_view name, std::string_view source,
                   const RefactorTables& tables) {
  // Binds the pattern in a fresh, otherwise unused scope walk, so the knowledge of which
  // identifiers in a pattern are bindings stays with `declare_pattern`.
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
      // A binding site without a name field is a node that serves as the pattern itself.
      const auto pattern = site->name_field ? lang::field_child(node, *site->name_field)
                                            : std::optional<TSNode>(node);
      if (pattern && pattern_binds(*pattern, name, source, tables))
        found.emplace_back(node, *pattern);
      // Going on below a hit matters: the value of a matching `let` can hold a further binding of
      // the same name, and the caller has to see that one too.
      return lang::Walk::Descend;
    });
  return found;
}

// A purely textual test that ignores shadowing and the role of the identifier, so it can report a
// mention that is another variable, but the callers then only refuse more.
bool mentions_name(TSNode root, std::string_view name, std::string_view source) {
  bool found = false;
  lang::walk_named(root, [&](TSNode node) {
    if (kind_is(node, "identifier") && node_text(node, source) == name)
      found = true;
    return found ? lang::Walk::Stop : lang::Walk::Descend;
  });
  return found;
}

// Compared with the whole text of the type, so a tuple such as `(i32, i32)` does not match even
// though its elements would.
constexpr std::array<SV, 17> kCopiedTypes = {"i8",  "i16", "i32",  "i64",  "i128", "isize",
                                             "u8",  "u16", "u32",  "u64",  "u128", "usize",
                                             "f32", "f64", "bool", "char", "()"};

// Whether the file declares `name` once, as a struct or enum without generics whose derive
// list holds `Copy`.
bool file_type_derives_copy(std::string_view name, TSNode any_node, std::string_view source) {
  TSNode root = any_node;
  while (!ts_node_is_null(ts_node_parent(root)))
    root = ts_node_parent(root);
  // Types of the same name in two modules cannot be told apart by name alone, so a second
  // declaration makes the answer no, even if both derive `Copy`.
  int declared = 0;
  bool copy = false;
  lang::walk_named(root, [&](TSNode node) {
    if (!kind_is(node, "struct_item") && !kind_is(node, "enum_item"))
      return lang::Walk::Descend;
    if (node_field_text(node, "name", source) != name)
      return lang::Walk::Skip;
    ++declared;
    // A derived `Copy` on a generic type holds only when its type arguments are `Copy` as well,
    // which the bare name does not tell. The declaration has been counted by now, but `copy` stays
    // unset.
    if (lang::field_child(node, "type_parameters"))
      return lang::Walk::Skip;
    // Attributes are siblings standing before the item, not children of it. The loop goes
    // backwards over them and any comments in between, and stops at the first other node, which
    // belongs to the previous item.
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
        // `Copy` must stand as a whole word. In `derive(Clone, Copy)` its neighbours are a space
        // and `)`, so it counts; in `CopyMode` the next character is `M`, so it does not. At
        // either end of the text a space stands in for the missing neighbour.
        const char prev = at == 0 ? ' ' : text[at - 1];
        const char next = at + 4 < text.size() ? text[at + 4] : ' ';
        const auto is_name_char = [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_';
        };
        if (!is_name_char(prev) && !is_name_char(next))
          copy = true;
      }
    }
    return lang::Walk::Skip;
  });
  return declared == 1 && copy;
}

} // namespace

// When `unclassified` is set by an early return the other flags are still at their defaults, so a
// caller must test it before reading them: all flags false would otherwise look like a variable
// without uses.
RustUses rust_uses_in_run(const MergeSite& site, std::string_view name, std::string_view source) {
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
    // Only a `let` that is itself one of the run's statements ends the caller's variable for good.
    // An `if let` or a loop that binds the name does not qualify, even as a whole statement of the
    // run, and gives up the reading.
    const bool top_level = kind_is(binding, "let_declaration") &&
                           std::any_of(site.statements.begin(), site.statements.end(),
                                       [&](TSNode s) { return ts_node_eq(s, binding); });
    if (!top_level) {
      uses.unclassified = "a binding of `" + std::string(name) + "` inside the copy";
      return uses;
    }
    // With several such `let`s the earliest one counts; from there on the name is a local of the
    // run.
    if (!ending_let || ts_node_start_byte(binding) < ts_node_start_byte(*ending_let))
      ending_let = binding;
  }
  // For `let a = n + 1; let n = a; f(n);` the end is that of the second statement, so only the `n`
  // in the first is classified and `f(n)` is not visited.
  const std::uint64_t end =
      ending_let ? ts_node_end_byte(*ending_let) : ts_node_end_byte(site.statements.back());
  // The pattern holds the new name as an identifier and would be taken for a use. In `let n = n +
  // 1;` the left `n` is skipped and the right one is still the caller's.
  const auto ending_pattern =
      ending_let ? lang::field_child(*ending_let, "pattern") : std::optional<TSNode>();
  // Walks the whole file, so it is done once per call and not once per use.
  const MethodNames file_consuming = file_methods_taking_self(site.statements.front(), source);
  for (const TSNode statement : site.statements) {
    if (ts_node_start_byte(statement) >= end)
      break;
    lang::walk_named(statement, [&](TSNode node) {
      // A nested fn cannot see the caller's locals.
      if (kind_is(node, "function_item"))
        return lang::Walk::Skip;
      if (ending_pattern && ts_node_eq(node, *ending_pattern))
        return lang::Walk::Skip;
      if (!kind_is(node, "identifier") || node_text(node, source) != name)
        return lang::Walk::Descend;
      // Identifiers inside a macro's arguments are tokens without a grammatical role, so this
      // filter is bypassed for them and `classify_token_use` decides from their neighbours.
      if (!kind_is(ts_node_parent(node), "token_tree") &&
          is_non_value_identifier(node, tables->identifier_tables))
        return lang::Walk::Skip;
      classify_use(node, source, file_consuming, uses);
      return lang::Walk::Skip;
    });
  }
  return uses;
}

// Works on the type as written. Anything it does not recognise is reported as not copied.
bool rust_type_is_copy(std::string_view type, TSNode any_node, std::string_view source) {
  // Must come before the test for a leading `&`, which these types would pass as well: a mutable
  // reference is moved, not copied.
  if (type.starts_with("&mut ") || type.starts_with("&'static mut "))
    return false;
  if (type.starts_with('&') || type.starts_with("*const ") || type.starts_with("*mut "))
    return true;
  if (std::find(kCopiedTypes.begin(), kCopiedTypes.end(), type) != kCopiedTypes.end())
    return true;
  // An array of copied elements is copied: `[u8; 4]`.
  if (type.starts_with('[') && type.ends_with(']')) {
    // The last `;` is the outer array's: `[[u8; 4]; 2]` gives the element `[u8; 4]`, and the
    // recursion then gives `u8`, which is copied.
    const std::size_t semicolon = type.rfind(';');
    if (semicolon != std::string_view::npos) {
      std::string_view element = type.substr(1, semicolon - 1);
      while (!element.empty() && element.back() == ' ')
        element.remove_suffix(1);
      return rust_type_is_copy(element, any_node, source);
    }
    // Without a length it is a slice, which has no fixed size and cannot be passed by value.
    return false;
  }
  // Paths and generic types such as `Vec<u8>` hold other characters and are turned down before the
  // file is searched.
  const bool plain_name = !type.empty() && std::all_of(type.begin(), type.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  return plain_name && file_type_derives_copy(type, any_node, source);
}

// Checks the loops around the copy first, then the `let`s before it. Any mention of `name` in a
// loop's subject or a `let`'s value is presumed to borrow, unless one of the exemptions applies.
// The result is a phrase for a loop, as in "the loop over v.iter()", and the bare name of the
// local otherwise.
std::optional<std::string> rust_borrow_held_across(const MergeSite& site, std::string_view name,
                                                   std::string_view source) {
  if (!site.enclosing_function || site.statements.empty())
    return std::nullopt;
  const TSNode function = *site.enclosing_function;
  const auto body = lang::field_child(function, "body");
  if (!body)
    return std::nullopt;
  const SiteRange span = statement_span(site);
  // A loop around the copy that walks something borrowed from the value holds that borrow
  // while the copy runs; a range (`0..v.len()`) is worked out once and holds none.
  for (TSNode above = ts_node_parent(site.statements.front());
       !ts_node_is_null(above) && !ts_node_eq(above, function); above = ts_node_parent(above)) {
    if (!kind_is(above, "for_expression"))
      continue;
    const auto value = lang::field_child(above, "value");
    if (value && !kind_is(*value, "range_expression") && mentions_name(*value, name, source))
      return "the loop over " + node_string(*value, source);
  }
  std::optional<std::string> held;
  lang::walk_named(*body, [&](TSNode node) {
    // The walk goes in source order, so the first node starting at or after the copy ends the
    // search for earlier `let`s.
    if (held || ts_node_start_byte(node) >= span.start_byte)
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
    // A `let` whose value contains the copy ends after the copy starts; its names are not bound
    // yet while the copy runs, so it holds nothing.
    if (!pattern || !value || ts_node_end_byte(node) > span.start_byte ||
        !mentions_name(*value, name, source))
      return lang::Walk::Skip;
    // What holds no borrow: a plain number or bool read off the value, or an owned copy of it.
    const std::string value_text = node_string(*value, source);
    // Only the end of the text counts: `v.clone()` is an owned value, while `v.clone().iter()`
    // does not pass here.
    for (const SV owned : {".clone()", ".to_owned()", ".to_vec()", ".to_string()"})
      if (value_text.ends_with(owned))
        return lang::Walk::Skip;
    if (kind_is(*pattern, "identifier")) {
      const std::string bound = node_string(*pattern, source);
      // `let n: usize = v.len();` mentions `v` but keeps only a number. A shared reference such as
      // `&str` is copied too and yet borrows, hence the extra test for `&`. When the type is not
      // known the local is treated as a possible borrow.
      const auto type = rust_known_type(function, bound, ts_node_end_byte(node), source);
      if (type && rust_type_is_copy(*type, node, source) && !type->starts_with('&'))
        return lang::Walk::Skip;
    }
    // The borrow matters only where one of the names it binds is used in the copy or after it.
    std::vector<std::string> bound;
    // A destructuring pattern may bind several names, and a later use of any one of them keeps the
    // borrow alive.
    lang::walk_named(*pattern, [&](TSNode n) {
      if (kind_is(n, "identifier"))
        bound.push_back(node_string(n, source));
      return lang::Walk::Descend;
    });
    lang::walk_named(*body, [&](TSNode n) {
      if (held)
        return lang::Walk::Stop;
      // Subtrees that end before the copy are skipped; a block reaching into it is entered, so
      // uses are sought from the start of the copy to the end of the function.
      if (ts_node_end_byte(n) <= span.start_byte)
        return lang::Walk::Skip;
      if ((kind_is(n, "identifier") || kind_is(n, "token_tree")) &&
          ts_node_start_byte(n) >= span.start_byte) {
        if (kind_is(n, "identifier") &&
            std::find(bound.begin(), bound.end(), node_string(n, source)) != bound.end())
          held = node_string(n, source);
      }
      return lang::Walk::Descend;
    });
    return lang::Walk::Skip;
  });
  return held;
}

// The first site with a reason decides for all of them, since they would share one helper. Sites
// outside any function are passed over.
std::optional<Withheld> rust_copy_refusal(std::span<const MergeSite> sites, std::string_view name,
                                          std::string_view source) {
  for (const MergeSite& site : sites) {
    if (!site.enclosing_function)
      continue;
    const RustUses uses = rust_uses_in_run(site, name, source);
    if (uses.unclassified)
      return Withheld{"use_unclassified", std::string(name) + ": " + *uses.unclassified};
    // `&mut x` counts as a change by itself. An assignment to a field or element counts only for a
    // binding declared `mut`.
    const bool changes =
        uses.lent_mutably ||
        (rust_declared_mutable(*site.enclosing_function, name, source) &&
         rust_run_writes_through(site.statements, name, source, /*method_calls=*/false));
    // With `p.x += 1` in the copy and `p.x` read after it, the helper would raise its own copy and
    // the caller would read the old number. A change that is not read again is lost without
    // effect, so it is let through.
    if (changes && rust_read_again(site, name, source))
      return Withheld{"pass_mode", std::string(name) + " is changed by the copies and read again"};
  }
  return std::nullopt;
}

} // namespace kovrix::core::refactor
