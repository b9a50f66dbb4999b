#include "core/refactor/rust/scope_facts.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/rust/bindings.h"
#include "core/refactor/rust/crate_macros.h"
#include "core/refactor/rust/macro_scope.h"
#include "core/refactor/rust/std_macros.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace kovrix::core::refactor {

namespace {

using lang::kind_is;
using SV = std::string_view;

// Whether a token tree holds a token that leaves the code around it: `return`, `break`,
// `continue`, `yield`, `.await`, or a `?` that is not the repetition operator of a `$( ... )?`
// group.
bool leaves_through_tokens(TSNode tree, std::string_view source) {
  bool found = false;
  lang::walk_tree(
      tree, [](TSNode n) { return lang::all_children(n); },
      [&](TSNode node) {
        if (ts_node_child_count(node) != 0)
          return lang::Walk::Descend;
        const std::string text = node_string(node, source);
        // A plain helper can neither await nor yield, so those leave the copy's code as well.
        if (text == "return" || text == "break" || text == "continue" || text == "yield" ||
            (text == "await" && node_string(ts_node_prev_sibling(node), source) == ".")) {
          found = true;
        } else if (text == "?") {
          const TSNode group = ts_node_prev_sibling(node);
          const TSNode dollar = ts_node_is_null(group) ? group : ts_node_prev_sibling(group);
          found = !(kind_is(group, "token_tree") && !ts_node_is_null(dollar) &&
                    node_string(dollar, source) == "$");
        }
        return found ? lang::Walk::Stop : lang::Walk::Skip;
      });
  return found;
}

// Names that items and closures declared in a block bring into scope for the rest of it.
struct RfLocalItems {
  std::vector<std::string> names;
  bool glob = false;
  // A name a local `use` brings in that may be a trait, whose methods then resolve unnamed.
  std::optional<std::string> trait_like;
};

void rf_use_names(TSNode node, std::string_view path_last, std::string_view source,
                  RfLocalItems& out) {
  const auto add = [&](std::string name) {
    if (name.empty())
      return;
    // `use path::Trait as _` brings only the trait's methods in.
    if (!out.trait_like && ((name[0] >= 'A' && name[0] <= 'Z') || name == "_"))
      out.trait_like = name;
    out.names.push_back(std::move(name));
  };
  if (kind_is(node, "identifier")) {
    add(node_string(node, source));
  } else if (kind_is(node, "scoped_identifier")) {
    if (const auto name = lang::field_child(node, "name"))
      add(node_string(*name, source));
  } else if (kind_is(node, "use_as_clause")) {
    if (const auto alias = lang::field_child(node, "alias"))
      add(node_string(*alias, source));
  } else if (kind_is(node, "self")) {
    add(std::string(path_last));
  } else if (kind_is(node, "use_wildcard")) {
    out.glob = true;
  } else if (kind_is(node, "use_list")) {
    for (const TSNode child : lang::named_children(node))
      rf_use_names(child, path_last, source, out);
  } else if (kind_is(node, "scoped_use_list")) {
    std::string last;
    if (const auto path = lang::field_child(node, "path")) {
      const auto name = kind_is(*path, "scoped_identifier") ? lang::field_child(*path, "name")
                                                            : std::optional<TSNode>(*path);
      if (name)
        last = node_string(*name, source);
    }
    if (const auto list = lang::field_child(node, "list"))
      rf_use_names(*list, last, source, out);
  }
}

constexpr SV kRfNamedItems[] = {"function_item",
                                "macro_definition",
                                "struct_item",
                                "enum_item",
                                "union_item",
                                "type_item",
                                "trait_item",
                                "const_item",
                                "static_item",
                                "mod_item",
                                "function_signature_item"};

// The names one statement of a block declares as an item, or as a closure bound by `let`.
void rf_collect_item(TSNode statement, std::string_view source, RfLocalItems& out, bool closures) {
  if (lang::kind_in(statement, kRfNamedItems)) {
    if (const auto name = lang::field_child(statement, "name"))
      out.names.push_back(node_string(*name, source));
  } else if (kind_is(statement, "use_declaration")) {
    if (const auto argument = lang::field_child(statement, "argument"))
      rf_use_names(*argument, "", source, out);
  } else if (closures && kind_is(statement, "let_declaration")) {
    const auto value = lang::field_child(statement, "value");
    const auto pattern = lang::field_child(statement, "pattern");
    if (value && pattern && kind_is(*value, "closure_expression") &&
        kind_is(*pattern, "identifier"))
      out.names.push_back(node_string(*pattern, source));
  }
}

// Whether a name node may mean an item or a variable: not the member of a path (`a::f`), nor a
// field or method among a macro's tokens (`x.f`, `x.f()`).
bool is_mention(TSNode node) {
  const TSNode parent = ts_node_parent(node);
  if (kind_is(parent, "scoped_identifier") || kind_is(parent, "scoped_type_identifier")) {
    const auto member = lang::field_child(parent, "name");
    if (member && ts_node_eq(*member, node))
      return false;
  }
  if (kind_is(parent, "token_tree")) {
    const TSNode before = ts_node_prev_sibling(node);
    if (!ts_node_is_null(before) && (kind_is(before, ".") || kind_is(before, "::")))
      return false;
  }
  return true;
}

// The names a subtree mentions where an item could be meant: identifiers and type names (a
// macro's name included), outside the `skipped` ranges.
void rf_mentions(TSNode root, std::span<const SiteRange> skipped, std::string_view source,
                 std::unordered_set<std::string>& names) {
  lang::walk_named(root, [&](TSNode node) {
    if (lies_inside_any(node, skipped))
      return lang::Walk::Skip;
    if (!kind_is(node, "identifier") && !kind_is(node, "type_identifier"))
      return lang::Walk::Descend;
    if (is_mention(node))
      names.insert(node_string(node, source));
    return lang::Walk::Skip;
  });
}

TSNode root_of(TSNode node) {
  while (!ts_node_is_null(ts_node_parent(node)))
    node = ts_node_parent(node);
  return node;
}

// Whether the file's one `macro_rules! name` expands to nothing that leaves its caller and
// invokes no macro but the standard library's staying ones and itself.
bool file_macro_stays(TSNode any_node, std::string_view name, std::string_view source,
                      RustScopeFacts& facts) {
  std::vector<TSNode> definitions;
  lang::walk_named(root_of(any_node), [&](TSNode node) {
    if (kind_is(node, "macro_definition")) {
      if (node_field_text(node, "name", source) == name)
        definitions.push_back(node);
      return lang::Walk::Skip;
    }
    return lang::Walk::Descend;
  });
  if (definitions.size() != 1)
    return false;
  bool stays = true;
  for (const TSNode rule : lang::named_children(definitions.front())) {
    if (!kind_is(rule, "macro_rule"))
      continue;
    const auto right = lang::field_child(rule, "right");
    if (!right || leaves_through_tokens(*right, source)) {
      stays = false;
      break;
    }
    // `name!` inside the expansion: another macro, which must be a staying one or itself.
    lang::walk_tree(
        *right, [](TSNode n) { return lang::all_children(n); },
        [&](TSNode node) {
          if (ts_node_child_count(node) != 0)
            return lang::Walk::Descend;
          const TSNode bang = ts_node_next_sibling(node);
          if (!ts_node_is_null(bang) && node_string(bang, source) == "!" &&
              kind_is(node, "identifier")) {
            const std::string called = node_string(node, source);
            if (called != name && !rust_std_macro_stays(called))
              stays = false;
          }
          return stays ? lang::Walk::Skip : lang::Walk::Stop;
        });
    if (!stays)
      break;
  }
  // A helper placed above the definition, or outside the block that holds it, would not see it.
  if (stays) {
    const RustTextualScope scope = rust_macro_textual_scope(definitions.front(), source);
    facts.macros_seen_in_part.push_back({std::string(name) + "!", scope.from, scope.to});
  }
  return stays;
}

// Where the copies' macros are looked up beyond their own file.
struct MacroLookup {
  const WorkspaceDeclarations* declarations = nullptr;
  SV path;
  // The statement read is the copy's last: code after the copy may rely on it never completing,
  // which a call of the helper would not show the compiler.
  bool ends_copy = false;
};

// Tokens that declare a name or write a place: passed to a macro of the crate, which may expand
// them where it lands, the caller's code after it would see the name, or the value written, and
// a helper would keep both to itself.
constexpr SV kRfDeclaringOrWriting[] = {
    "let",  "fn",     "struct", "enum",   "union",       "trait", "impl", "mod", "use",
    "type", "static", "const",  "extern", "macro_rules", "mut",   "=",    "+=",  "-=",
    "*=",   "/=",     "%=",     "^=",     "&=",          "|=",    "<<=",  ">>="};

bool arguments_declare_or_write(TSNode invocation, std::string_view source) {
  bool found = false;
  for (const TSNode child : lang::named_children(invocation))
    if (kind_is(child, "token_tree"))
      lang::walk_tree(
          child, [](TSNode n) { return lang::all_children(n); },
          [&](TSNode node) {
            if (ts_node_child_count(node) != 0)
              return lang::Walk::Descend;
            const std::string text = node_string(node, source);
            found = std::find(std::begin(kRfDeclaringOrWriting), std::end(kRfDeclaringOrWriting),
                              text) != std::end(kRfDeclaringOrWriting);
            return found ? lang::Walk::Stop : lang::Walk::Skip;
          });
  return found;
}

// Whether the crate's own `macro_rules!` that `path::name!` at `at` resolves to stays in the
// copy; what its expansion mentions then counts as the copy's.
bool crate_macro_stays(TSNode invocation, std::uint64_t at, SV path, SV name, SV source,
                       const MacroLookup& lookup, RustScopeFacts& facts) {
  if (lookup.declarations == nullptr)
    return false;
  const auto expansion = lookup.declarations->rust_macro_staying(lookup.path, at, path, name);
  if (!expansion || arguments_declare_or_write(invocation, source) ||
      (expansion->may_diverge && lookup.ends_copy))
    return false;
  facts.names.insert(expansion->names.begin(), expansion->names.end());
  facts.calls_method = facts.calls_method || expansion->calls_method;
  if (expansion->seen_from > 0 || expansion->seen_to < std::numeric_limits<std::uint64_t>::max())
    facts.macros_seen_in_part.push_back(
        {std::string(name) + "!", expansion->seen_from, expansion->seen_to});
  return true;
}

void note_macro(TSNode invocation, std::string_view source, const MacroLookup& lookup,
                RustScopeFacts& facts) {
  const auto macro = lang::field_child(invocation, "macro");
  if (!macro)
    return;
  std::string name = node_string(*macro, source);
  std::string last = name;
  std::string path;
  if (kind_is(*macro, "scoped_identifier")) {
    last = node_field_text(*macro, "name", source).value_or("");
    path = std::string(node_field_text(*macro, "path", source).value_or(""));
  }
  facts.macros.push_back(name);
  if (last == "write" || last == "writeln")
    facts.calls_method = true;
  if (facts.macro_may_leave)
    return;
  const RustMacroResolution resolution{lookup.declarations, lookup.path};
  const RustCrateMacro* of_crate = rust_invoked_crate_macro(invocation, source, resolution);
  const bool staying =
      (is_rust_std_path(path) && rust_std_macro_stays(last)) || (of_crate && of_crate->stays);
  if (!staying && !(path.empty() && file_macro_stays(invocation, last, source, facts)) &&
      !crate_macro_stays(invocation, ts_node_start_byte(invocation), path, last, source, lookup,
                         facts)) {
    facts.macro_may_leave = name + "!";
    return;
  }
  // Quoted tokens are no code, whatever they spell (`quote! { x? }`): only a span expression
  // before `=>` runs, and it may hold nothing that leaves or another macro.
  if (of_crate && of_crate->arguments == RustMacroArguments::Quoted) {
    for (const TSNode token : rust_quoted_evaluated_tokens(invocation, source)) {
      const std::string text = node_string(token, source);
      if (leaves_through_tokens(token, source) || text == "!" || text == "?")
        facts.macro_may_leave = name + "! (its arguments leave the copy)";
    }
    return;
  }
  for (const TSNode child : lang::named_children(invocation)) {
    if (!kind_is(child, "token_tree"))
      continue;
    if (leaves_through_tokens(child, source)) {
      facts.macro_may_leave = name + "! (its arguments leave the copy)";
      return;
    }
    // A macro invoked among the arguments (`vec![ok!(x)]`) is not parsed as one: `name !`.
    lang::walk_tree(
        child, [](TSNode n) { return lang::all_children(n); },
        [&](TSNode node) {
          if (ts_node_child_count(node) != 0)
            return lang::Walk::Descend;
          const TSNode bang = ts_node_next_sibling(node);
          if (kind_is(node, "identifier") && !ts_node_is_null(bang) &&
              node_string(bang, source) == "!") {
            const std::string inner = node_string(node, source);
            std::string inner_path;
            for (TSNode colons = ts_node_prev_sibling(node);
                 !ts_node_is_null(colons) && node_string(colons, source) == "::";) {
              const TSNode segment = ts_node_prev_sibling(colons);
              if (ts_node_is_null(segment))
                break;
              inner_path =
                  node_string(segment, source) + (inner_path.empty() ? "" : "::") + inner_path;
              colons = ts_node_prev_sibling(segment);
            }
            const RustCrateMacro* inner_of_crate =
                rust_resolved_crate_macro(node, inner_path, inner, source, resolution);
            // A quoting macro among the arguments would be read as the outer one's tokens.
            if (!rust_std_macro_stays(inner) &&
                !(inner_of_crate && inner_of_crate->stays &&
                  inner_of_crate->arguments != RustMacroArguments::Quoted) &&
                !file_macro_stays(invocation, inner, source, facts) &&
                !crate_macro_stays(invocation, ts_node_start_byte(node), inner_path, inner, source,
                                   lookup, facts))
              facts.macro_may_leave = inner + "!";
          }
          return facts.macro_may_leave ? lang::Walk::Stop : lang::Walk::Skip;
        });
  }
}

void note_names(TSNode statement, std::string_view source, const MacroLookup& lookup,
                RustScopeFacts& facts) {
  lang::walk_tree(
      statement, [](TSNode n) { return lang::all_children(n); },
      [&](TSNode node) {
        // A token `quote!` takes as it stands names nothing where it stands (`self`, `Self`,
        // `x.f()` included): only what it builds, wherever that lands, may.
        if (ts_node_child_count(node) == 0 &&
            rust_quoted_plain_token(node, source, {lookup.declarations, lookup.path}))
          return lang::Walk::Skip;
        if (kind_is(node, "macro_invocation"))
          note_macro(node, source, lookup, facts);
        if (kind_is(node, "call_expression"))
          if (const auto callee = lang::field_child(node, "function");
              callee && kind_is(*callee, "field_expression"))
            facts.calls_method = true;
        if (kind_is(node, "self")) {
          bool nested = false;
          for (TSNode up = ts_node_parent(node); !ts_node_is_null(up) && !ts_node_eq(up, statement);
               up = ts_node_parent(up))
            nested = nested || kind_is(up, "function_item");
          facts.reads_self = facts.reads_self || !nested;
        }
        const bool name_kind =
            kind_is(node, "identifier") || kind_is(node, "type_identifier") ||
            kind_is(node, "lifetime") ||
            (ts_node_child_count(node) == 0 && node_string(node, source) == "Self");
        if (!name_kind)
          return lang::Walk::Descend;
        if (!is_mention(node)) {
          // `x.m(..)` among a macro's arguments calls a method.
          const TSNode before = ts_node_prev_sibling(node);
          const TSNode after = ts_node_next_sibling(node);
          if (kind_is(ts_node_parent(node), "token_tree") && kind_is(before, ".") &&
              !ts_node_is_null(after) && kind_is(after, "token_tree") &&
              ts_node_child_count(after) > 0 && kind_is(ts_node_child(after, 0), "("))
            facts.calls_method = true;
          return lang::Walk::Skip;
        }
        facts.names.insert(node_string(node, source));
        return lang::Walk::Skip;
      });
}

// The names the blocks and items around the copy declare, innermost first, up to the file.
void note_around(const MergeSite& site, std::span<const SiteRange> spans, std::string_view source,
                 RustScopeFacts& facts) {
  using Kind = RustScopedName::Kind;
  const auto add_generics = [&](TSNode item, Kind kind) {
    const auto generics = lang::field_child(item, "type_parameters");
    if (!generics)
      return;
    for (const TSNode parameter : lang::named_children(*generics))
      if (const auto name = node_field_text(parameter, "name", source))
        facts.around.push_back({std::string(*name), item, kind});
  };
  const std::optional<TSNode> function = site.enclosing_function;
  std::unordered_set<std::string> function_tokens;
  if (function)
    lang::walk_tree(
        *function, [](TSNode n) { return lang::all_children(n); },
        [&](TSNode n) {
          if (!kind_is(n, "lifetime") && ts_node_child_count(n) != 0)
            return lang::Walk::Descend;
          function_tokens.insert(node_string(n, source));
          return lang::Walk::Skip;
        });
  for (TSNode above = ts_node_parent(site.statements.front()); !ts_node_is_null(above);
       above = ts_node_parent(above)) {
    if (kind_is(above, "function_item") || kind_is(above, "impl_item") ||
        kind_is(above, "trait_item")) {
      const bool own = function && ts_node_eq(above, *function);
      const std::size_t first = facts.around.size();
      add_generics(above, own ? Kind::Generic : Kind::OuterGeneric);
      // A generic of an item further out matters only where the function names it (in its
      // signature most often, whose types the helper's parameters copy).
      if (!own)
        std::erase_if(facts.around, [&, index = std::size_t{0}](const RustScopedName& n) mutable {
          return index++ >= first && !function_tokens.contains(n.name);
        });
    }
    if (!kind_is(above, "block"))
      continue;
    for (const TSNode statement : lang::named_children(above)) {
      if (lies_inside_any(statement, spans))
        continue;
      RfLocalItems items;
      rf_collect_item(statement, source, items, /*closures=*/true);
      const bool import =
          kind_is(statement, "use_declaration") || kind_is(statement, "extern_crate_declaration");
      if (kind_is(statement, "extern_crate_declaration"))
        if (const auto name = node_field_text(statement, "name", source))
          items.names.emplace_back(*name);
      for (auto& name : items.names)
        facts.around.push_back({std::move(name), above, import ? Kind::Import : Kind::Item});
      // Any `use` may bring a trait whose methods then resolve unnamed (`use io::Write as _`).
      if (import)
        facts.around.push_back({items.glob ? "*" : items.trait_like.value_or("use"), above,
                                items.glob ? Kind::Import : Kind::Traits});
    }
  }
}

// An item the copy defines goes into the helper with it: its function must not use it.
void note_own_items(const MergeSite& site, std::span<const SiteRange> spans,
                    std::string_view source, RustScopeFacts& facts) {
  RfLocalItems own;
  for (const TSNode statement : site.statements)
    rf_collect_item(statement, source, own, /*closures=*/false);
  if (own.names.empty())
    return;
  const auto body = site.enclosing_function ? lang::field_child(*site.enclosing_function, "body")
                                            : std::optional<TSNode>(site.enclosing_scope);
  if (!body)
    return;
  std::unordered_set<std::string> outside;
  rf_mentions(*body, spans, source, outside);
  for (const auto& name : own.names)
    if (outside.contains(name)) {
      facts.own_item_used_outside = name;
      return;
    }
}

bool strictly_inside(TSNode node, TSNode place) {
  return !ts_node_eq(node, place) && ts_node_start_byte(place) <= ts_node_start_byte(node) &&
         ts_node_end_byte(node) <= ts_node_end_byte(place);
}

} // namespace

