#include "core/refactor/python/extract.h"

#include "core/lang/language.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace kovrix::core::refactor {

namespace {

// Whether the copy sits anywhere inside a class body, where Python mangles `__name` identifiers
// with the class's name.
bool inside_class_body(const MergeSite& site) {
  for (TSNode above = ts_node_parent(site.statements.front()); !ts_node_is_null(above);
       above = ts_node_parent(above))
    if (lang::kind_is(above, "class_definition"))
      return true;
  return false;
}

// A name like `__map` inside a class body is mangled with the class's name; at module level it
// is not, so the helper would read another attribute.
bool mangles_private_names(const MergeSite& site, std::string_view source) {
  if (!inside_class_body(site))
    return false;
  bool found = false;
  for (const TSNode statement : site.statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (!lang::kind_is(node, "identifier"))
        return lang::Walk::Descend;
      const auto text = node_text(node, source);
      if (text && text->starts_with("__") && !text->ends_with("__")) {
        found = true;
        return lang::Walk::Stop;
      }
      return lang::Walk::Skip;
    });
  return found;
}

// The names an assignment target binds: its identifiers, through tuple and list targets and
// starred ones. An attribute or a subscript binds nothing.
void bind_targets(TSNode target, std::string_view source, std::unordered_set<std::string>& names) {
  std::vector<TSNode> pending{target};
  while (!pending.empty()) {
    const TSNode node = pending.back();
    pending.pop_back();
    if (lang::kind_is(node, "identifier")) {
      names.insert(node_string(node, source));
    } else if (lang::kind_is(node, "pattern_list") || lang::kind_is(node, "tuple_pattern") ||
               lang::kind_is(node, "list_pattern") || lang::kind_is(node, "list_splat_pattern") ||
               lang::kind_is(node, "parenthesized_expression")) {
      for (const TSNode child : lang::named_children(node))
        pending.push_back(child);
    }
  }
}

// The name an import binds: the alias, or the first part of the dotted name.
void bind_imported(TSNode imported, std::string_view source,
                   std::unordered_set<std::string>& names) {
  if (lang::kind_is(imported, "aliased_import")) {
    if (const auto alias = lang::field_child(imported, "alias"))
      names.insert(node_string(*alias, source));
  } else if (lang::kind_is(imported, "dotted_name") && ts_node_named_child_count(imported) > 0) {
    names.insert(node_string(ts_node_named_child(imported, 0), source));
  }
}

// The names the site's run has bound whenever control reaches its end. Only its own statements
// count, since anything nested in them (a branch, a loop body, a `try`, a `with` body an exit
// may cut short) may not run; of a `with`, only the first item's name is sure, since a later
// item's expression runs under the first item's exit, which may swallow its exception. Walrus
// targets are left out: they may sit in a short-circuited operand.
std::unordered_set<std::string> surely_bound(const MergeSite& site, std::string_view source) {
  std::unordered_set<std::string> names;
  for (TSNode statement : site.statements) {
    if (lang::kind_is(statement, "decorated_definition"))
      statement = lang::field_child(statement, "definition").value_or(statement);
    if (lang::kind_is(statement, "expression_statement")) {
      for (TSNode expression : lang::named_children(statement)) {
        // `a = b = value` nests the second assignment as the first one's value.
        while (lang::kind_is(expression, "assignment")) {
          const auto value = lang::field_child(expression, "right");
          if (!value) // `x: int` only annotates
            break;
          if (const auto target = lang::field_child(expression, "left"))
            bind_targets(*target, source, names);
          expression = *value;
        }
        if (lang::kind_is(expression, "augmented_assignment"))
          if (const auto target = lang::field_child(expression, "left");
              target && lang::kind_is(*target, "identifier"))
            names.insert(node_string(*target, source));
      }
    } else if (lang::kind_is(statement, "import_statement") ||
               lang::kind_is(statement, "import_from_statement")) {
      for (const auto& child : children_with_fields(statement))
        if (child.field == "name")
          bind_imported(child.node, source, names);
    } else if (lang::kind_is(statement, "function_definition") ||
               lang::kind_is(statement, "class_definition")) {
      if (const auto name = lang::field_child(statement, "name"))
        names.insert(node_string(*name, source));
    } else if (lang::kind_is(statement, "with_statement")) {
      const auto clause = lang::named_children(statement);
      if (clause.empty() || !lang::kind_is(clause.front(), "with_clause"))
        continue;
      const auto items = lang::named_children(clause.front());
      if (items.empty())
        continue;
      const auto value = lang::field_child(items.front(), "value");
      if (!value || !lang::kind_is(*value, "as_pattern"))
        continue;
      const auto alias = lang::field_child(*value, "alias");
      if (alias && ts_node_named_child_count(*alias) == 1 &&
          lang::kind_is(ts_node_named_child(*alias, 0), "identifier"))
        names.insert(node_string(ts_node_named_child(*alias, 0), source));
    }
  }
  return names;
}

