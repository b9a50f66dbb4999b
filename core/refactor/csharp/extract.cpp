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

// How one variable reaches the helper: its type as the copies declare it, and whether by `ref`
// or `out`.
struct PassedVariable {
  std::optional<std::string> type;
  bool by_ref = false;
  bool by_out = false;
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
    // A variable the copies assign goes by `ref`, so the caller's own variable takes the write;
    // `ref` needs the exact type, so no placeholder will do.
    if (std::find(context.written.begin(), context.written.end(), parameter) !=
        context.written.end()) {
      auto written = csharp_written_variable(context.sites, names, context.source);
      if (!written)
        return std::unexpected(std::move(written.error()));
      passed.push_back({std::move(written->type), !written->out, written->out});
      continue;
    }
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
    if (csharp_names_any(local.type, type_parameters))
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

// ---- Returns the helper carries to the caller ----------------------------------------------

// How the call learns that the copy returned from its method.
enum class ReturnForm : std::uint8_t {
  None, // the copies return nothing out of their method
  Flag, // the helper answers whether the copy returned; an `out` parameter carries the value
  Tail, // every path of the copies returns or throws: the call returns what the helper returns
};

struct CarriedReturn {
  ReturnForm form = ReturnForm::None;
  /// The return type of the copies' method as written; none for `void`.
  std::optional<std::string> type;
  /// The `out` parameter, and the caller's variable, that carry a Flag helper's value.
  std::string result_name;
  /// Whether the call goes in a block of its own, so that the variables two calls in one method
  /// declare do not meet.
  bool braced = false;
  /// Whether the call can leave out the `return;` after a void Tail helper: every copy ends its
  /// method.
  bool ends_method = false;
};

// The nodes a `return` can leave; the first around a copy is the one its returns leave.
constexpr std::string_view kReturnTargets[] = {
    "method_declaration",     "local_function_statement", "constructor_declaration",
    "destructor_declaration", "operator_declaration",     "conversion_operator_declaration",
    "accessor_declaration",   "lambda_expression",        "anonymous_method_expression"};

std::optional<TSNode> returned_from(const MergeSite& site) {
  for (TSNode up = ts_node_parent(site.statements.front());
       !ts_node_is_null(up) && !ts_node_eq(up, site.enclosing_scope); up = ts_node_parent(up))
    if (lang::kind_in(up, kReturnTargets))
      return up;
  return std::nullopt;
}

// The member of the copies' type that holds the site: every local a call there can meet is
// declared inside it.
TSNode member_around(const MergeSite& site) {
  const auto members = lang::field_child(site.enclosing_scope, "body");
  TSNode node = site.statements.front();
  for (TSNode up = ts_node_parent(node);
       !ts_node_is_null(up) && !ts_node_eq(up, site.enclosing_scope); up = ts_node_parent(up)) {
    if (members && ts_node_eq(up, *members))
      break;
    node = up;
  }
  return node;
}

// The nodes below `root` of `kind`, nested functions not looked into.
std::vector<TSNode> outer_nodes_of_kind(std::span<const TSNode> roots, std::string_view kind) {
  std::vector<TSNode> found;
  for (const TSNode root : roots)
    lang::walk_named(root, [&](TSNode node) {
      if (lang::kind_in(node, kNestedFunctions))
        return lang::Walk::Skip;
      if (lang::kind_is(node, kind))
        found.push_back(node);
      return lang::Walk::Descend;
    });
  return found;
}

// Whether the condition may be a constant `true` for the compiler: it names nothing (`true`,
// `(true)`, `1 == 1`). A named constant is taken as the variable it looks like.
bool may_be_constant_true(std::optional<TSNode> condition) {
  if (!condition)
    return false;
  bool names = false;
  lang::walk_named(*condition, [&](TSNode node) {
    names = lang::kind_is(node, "identifier");
    return names ? lang::Walk::Stop : lang::Walk::Descend;
  });
  return !names;
}

// Whether a `break` inside `statement` ends `statement` itself (a loop or a switch).
bool has_own_break(TSNode statement) {
  constexpr std::string_view kBreakable[] = {"for_statement", "foreach_statement",
                                             "while_statement", "do_statement", "switch_statement"};
  bool found = false;
  for (const TSNode child : lang::named_children(statement))
    lang::walk_named(child, [&](TSNode node) {
      if (lang::kind_in(node, kNestedFunctions) || lang::kind_in(node, kBreakable))
        return lang::Walk::Skip;
      if (lang::kind_is(node, "break_statement"))
        found = true;
      return found ? lang::Walk::Stop : lang::Walk::Descend;
    });
  return found;
}

// Statement nesting deeper than this is taken as possibly not completing.
constexpr int kMaxCompletionDepth = 32;

// Whether the compiler sees the end of `statement` as reachable, judged from its shape alone:
// false wherever that is not certain (a `do` loop, a switch without a break of its own that has
// a `default`, a constant `true` condition without a break), which withholds rather than
// guesses.
bool surely_completes(TSNode statement, int depth = 0) {
  if (depth > kMaxCompletionDepth)
    return false;
  const auto completes = [&](std::optional<TSNode> inner) {
    return !inner || surely_completes(*inner, depth + 1);
  };
  const auto last_child = [](TSNode node) -> std::optional<TSNode> {
    const auto children = lang::named_children(node);
    if (children.empty())
      return std::nullopt;
    return children.back();
  };
  const std::string_view kind = ts_node_type(statement);
  if (kind == "return_statement" || kind == "throw_statement" || kind == "goto_statement")
    return false;
  if (kind == "block") {
    const auto children = lang::named_children(statement);
    return std::all_of(children.begin(), children.end(),
                       [&](TSNode child) { return completes(child); });
  }
  if (kind == "if_statement") {
    const auto alternative = lang::field_child(statement, "alternative");
    if (!alternative)
      return !may_be_constant_true(lang::field_child(statement, "condition")) ||
             completes(lang::field_child(statement, "consequence"));
    return completes(lang::field_child(statement, "consequence")) || completes(alternative);
  }
  if (kind == "while_statement" || kind == "for_statement") {
    const auto condition = lang::field_child(statement, "condition");
    const bool endless = (kind == "for_statement" && !condition) || may_be_constant_true(condition);
    return !endless || has_own_break(statement);
  }
  if (kind == "do_statement")
    return has_own_break(statement) ||
           (!may_be_constant_true(lang::field_child(statement, "condition")) &&
            completes(lang::field_child(statement, "body")));
  if (kind == "foreach_statement")
    return true;
  if (kind == "switch_statement") {
    if (has_own_break(statement))
      return true;
    bool has_default = false;
    if (const auto body = lang::field_child(statement, "body"))
      for (const TSNode section : lang::named_children(*body))
        for (const TSNode token : lang::all_children(section))
          has_default =
              has_default || (!ts_node_is_named(token) && lang::kind_is(token, "default"));
    return !has_default;
  }
  if (kind == "try_statement") {
    bool any_path = completes(lang::field_child(statement, "body"));
    bool finally_completes = true;
    for (const TSNode clause : lang::named_children(statement)) {
      if (lang::kind_is(clause, "catch_clause"))
        any_path = any_path || completes(lang::field_child(clause, "body"));
      else if (lang::kind_is(clause, "finally_clause"))
        finally_completes = completes(last_child(clause));
    }
    return any_path && finally_completes;
  }
  if (kind == "lock_statement" || kind == "using_statement" || kind == "fixed_statement" ||
      kind == "checked_statement" || kind == "unsafe_statement" || kind == "labeled_statement")
    return completes(last_child(statement));
  // Expressions and declarations complete; a throw expression inside one ends only its path.
  return kind == "expression_statement" || kind == "local_declaration_statement" ||
         kind == "empty_statement" || kind == "comment" || kind == "local_function_statement";
}

// Whether the condition is the literal `true` (in parentheses or not), which the compiler takes
// as a loop that only a break ends.
bool is_literal_true(std::optional<TSNode> condition, std::string_view source) {
  while (condition && lang::kind_is(*condition, "parenthesized_expression")) {
    const auto inner = lang::named_children(*condition);
    condition = inner.size() == 1 ? std::optional(inner.front()) : std::nullopt;
  }
  return condition && lang::kind_is(*condition, "boolean_literal") &&
         node_text(*condition, source) == std::optional<std::string_view>("true");
}

// Whether the compiler sees the end of `statement` as unreachable: every path through it
// returns or throws (or loops for ever). False wherever that is not certain.
bool surely_ends(TSNode statement, std::string_view source, int depth = 0) {
  if (depth > kMaxCompletionDepth)
    return false;
  const auto ends = [&](std::optional<TSNode> inner) {
    return inner && surely_ends(*inner, source, depth + 1);
  };
  const auto last_statement = [](TSNode node) -> std::optional<TSNode> {
    const auto children = lang::named_children(node);
    for (auto it = children.rbegin(); it != children.rend(); ++it)
      if (!lang::kind_is(*it, "comment"))
        return *it;
    return std::nullopt;
  };
  const std::string_view kind = ts_node_type(statement);
  if (kind == "return_statement" || kind == "throw_statement")
    return true;
  if (kind == "block" || kind == "lock_statement" || kind == "using_statement" ||
      kind == "fixed_statement" || kind == "checked_statement" || kind == "unsafe_statement" ||
      kind == "labeled_statement")
    return ends(last_statement(statement));
  if (kind == "if_statement")
    return ends(lang::field_child(statement, "consequence")) &&
           ends(lang::field_child(statement, "alternative"));
  if (kind == "try_statement") {
    bool every_path = ends(lang::field_child(statement, "body"));
    bool finally_ends = false;
    for (const TSNode clause : lang::named_children(statement)) {
      if (lang::kind_is(clause, "catch_clause"))
        every_path = every_path && ends(lang::field_child(clause, "body"));
      else if (lang::kind_is(clause, "finally_clause"))
        finally_ends = ends(last_statement(clause));
    }
    return every_path || finally_ends;
  }
  if (kind == "while_statement" || kind == "do_statement" || kind == "for_statement") {
    const auto condition = lang::field_child(statement, "condition");
    const bool endless =
        (kind == "for_statement" && !condition) || is_literal_true(condition, source);
    return endless && !has_own_break(statement);
  }
  return false;
}

Withheld return_refusal(std::string_view why) {
  return Withheld{"control_exit", "return_statement: " + std::string(why)};
}

// A name for the variable that carries the returned value, used nowhere in the members that
// hold the copies (so it meets none of their locals, parameters or the members they read).
std::string unused_result_name(std::span<const MergeSite> sites, std::string_view source) {
  std::vector<std::string> words;
  for (const MergeSite& site : sites) {
    const std::string_view text = node_text(member_around(site), source).value_or("");
    for (std::size_t i = 0; i < text.size();) {
      if (!text::is_word_char(text[i])) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < text.size() && text::is_word_char(text[end]))
        ++end;
      words.emplace_back(text.substr(i, end - i));
      i = end;
    }
  }
  std::string name = "result";
  for (int n = 2; std::find(words.begin(), words.end(), name) != words.end(); ++n)
    name = "result" + std::to_string(n);
  return name;
}