std::vector<RustScopeFacts> rust_scope_facts(std::span<const MergeSite> sites,
                                             std::string_view source,
                                             const WorkspaceDeclarations* declarations,
                                             std::string_view path) {
  MacroLookup lookup{declarations, path};
  const std::vector<SiteRange> spans = statement_spans(sites);
  std::vector<RustScopeFacts> all;
  all.reserve(sites.size());
  for (const MergeSite& site : sites) {
    RustScopeFacts facts;
    if (!site.statements.empty()) {
      const TSNode before = ts_node_prev_named_sibling(site.statements.front());
      facts.splits_attributes = (!ts_node_is_null(before) && kind_is(before, "attribute_item")) ||
                                kind_is(site.statements.back(), "attribute_item");
      for (const TSNode statement : site.statements) {
        lookup.ends_copy = ts_node_eq(statement, site.statements.back());
        note_names(statement, source, lookup, facts);
      }
      note_around(site, spans, source, facts);
      note_own_items(site, spans, source, facts);
    }
    all.push_back(std::move(facts));
  }
  return all;
}

std::optional<std::string> rust_name_lost_at(const RustScopeFacts& facts, TSNode place) {
  using Kind = RustScopedName::Kind;
  for (const RustScopedName& name : facts.around) {
    if (!strictly_inside(name.scope, place))
      continue;
    switch (name.kind) {
    case Kind::Item:
    case Kind::Import:
    case Kind::Generic:
      if (name.name == "*" || facts.names.contains(name.name))
        return name.name;
      break;
    case Kind::Traits:
      if (facts.calls_method)
        return name.name;
      break;
    case Kind::OuterGeneric:
      return name.name;
    }
  }
  return std::nullopt;
}

std::vector<TSNode> rust_bindings_of(TSNode function, std::string_view name,
                                     std::string_view source) {
  std::vector<TSNode> bindings;
  for (const RustBindingSite& site : rust_binding_sites(function, source)) {
    const bool declaration = site.form == RustBindingForm::Let ||
                             site.form == RustBindingForm::LetElse ||
                             kind_is(site.site, "parameter");
    if (declaration && node_text(site.pattern, source) == name)
      bindings.push_back(site.site);
  }
  return bindings;
}

} // namespace kovrix::core::refactor