// A statement that unbinds a name or hands it to another scope: after `del x`, or after an
// `except ... as x` handler (which deletes `x`), the helper's `return x` would fail where the
// caller's code never read it; a `global x` makes the copy's `x` the module's, which the
// caller's `x = helper()` would turn into a local.
std::optional<std::string> unbinding_of(const MergeSite& site, std::string_view source,
                                        const std::unordered_set<std::string>& names) {
  std::optional<std::string> found;
  const auto names_one = [&](TSNode node) {
    bool hit = false;
    lang::walk_named(node, [&](TSNode inner) {
      if (lang::kind_is(inner, "identifier") && names.contains(node_string(inner, source))) {
        found = node_string(inner, source);
        hit = true;
        return lang::Walk::Stop;
      }
      return lang::Walk::Descend;
    });
    return hit;
  };
  for (const TSNode statement : site.statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (lang::kind_is(node, "delete_statement") || lang::kind_is(node, "global_statement"))
        return names_one(node) ? lang::Walk::Stop : lang::Walk::Skip;
      // `except E as e` parses either with an alias field or as an `as_pattern` value.
      if (lang::kind_is(node, "except_clause"))
        for (const auto& child : children_with_fields(node)) {
          std::optional<TSNode> alias;
          if (child.field == "alias")
            alias = child.node;
          else if (child.field == "value" && lang::kind_is(child.node, "as_pattern"))
            alias = lang::field_child(child.node, "alias");
          if (alias && names_one(*alias))
            return lang::Walk::Stop;
        }
      return lang::Walk::Descend;
    });
  return found;
}

// A `try` or a `with` around the site inside its function (or its class or module body): an
// exception out of the helper skips the assignment of what it hands back, though the copy had
// bound the names before raising, and a handler, a `finally` or a swallowing context manager
// lets the caller read them.
std::optional<std::string_view> catching_statement(const MergeSite& site) {
  const TSNode root = site.enclosing_function.value_or(site.enclosing_scope);
  for (TSNode above = ts_node_parent(site.statements.front());
       !ts_node_is_null(above) && !ts_node_eq(above, root); above = ts_node_parent(above))
    if (lang::kind_is(above, "try_statement") || lang::kind_is(above, "with_statement"))
      return ts_node_type(above);
  return std::nullopt;
}

// Scopes whose code runs after the statement that makes them. Such a function made in the
// helper reads the helper's variables, which the caller can no longer rebind: a closure over a
// name the caller goes on using, handed back or kept, would see a stale value. Comprehensions
// other than generators run at once and are fine.
constexpr std::string_view kDeferredScopes[] = {"function_definition", "lambda", "class_definition",
                                                "generator_expression"};

// The first name a deferred scope inside the site reads that the caller may rebind after the
// copy: a name handed back, or a parameter the file binds somewhere (a name bound nowhere in the
// file is a builtin).
std::optional<std::string> closed_over(const MergeSite& site, std::string_view source,
                                       const RefactorTables& tables,
                                       std::span<const std::string> returned,
                                       std::span<const std::string> parameters) {
  std::vector<std::string> reads;
  for (const TSNode statement : site.statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (!lang::kind_in(node, kDeferredScopes))
        return lang::Walk::Descend;
      auto free = free_variables(std::span<const TSNode>(&node, 1), source, tables);
      reads.insert(reads.end(), free.begin(), free.end());
      // A function that calls itself reads its own name, which the walk binds outside it.
      if (const auto name = lang::field_child(node, "name"))
        lang::walk_named(node, [&](TSNode inner) {
          if (ts_node_eq(inner, *name) || !lang::kind_is(inner, "identifier") ||
              node_text(inner, source) != node_text(*name, source))
            return lang::Walk::Descend;
          reads.push_back(node_string(inner, source));
          return lang::Walk::Stop;
        });
      return lang::Walk::Skip;
    });
  if (reads.empty())
    return std::nullopt;
  auto file = FreeVariableWalk::with_base_scope();
  walk_node(file, lang::tree_root(site.statements.front()), source, tables);
  for (const std::string& name : reads) {
    if (std::find(returned.begin(), returned.end(), name) != returned.end())
      return name;
    if (std::find(parameters.begin(), parameters.end(), name) != parameters.end() &&
        file.every_bound_name.contains(name))
      return name;
  }
  return std::nullopt;
}