// How the copies' returns reach the caller, or why they cannot: a return from a lambda,
// anonymous method or accessor (whose value the helper's signature cannot name, or which returns
// something else than a method), from an async method or an iterator, or of a `ref`; a return
// type the copies' methods write differently or that names a type parameter of the method; a
// copy whose end the compiler may or may not see as reachable: the code after a call that can
// complete would be reachable where the copy's end was not, and a helper that hands its value on
// must not reach its end.
Offered<CarriedReturn> carried_return(const ExtractRenderContext& context,
                                      std::span<const std::string> type_parameters) {
  CarriedReturn carried;
  if (!context.returns)
    return carried;
  bool first = true;
  bool ends_method = true;
  for (const MergeSite& site : context.sites) {
    const auto function = returned_from(site);
    if (!function)
      return std::unexpected(return_refusal("the copy is in no method"));
    if (lang::kind_is(*function, "lambda_expression") ||
        lang::kind_is(*function, "anonymous_method_expression"))
      return std::unexpected(
          return_refusal("the copy returns from a lambda, whose return type is not written"));
    if (lang::kind_is(*function, "accessor_declaration"))
      return std::unexpected(return_refusal("the copy returns from an accessor"));
    if (csharp_has_modifier(*function, "async", context.source))
      return std::unexpected(return_refusal("the copy returns from an async method"));
    const auto body = lang::field_child(*function, "body");
    if (body && !outer_nodes_of_kind(std::span(&*body, 1), "yield_statement").empty())
      return std::unexpected(return_refusal("the copy's method is an iterator"));
    std::optional<std::string> type;
    const std::string_view field =
        lang::kind_is(*function, "method_declaration") ? "returns" : "type";
    if (const auto written = lang::field_child(*function, field)) {
      if (lang::kind_is(*written, "ref_type"))
        return std::unexpected(return_refusal("the copy's method returns by reference"));
      type = text::collapse_whitespace(node_string(*written, context.source));
      if (type->empty())
        return std::unexpected(return_refusal("the copy's return type cannot be read"));
      if (*type == "void")
        type.reset();
    }
    if (!first && type != carried.type)
      return std::unexpected(return_refusal("the copies' methods return different types"));
    first = false;
    carried.type = std::move(type);
    const TSNode last = site.statements.back();
    ends_method = ends_method && body && ts_node_eq(ts_node_parent(last), *body) &&
                  ts_node_is_null(ts_node_next_named_sibling(last));
  }
  if (carried.type && csharp_names_any(*carried.type, type_parameters))
    return withhold("type_parameter", "the copy's method returns `" + *carried.type +
                                          "`, which names a type parameter of the method");
  const auto& statements = context.sites.front().statements;
  if (surely_ends(statements.back(), context.source)) {
    carried.form = ReturnForm::Tail;
    carried.ends_method = ends_method;
    if (!context.returned.empty())
      return std::unexpected(
          local_refusal(context.returned.front(), "follows a copy that always returns"));
    return carried;
  }
  for (const TSNode statement : statements)
    if (!surely_completes(statement))
      return withhold("never_completes",
                      "a copy may not complete, where a call of the helper that returns would");
  carried.form = ReturnForm::Flag;
  if (!carried.type)
    return carried;
  carried.result_name = unused_result_name(context.sites, context.source);
  for (std::size_t i = 0; i < context.sites.size() && !carried.braced; ++i)
    for (std::size_t j = i + 1; j < context.sites.size(); ++j)
      if (ts_node_eq(member_around(context.sites[i]), member_around(context.sites[j])))
        carried.braced = true;
  if (carried.braced && !context.returned.empty())
    return std::unexpected(return_refusal(
        "two copies in one method would both declare the variable of the returned value"));
  return carried;
}

