#include "core/refactor/csharp/extract.h"

#include "core/base/text.h"
#include "core/lang/profiles.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/csharp/helper_facts.h"
#include "core/refactor/render_text.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {

namespace {

// A return inside these belongs to the nested function, not to the copy.
constexpr std::string_view kNestedFunctions[] = {"lambda_expression", "anonymous_method_expression",
                                                 "local_function_statement"};

bool any_copy_returns_value(std::span<const MergeSite> sites) {
  return std::any_of(sites.begin(), sites.end(), [](const MergeSite& site) {
    return std::any_of(site.statements.begin(), site.statements.end(),
                       [](TSNode statement) { return returns_value(statement, kNestedFunctions); });
  });
}

// A name that one copy reads from its method's variables and another from the type (a field
// there) would reach the helper one way for one copy only.
std::optional<std::string> free_names_disagree(const ExtractRenderContext& context) {
  const auto tables = refactor_tables(lang::kCSharpProfile);
  if (!tables)
    return std::nullopt;
  for (const MergeSite& site : context.sites.subspan(1)) {
    const auto names = site_free_variables(site, context.source, *tables);
    for (const std::string& name : names)
      if (std::find(context.parameters.begin(), context.parameters.end(), name) ==
          context.parameters.end())
        return name;
    for (const std::string& name : context.parameters)
      if (std::find(names.begin(), names.end(), name) == names.end())
        return name;
  }
  return std::nullopt;
}

// How one variable reaches the helper: its type as the copies declare it, and whether by `ref`.
struct PassedVariable {
  std::optional<std::string> type;
  bool by_ref = false;
};

Offered<std::vector<PassedVariable>> passed_variables(const ExtractRenderContext& context) {
  std::vector<PassedVariable> passed;
  passed.reserve(context.parameters.size());
  for (const std::string& parameter : context.parameters) {
    // Every copy passes the variable under its own name.
    const std::vector<std::string> names(context.sites.size(), parameter);
    auto type = csharp_agreed_declared_type(context.sites, names, context.source);
    if (!type)
      return std::unexpected(std::move(type.error()));
    const auto by_ref =
        csharp_passed_by_ref(context.sites, names, context.source, context.declarations);
    if (!by_ref)
      return std::unexpected(by_ref.error());
    passed.push_back({std::move(*type), *by_ref});
  }
  return passed;
}

// A local the copies declare and their methods read after them, as the helper hands it back.
struct ReturnedLocal {
  std::string name;
  /// The type the helper's return or `out` parameter takes.
  std::string type;
  /// Whether the copy wrote `var`, which the call's declaration keeps.
  bool implicit = false;
  /// The bytes of the first copy's declaration that the `out` form drops, as offsets in the
  /// source: the type and the space after it, which leaves an assignment, or a whole
  /// declaration without a value and the space after it.
  std::uint64_t drop_start = 0;
  std::uint64_t drop_end = 0;
  /// Whether dropping those bytes leaves what the copy meant: not where the value is an array's
  /// `{ ... }` (only a declaration takes one) or a comment lies between the type and the name.
  bool droppable = true;
};

Withheld local_refusal(std::string_view name, std::string_view why) {
  return Withheld{"escaping_local", "local `" + std::string(name) +
                                        "` declared inside the span is read after it and " +
                                        std::string(why)};
}

// The type parameters of the methods and local functions around the copies: a type that names
// one means nothing at the helper's place among the type's members.
std::vector<std::string> method_type_parameters(std::span<const MergeSite> sites,
                                                std::string_view source) {
  std::vector<std::string> names;
  for (const MergeSite& site : sites) {
    if (site.statements.empty())
      continue;
    for (TSNode up = ts_node_parent(site.statements.front());
         !ts_node_is_null(up) && !ts_node_eq(up, site.enclosing_scope); up = ts_node_parent(up)) {
      if (!lang::kind_is(up, "method_declaration") &&
          !lang::kind_is(up, "local_function_statement"))
        continue;
      if (const auto list = lang::field_child(up, "type_parameters"))
        for (const TSNode parameter : lang::named_children(*list))
          if (const auto name = node_field_text(parameter, "name", source))
            names.emplace_back(*name);
    }
  }
  return names;
}

// Whether the type, as written, names one of `names`. Bytes past ASCII count as letters, so a
// name spelled with them stays one word.
bool names_any(std::string_view type, std::span<const std::string> names) {
  const auto is_word = [](char c) {
    return text::is_word_char(c) || static_cast<unsigned char>(c) >= 0x80;
  };
  for (std::size_t i = 0; i < type.size();) {
    if (!is_word(type[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < type.size() && is_word(type[end]))
      ++end;
    if (std::find(names.begin(), names.end(), type.substr(i, end - i)) != names.end())
      return true;
    i = end;
  }
  return false;
}

// Whether a use of `name` inside the statements lies in a nested function (which would keep
// reading the helper's variable after the helper returned) or has its address taken.
std::optional<std::string_view> captured_use(std::span<const TSNode> statements,
                                             std::string_view name, std::string_view source) {
  std::optional<std::string_view> found;
  for (const TSNode statement : statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (lang::kind_in(node, kNestedFunctions)) {
        lang::walk_named(node, [&](TSNode inner) {
          if (lang::kind_is(inner, "identifier") && node_text(inner, source) == std::optional(name))
            found = "is used by a nested function there";
          return found ? lang::Walk::Stop : lang::Walk::Descend;
        });
        return found ? lang::Walk::Stop : lang::Walk::Skip;
      }
      if (lang::kind_is(node, "stackalloc_expression") ||
          lang::kind_is(node, "implicit_stackalloc_expression"))
        found = "the span allocates on the stack";
      else if (lang::kind_is(node, "prefix_unary_expression") &&
               node_text(node, source).value_or("").starts_with("&"))
        found = "the span takes an address";
      return found ? lang::Walk::Stop : lang::Walk::Descend;
    });
  return found;
}

// Whether one of the statements is `name = ...;`: run in order, each completes only through it.
bool assigned_after(std::span<const TSNode> statements, std::string_view name,
                    std::string_view source) {
  return std::any_of(statements.begin(), statements.end(), [&](TSNode statement) {
    if (!lang::kind_is(statement, "expression_statement"))
      return false;
    const auto inner = lang::named_children(statement);
    if (inner.size() != 1 || !lang::kind_is(inner.front(), "assignment_expression"))
      return false;
    const auto left = lang::field_child(inner.front(), "left");
    const auto op = lang::field_child(inner.front(), "operator");
    return left && op && lang::kind_is(*left, "identifier") && lang::kind_is(*op, "=") &&
           node_text(*left, source) == std::optional(name);
  });
}

// How each local the copies hand back is declared, or why one cannot be handed back: it must be
// declared by a statement of the run itself (not in a nested block, by a pattern or `out var`,
// which may bind it on some paths only), alone, with a value or assigned by a later statement of
// the run, as a plain variable (not `const`,
// `ref` or `using`, whose disposal would come at the helper's end), with a type that can be
// written at the helper, and no nested function or pointer may keep reaching the helper's own.
Offered<std::vector<ReturnedLocal>> returned_locals(const ExtractRenderContext& context,
                                                    std::span<const std::string> type_parameters) {
  std::vector<ReturnedLocal> locals;
  const MergeSite& first = context.sites.front();
  for (const std::string& name : context.returned) {
    std::optional<TSNode> declarator;
    TSNode declaration{};
    std::size_t declared_at = 0;
    for (const TSNode statement : first.statements) {
      ++declared_at;
      if (!lang::kind_is(statement, "local_declaration_statement"))
        continue;
      const auto variables = lang::first_named_child_of_kind(statement, "variable_declaration");
      if (!variables)
        continue;
      for (const TSNode child : lang::named_children(*variables))
        if (lang::kind_is(child, "variable_declarator") &&
            node_field_text(child, "name", context.source) == std::optional<std::string_view>(name))
          declarator = child;
      if (declarator) {
        declaration = statement;
        break;
      }
    }
    if (!declarator)
      return std::unexpected(local_refusal(
          name, "is declared in a nested block or by a pattern, not by a statement of the span"));
    const TSNode variables = ts_node_parent(*declarator);
    const auto declarators = lang::named_children(variables);
    if (std::count_if(declarators.begin(), declarators.end(),
                      [](TSNode n) { return lang::kind_is(n, "variable_declarator"); }) != 1)
      return std::unexpected(local_refusal(name, "shares its declaration with another variable"));
    const auto tokens = lang::all_children(declaration);
    if (lang::first_named_child_of_kind(declaration, "modifier") ||
        std::any_of(tokens.begin(), tokens.end(),
                    [](TSNode n) { return !ts_node_is_named(n) && lang::kind_is(n, "using"); }))
      return std::unexpected(
          local_refusal(name, "is declared `const` or `using`, which the caller cannot take over"));
    const auto type = lang::field_child(variables, "type");
    if (!type || lang::kind_is(*type, "ref_type") || lang::kind_is(*type, "scoped_type"))
      return std::unexpected(local_refusal(name, "is a `ref` local"));
    const auto parts = lang::named_children(*declarator);
    if (parts.empty() || parts.size() > 2 || !lang::kind_is(parts.front(), "identifier"))
      return std::unexpected(local_refusal(name, "is declared in a form the helper cannot take"));
    // Without a value, the helper can hand the local back only where every run of the copy
    // assigns it: a plain assignment among the run's own statements after the declaration.
    const bool has_value = parts.size() == 2;
    if (!has_value &&
        !assigned_after(std::span(first.statements).subspan(declared_at), name, context.source))
      return std::unexpected(
          local_refusal(name, "is declared without a value and not assigned on every path"));
    ReturnedLocal local;
    local.name = name;
    local.implicit = lang::kind_is(*type, "implicit_type");
    if (local.implicit) {
      if (!has_value)
        return std::unexpected(local_refusal(name, "is declared in a form the helper cannot take"));
      auto evident = csharp_evident_type(parts.back(), context.source);
      if (!evident)
        return std::unexpected(local_refusal(
            name, "is declared `var` with a value whose type cannot be read without a checker"));
      local.type = std::move(*evident);
    } else {
      local.type = text::collapse_whitespace(node_string(*type, context.source));
    }
    if (local.type.empty())
      return std::unexpected(local_refusal(name, "has a type whose text cannot be read"));
    if (names_any(local.type, type_parameters))
      return withhold("type_parameter", "local `" + name + "` is of type `" + local.type +
                                            "`, which names a type parameter of the copy's method");
    if (const auto why = captured_use(first.statements, name, context.source))
      return std::unexpected(local_refusal(name, *why));
    if (has_value) {
      local.drop_start = ts_node_start_byte(*type);
      local.drop_end = ts_node_start_byte(parts.front());
      const auto gap =
          readable_text(context.source, ts_node_end_byte(*type), ts_node_start_byte(parts.front()));
      local.droppable = gap && gap->find_first_not_of(" \t\r\n") == std::string_view::npos &&
                        !lang::kind_is(parts.back(), "initializer_expression");
    } else {
      local.drop_start = ts_node_start_byte(declaration);
      local.drop_end = ts_node_end_byte(declaration);
      while (local.drop_end < context.source.size() &&
             std::string_view(" \t\r\n").find(context.source[local.drop_end]) !=
                 std::string_view::npos)
        ++local.drop_end;
    }
    locals.push_back(std::move(local));
  }
  return locals;
}

// The copy's statements as the helper's body: where several locals come back through `out`
// parameters, their declarations become assignments.
Offered<std::string> body_for_out_locals(const ExtractRenderContext& context,
                                         const std::vector<ReturnedLocal>& returned) {
  std::string body = extract_body_text(context);
  if (returned.size() <= 1)
    return body;
  const std::uint64_t span_start = statement_span(context.sites.front()).start_byte;
  // From the last declaration back, so earlier offsets stay valid.
  std::vector<const ReturnedLocal*> by_place;
  for (const ReturnedLocal& local : returned)
    by_place.push_back(&local);
  std::sort(by_place.begin(), by_place.end(), [](const ReturnedLocal* a, const ReturnedLocal* b) {
    return a->drop_start > b->drop_start;
  });
  for (const ReturnedLocal* local : by_place) {
    if (!local->droppable || local->drop_start < span_start ||
        local->drop_end - span_start > body.size())
      return std::unexpected(
          local_refusal(local->name, "its declaration cannot become an assignment"));
    body.erase(local->drop_start - span_start, local->drop_end - local->drop_start);
  }
  return body;
}

struct ParameterLists {
  std::vector<std::string> parameters;
  std::vector<std::string> arguments;
};

// A parameter takes the type the copies' declarations write; `object` (with the TODO) stands
// only where they write `var` or none is found. A struct the run changes goes by `ref`, so the
// change reaches the caller's variable as it did before. Several locals handed back follow as
// `out` parameters.
ParameterLists parameter_lists(const ExtractRenderContext& context,
                               const std::vector<PassedVariable>& passed,
                               const std::vector<ReturnedLocal>& returned) {
  ParameterLists lists;
  for (std::size_t i = 0; i < context.parameters.size(); ++i) {
    const std::string& parameter = context.parameters[i];
    const PassedVariable& variable = passed[i];
    const std::string_view ref = variable.by_ref ? "ref " : "";
    lists.parameters.push_back(std::string(ref) +
                               (variable.type
                                    ? *variable.type + " " + parameter
                                    : "object " + parameter + " /* TODO: kovrix — fix type */"));
    lists.arguments.push_back(std::string(ref) + parameter);
  }
  if (returned.size() > 1)
    for (const ReturnedLocal& local : returned) {
      lists.parameters.push_back("out " + local.type + " " + local.name);
      lists.arguments.push_back("out " + (local.implicit ? std::string("var") : local.type) + " " +
                                local.name);
    }
  return lists;
}

} // namespace

Offered<RenderedExtract> render_csharp_extract(const ExtractRenderContext& context) {
  if (context.sites.empty())
    return withhold("no_sites");
  if (!context.written.empty())
    return std::unexpected(written_free_name_refusal(context.written.front()));
  if (context.returns)
    return withhold("control_exit", "return_statement");
  const TSNode type = context.sites.front().enclosing_scope;
  const auto members = lang::field_child(type, "body");
  if (!members)
    return withhold("placement", "the type has no member list");

  const std::string member_indent =
      line_indent_at(context.source, ts_node_start_byte(type)) + "    ";
  const std::string body_indent = member_indent + "    ";
  std::string name = generated_helper_name("ExtractedFromCluster_", context.cluster_id);

  // Without a type checker the value's type is unknown; "object" holds any value and the comment
  // asks the user to narrow it. (The planner withholds copies that return, so only a direct
  // caller of the renderer meets this.)
  const bool valued = any_copy_returns_value(context.sites);
  if (valued && !context.returned.empty())
    return withhold("control_exit", "a copy returns a value and declares a local read after it");
  const auto type_parameters = method_type_parameters(context.sites, context.source);
  const auto returned = returned_locals(context, type_parameters);
  if (!returned)
    return std::unexpected(returned.error());
  // One local comes back as the helper's value; several through `out` parameters, whose
  // declarations in the body become assignments.
  const bool single = returned->size() == 1;
  std::string return_type = valued ? "object" : "void";
  if (single)
    return_type = returned->front().type;
  const std::string_view return_note = valued ? " // TODO: kovrix — fix return type" : "";
  auto body = body_for_out_locals(context, *returned);
  if (!body)
    return std::unexpected(body.error());
  if (const auto disagreeing = free_names_disagree(context))
    return withhold("type_disagrees",
                    "`" + *disagreeing +
                        "` is a variable of one copy's method and not of another's");
  const auto passed = passed_variables(context);
  if (!passed)
    return std::unexpected(passed.error());
  for (std::size_t i = 0; i < context.parameters.size(); ++i)
    if (const auto& written = (*passed)[i].type; written && names_any(*written, type_parameters))
      return withhold("type_parameter", "`" + context.parameters[i] + "` is of type `" + *written +
                                            "`, which names a type parameter of the copy's method");
  const auto is_static =
      csharp_helper_is_static(context.sites, context.source, context.declarations);
  if (!is_static)
    return std::unexpected(is_static.error());
  std::string signature = *is_static ? "private static " : "private ";
  signature += return_type;
  signature += ' ';
  signature += name;
  signature += '(';
  const auto [parameters, arguments] = parameter_lists(context, *passed, *returned);
  signature += comma_separated(parameters, [](const std::string& p) { return p; });
  signature += ')';
  signature += return_note;

  // Only the body's first line is moved to the new indentation: its other lines keep the file's,
  // which in the usual layout (statements one level inside a member) is already the right one.
  std::string helper = "\n";
  helper += member_indent + signature + "\n";
  helper += member_indent + "{\n";
  helper += body_indent + *body + "\n";
  if (single)
    helper += body_indent + "return " + returned->front().name + ";\n";
  helper += member_indent + "}\n";

  std::string call = name + "(" + extract_parameter_list(arguments) + ");";
  if (single)
    call = (returned->front().implicit ? std::string("var") : returned->front().type) + " " +
           returned->front().name + " = " + call;
  return RenderedExtract{.helper_name = std::move(name),
                         .helper_text = std::move(helper),
                         .call_text = std::move(call),
                         .insert_at = ts_node_start_byte(*members) + 1,
                         .module_text = {},
                         .module_insert_at = 0};
}

} // namespace kovrix::core::refactor