// The names a `global` or `nonlocal` statement of the function (outside its nested scopes)
// names: the function's bindings of them write another scope's variable.
std::unordered_set<std::string> outer_scope_names(TSNode function, std::string_view source) {
  std::unordered_set<std::string> names;
  for (const TSNode child : lang::named_children(function))
    lang::walk_named(child, [&](TSNode node) {
      if (lang::kind_in(node, kDeferredScopes))
        return lang::Walk::Skip;
      if (!lang::kind_is(node, "global_statement") && !lang::kind_is(node, "nonlocal_statement"))
        return lang::Walk::Descend;
      for (const TSNode name : lang::named_children(node))
        names.insert(node_string(name, source));
      return lang::Walk::Skip;
    });
  return names;
}

// What the helper hands back: the locals the caller reads after the copy, and the names whose
// binding others see though the caller's own code does not read them after it. In a class or
// module body that is every name the copy binds there (an attribute others may read); in a
// function, a name it declares global or nonlocal, and a parameter the copy rebinds when a
// later copy in the same function reads it. The caller's reads come first.
std::vector<std::string> names_to_return(const ExtractRenderContext& context,
                                         const RefactorTables& tables) {
  std::vector<std::string> names(context.returned.begin(), context.returned.end());
  const MergeSite& first = context.sites.front();
  const auto declared = span_declarations(first.statements, context.source, tables);
  if (declared.empty())
    return names;
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < context.sites.size(); ++i) {
    const MergeSite& site = context.sites[i];
    if (!site.enclosing_function) {
      seen = declared;
      break;
    }
    for (const std::string& name : outer_scope_names(*site.enclosing_function, context.source))
      if (declared.contains(name))
        seen.insert(name);
    const bool later_copy_here =
        std::any_of(context.sites.begin() + static_cast<std::ptrdiff_t>(i) + 1, context.sites.end(),
                    [&](const MergeSite& later) {
                      return later.enclosing_function &&
                             ts_node_eq(*later.enclosing_function, *site.enclosing_function);
                    });
    if (later_copy_here)
      for (const std::string& name : context.parameters)
        if (declared.contains(name))
          seen.insert(name);
  }
  for (const TSNode statement : first.statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (lang::kind_is(node, "identifier"))
        if (auto text = node_string(node, context.source);
            seen.contains(text) && std::find(names.begin(), names.end(), text) == names.end())
          names.push_back(std::move(text));
      return lang::Walk::Descend;
    });
  return names;
}

// A function or class the copy defines in a module body: made in the helper, its qualified name
// would be the helper's "<locals>" one, which pickling, doctest and reprs see.
bool defines_at_module_level(const MergeSite& site) {
  if (site.enclosing_function)
    return false;
  bool found = false;
  for (const TSNode statement : site.statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (lang::kind_is(node, "function_definition") || lang::kind_is(node, "class_definition")) {
        found = true;
        return lang::Walk::Stop;
      }
      return lang::Walk::Descend;
    });
  return found;
}

// Why the names cannot be handed back from every site; none when they can.
std::optional<std::string> return_refusal(const ExtractRenderContext& context,
                                          std::span<const std::string> names,
                                          const RefactorTables& tables) {
  const std::unordered_set<std::string> wanted(names.begin(), names.end());
  for (const MergeSite& site : context.sites) {
    // A parameter is bound when the helper starts: a copy that rebinds it only on some path
    // hands back the caller's value on the others, as the copy left it.
    auto bound = surely_bound(site, context.source);
    bound.insert(context.parameters.begin(), context.parameters.end());
    for (const std::string& name : names)
      if (!bound.contains(name))
        return "local `" + name + "` is not bound on every path through the copy";
    if (const auto name = unbinding_of(site, context.source, wanted))
      return "local `" + *name + "` is deleted or declared global inside the copy";
    if (const auto kind = catching_statement(site))
      return "local `" + names.front() + "` would stay unset when the copy raises inside `" +
             std::string(*kind) + "`";
    if (const auto name = closed_over(site, context.source, tables, names, context.parameters))
      return "a function made inside the copy closes over `" + *name + "`";
  }
  return std::nullopt;
}

} // namespace