// One change the helper's body makes to the copy's text, at offsets in the source.
struct BodyEdit {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string text;
};

// Each return that leaves the copy, as a Flag helper says it: `return true;`, after setting the
// `out` parameter to the value where there is one.
std::vector<BodyEdit> flag_return_edits(const ExtractRenderContext& context,
                                        const CarriedReturn& carried) {
  std::vector<BodyEdit> edits;
  if (carried.form != ReturnForm::Flag)
    return edits;
  for (const TSNode statement :
       outer_nodes_of_kind(context.sites.front().statements, "return_statement")) {
    auto value = lang::named_children(statement);
    std::erase_if(value, [](TSNode node) { return lang::kind_is(node, "comment"); });
    std::string text = "return true;";
    if (carried.type && !value.empty())
      text = "{ " + carried.result_name + " = " + node_string(value.front(), context.source) +
             "; return true; }";
    edits.push_back({ts_node_start_byte(statement), ts_node_end_byte(statement), std::move(text)});
  }
  return edits;
}

// The copy's statements as the helper's body: where locals come back through `out` parameters,
// their declarations become assignments; a Flag helper's returns say that the copy returned.
Offered<std::string> helper_body(const ExtractRenderContext& context,
                                 const std::vector<ReturnedLocal>& returned, bool out_locals,
                                 std::vector<BodyEdit> edits) {
  std::string body = extract_body_text(context);
  const std::uint64_t span_start = statement_span(context.sites.front()).start_byte;
  if (out_locals)
    for (const ReturnedLocal& local : returned) {
      if (!local.droppable || local.drop_start < span_start ||
          local.drop_end - span_start > body.size())
        return std::unexpected(
            local_refusal(local.name, "its declaration cannot become an assignment"));
      edits.push_back({local.drop_start, local.drop_end, {}});
    }
  // From the last edit back, so earlier offsets stay valid.
  std::sort(edits.begin(), edits.end(),
            [](const BodyEdit& a, const BodyEdit& b) { return a.start > b.start; });
  for (const BodyEdit& edit : edits) {
    if (edit.start < span_start || edit.end - span_start > body.size())
      return withhold("placement", "a change to the helper's body lies outside the copy");
    body.replace(edit.start - span_start, edit.end - edit.start, edit.text);
  }
  return body;
}

struct ParameterLists {
  std::vector<std::string> parameters;
  std::vector<std::string> arguments;
};

// A parameter takes the type the copies' declarations write; `object` (with the TODO) stands
// only where they write `var` or none is found. A variable the run assigns, or a struct it
// changes, goes by `ref`, so the change reaches the caller's variable as it did before. Locals
// handed back follow as `out` parameters, then a Flag helper's returned value.
ParameterLists parameter_lists(const ExtractRenderContext& context,
                               const std::vector<PassedVariable>& passed,
                               const std::vector<ReturnedLocal>& returned, bool out_locals,
                               const CarriedReturn& carried) {
  ParameterLists lists;
  for (std::size_t i = 0; i < context.parameters.size(); ++i) {
    const std::string& parameter = context.parameters[i];
    const PassedVariable& variable = passed[i];
    const std::string_view ref = variable.by_out ? "out " : variable.by_ref ? "ref " : "";
    lists.parameters.push_back(std::string(ref) +
                               (variable.type
                                    ? *variable.type + " " + parameter
                                    : "object " + parameter + " /* TODO: kovrix — fix type */"));
    lists.arguments.push_back(std::string(ref) + parameter);
  }
  if (out_locals)
    for (const ReturnedLocal& local : returned) {
      lists.parameters.push_back("out " + local.type + " " + local.name);
      lists.arguments.push_back("out " + (local.implicit ? std::string("var") : local.type) + " " +
                                local.name);
    }
  if (carried.form == ReturnForm::Flag && carried.type) {
    lists.parameters.push_back("out " + *carried.type + " " + carried.result_name);
    lists.arguments.push_back("out var " + carried.result_name);
  }
  return lists;
}