Offered<RenderedExtract> render_python_extract(const ExtractRenderContext& context) {
  if (context.sites.empty() || context.sites.front().statements.empty())
    return withhold("no_sites");
  if (std::any_of(context.sites.begin(), context.sites.end(), [&](const MergeSite& site) {
        return mangles_private_names(site, context.source);
      }))
    return withhold("private_name", "a name Python mangles inside its class");
  if (std::any_of(context.sites.begin(), context.sites.end(), defines_at_module_level))
    return withhold("qualified_name", "a function or class defined in a module body");
  const auto tables = refactor_tables(lang::profile(lang::LanguageId::Python));
  if (!tables)
    return withhold("language", "no scope tables");
  const std::vector<std::string> returned = names_to_return(context, *tables);
  if (!returned.empty())
    if (auto refusal = return_refusal(context, returned, *tables))
      return withhold("escaping_local", std::move(*refusal));

  // The helper must be defined before anything at module level can call it: above the top-level
  // statement (a def, a class, or the copy itself) that holds the first copy.
  const TSNode first = context.sites.front().statements.front();
  TSNode anchor = first;
  for (TSNode parent = ts_node_parent(anchor);
       !ts_node_is_null(parent) && !lang::kind_is(parent, "module");
       parent = ts_node_parent(anchor))
    anchor = parent;
  // Comments on the lines right above that statement describe it and stay with it; a shebang or
  // an encoding line must stay where it is.
  for (TSNode before = ts_node_prev_named_sibling(anchor);
       !ts_node_is_null(before) && lang::kind_is(before, "comment");
       before = ts_node_prev_named_sibling(anchor)) {
    const auto text = node_text(before, context.source);
    const std::uint64_t end = ts_node_end_byte(before);
    const std::uint64_t start = ts_node_start_byte(before);
    const std::uint64_t line = line_start_at(context.source, start);
    if (!text || text->starts_with("#!") || text->find("coding") != std::string_view::npos ||
        end > ts_node_start_byte(anchor) ||
        std::count(context.source.begin() + static_cast<std::ptrdiff_t>(end),
                   context.source.begin() + static_cast<std::ptrdiff_t>(ts_node_start_byte(anchor)),
                   '\n') != 1 ||
        context.source.substr(line, start - line).find_first_not_of(" \t") !=
            std::string_view::npos)
      break;
    anchor = before;
  }

  // A leading underscore keeps the helper out of the module's public names: `from m import *`
  // sees no new name. Checks that list a module's own functions against `__all__` skip only
  // names with two leading underscores, so the helper takes two where that is safe: a call
  // inside a class body would be mangled to `_Class__...`, so there it keeps one.
  const bool called_in_class =
      std::any_of(context.sites.begin(), context.sites.end(),
                  [](const MergeSite& site) { return inside_class_body(site); });
  std::string name = generated_helper_name(called_in_class ? "_extracted_from_cluster_"
                                                           : "__extracted_from_cluster_",
                                           context.cluster_id);
  const std::string body_text = extract_body_text(context);
  // A copy inside a function is already indented deeper than a module-level def needs; its lines
  // keep that indentation. A module-level copy has none, and gets one level.
  const std::string indent = line_indent_at(context.source, ts_node_start_byte(first));
  const std::string body = indent.empty() ? indent_lines(body_text) : indent + body_text;

  std::string helper = "def " + name + "(" + extract_parameter_list(context.parameters) + "):\n";
  helper += body;
  const std::string handed_back = comma_separated(returned, [](const std::string& n) { return n; });
  if (!returned.empty())
    helper += "\n" + (indent.empty() ? std::string(4, ' ') : indent) + "return " + handed_back;
  helper += "\n\n\n";

  std::string call = name + "(" + extract_parameter_list(context.parameters) + ")";
  if (!returned.empty())
    call = handed_back + " = " + call;
  return RenderedExtract{.helper_name = std::move(name),
                         .helper_text = std::move(helper),
                         .call_text = std::move(call),
                         .insert_at = line_start_at(context.source, ts_node_start_byte(anchor)),
                         .module_text = {},
                         .module_insert_at = 0};
}

} // namespace kovrix::core::refactor