// The call that stands for each copy: it declares the locals handed back, and returns where
// the helper says the copy returned.
std::string call_text(const std::string& name, const std::vector<std::string>& arguments,
                      const std::vector<ReturnedLocal>& returned, bool single,
                      const CarriedReturn& carried) {
  const std::string call = name + "(" + extract_parameter_list(arguments) + ")";
  switch (carried.form) {
  case ReturnForm::None:
    if (single)
      return (returned.front().implicit ? std::string("var") : returned.front().type) + " " +
             returned.front().name + " = " + call + ";";
    return call + ";";
  case ReturnForm::Flag: {
    if (!carried.type)
      return "if (" + call + ") return;";
    const std::string test = "if (" + call + ") return " + carried.result_name + ";";
    return carried.braced ? "{ " + test + " }" : test;
  }
  case ReturnForm::Tail:
    if (carried.type)
      return "return " + call + ";";
    return carried.ends_method ? call + ";" : call + "; return;";
  }
  return call + ";";
}

// What keeps the copies from moving whatever their helper would look like: code under a
// preprocessor condition, their method's type parameters, a local function, a product the
// parser misread as a declaration.
std::optional<Withheld> copies_refusal(const ExtractRenderContext& context) {
  for (const auto refusal : {csharp_conditional_refusal, csharp_type_parameter_refusal,
                             csharp_local_function_refusal, csharp_misread_product_refusal})
    if (auto found = refusal(context.sites, context.source))
      return found;
  return std::nullopt;
}

// A parameter whose type names a type parameter of the copy's method, or that would get the
// placeholder in a generic method (where its real type may well name one): the helper, a
// member of the type, does not have them.
std::optional<Withheld> parameter_type_refusal(const ExtractRenderContext& context,
                                               std::span<const PassedVariable> passed,
                                               std::span<const std::string> type_parameters) {
  for (std::size_t i = 0; i < context.parameters.size(); ++i) {
    const auto& written = passed[i].type;
    if (written && csharp_names_any(*written, type_parameters))
      return Withheld{"type_parameter", "`" + context.parameters[i] + "` is of type `" + *written +
                                            "`, which names a type parameter of the copy's method"};
    if (!written && !type_parameters.empty())
      return Withheld{"type_parameter", "`" + context.parameters[i] +
                                            "` has no written type, and the copy's method has "
                                            "type parameters its type may name"};
  }
  return std::nullopt;
}

// The helper's first lines, which give its `out` parameters a value on every path:
// - a Flag helper may return before the copy assigns a local it hands back; the caller returns
//   then and never reads it, but an `out` parameter must be assigned all the same;
// - a variable passed by `out` held no value the caller could see, and the copy may set it on
//   some paths only.
std::string out_defaults(const ExtractRenderContext& context,
                         std::span<const PassedVariable> passed,
                         std::span<const ReturnedLocal> returned, const CarriedReturn& carried,
                         std::string_view indent) {
  std::string lines;
  if (carried.form == ReturnForm::Flag)
    for (const ReturnedLocal& local : returned)
      lines += std::string(indent) + local.name + " = default(" + local.type + ");\n";
  for (std::size_t i = 0; i < context.parameters.size(); ++i)
    if (passed[i].by_out)
      lines +=
          std::string(indent) + context.parameters[i] + " = default(" + *passed[i].type + ");\n";
  return lines;
}

} // namespace

Offered<RenderedExtract> render_csharp_extract(const ExtractRenderContext& context) {
  if (context.sites.empty())
    return withhold("no_sites");
  const TSNode type = context.sites.front().enclosing_scope;
  const auto members = lang::field_child(type, "body");
  if (!members)
    return withhold("placement", "the type has no member list");

  const std::string member_indent =
      line_indent_at(context.source, ts_node_start_byte(type)) + "    ";
  const std::string body_indent = member_indent + "    ";
  std::string name = generated_helper_name("ExtractedFromCluster_", context.cluster_id);

  // Without a type checker the value's type is unknown; "object" holds any value and the comment
  // asks the user to narrow it. (The planner says when copies return out of their method, which
  // the helper then carries; only a direct caller of the renderer meets this.)
  const bool valued = !context.returns && any_copy_returns_value(context.sites);
  if (valued && !context.returned.empty())
    return withhold("control_exit", "a copy returns a value and declares a local read after it");
  if (auto refusal = copies_refusal(context))
    return std::unexpected(std::move(*refusal));
  const auto type_parameters = csharp_method_type_parameters(context.sites, context.source);
  const auto carried = carried_return(context, type_parameters);
  if (!carried)
    return std::unexpected(carried.error());
  const auto returned = returned_locals(context, type_parameters);
  if (!returned)
    return std::unexpected(returned.error());
  // One local comes back as the helper's value; several, or any beside a Flag helper's answer,
  // through `out` parameters, whose declarations in the body become assignments.
  const bool single = carried->form == ReturnForm::None && returned->size() == 1;
  const bool out_locals = !single && !returned->empty();
  std::string return_type = valued ? "object" : "void";
  if (single)
    return_type = returned->front().type;
  else if (carried->form == ReturnForm::Flag)
    return_type = "bool";
  else if (carried->form == ReturnForm::Tail && carried->type)
    return_type = *carried->type;
  const std::string_view return_note = valued ? " // TODO: kovrix — fix return type" : "";
  auto body = helper_body(context, *returned, out_locals, flag_return_edits(context, *carried));
  if (!body)
    return std::unexpected(body.error());
  if (const auto disagreeing = free_names_disagree(context))
    return withhold("type_disagrees",
                    "`" + *disagreeing +
                        "` is a variable of one copy's method and not of another's");
  const auto passed = passed_variables(context);
  if (!passed)
    return std::unexpected(passed.error());
  if (auto refusal = parameter_type_refusal(context, *passed, type_parameters))
    return std::unexpected(std::move(*refusal));
  const auto is_static =
      csharp_helper_is_static(context.sites, context.source, context.declarations);
  if (!is_static)
    return std::unexpected(is_static.error());
  std::string signature = *is_static ? "private static " : "private ";
  // Pointers and `fixed` need an unsafe context, which the copy had from around it.
  if (csharp_in_unsafe_context(context.sites, context.source))
    signature += "unsafe ";
  signature += return_type;
  signature += ' ';
  signature += name;
  signature += '(';
  const auto [parameters, arguments] =
      parameter_lists(context, *passed, *returned, out_locals, *carried);
  signature += comma_separated(parameters, [](const std::string& p) { return p; });
  signature += ')';
  signature += return_note;

  // Only the body's first line is moved to the new indentation: its other lines keep the file's,
  // which in the usual layout (statements one level inside a member) is already the right one.
  std::string helper = "\n";
  helper += member_indent + signature + "\n";
  helper += member_indent + "{\n";
  helper += out_defaults(context, *passed, *returned, *carried, body_indent);
  helper += body_indent + *body + "\n";
  if (single)
    helper += body_indent + "return " + returned->front().name + ";\n";
  if (carried->form == ReturnForm::Flag) {
    if (carried->type)
      helper += body_indent + carried->result_name + " = default(" + *carried->type + ");\n";
    helper += body_indent + "return false;\n";
  }
  helper += member_indent + "}\n";

  std::string call = call_text(name, arguments, *returned, single, *carried);
  return RenderedExtract{.helper_name = std::move(name),
                         .helper_text = std::move(helper),
                         .call_text = std::move(call),
                         .insert_at = ts_node_start_byte(*members) + 1,
                         .module_text = {},
                         .module_insert_at = 0};
}

} // namespace kovrix::core::refactor
