#include "core/refactor/csharp/extract.h"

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
  // asks the user to narrow it. (The planner withholds copies that return, so only a direct
  // caller of the renderer meets this.)
  const bool valued = any_copy_returns_value(context.sites);
  const std::string_view return_type = valued ? "object" : "void";
  const std::string_view return_note = valued ? " // TODO: kovrix — fix return type" : "";
  if (const auto disagreeing = free_names_disagree(context))
    return withhold("type_disagrees",
                    "`" + *disagreeing +
                        "` is a variable of one copy's method and not of another's");
  const auto passed = passed_variables(context);
  if (!passed)
    return std::unexpected(passed.error());
  const auto is_static =
      csharp_helper_is_static(context.sites, context.source, context.declarations);
  if (!is_static)
    return std::unexpected(is_static.error());
  std::string signature = *is_static ? "private static " : "private ";
  signature += return_type;
  signature += ' ';
  signature += name;
  signature += '(';
  // A parameter takes the type the copies' declarations write; `object` (with the TODO) stands
  // only where they write `var` or none is found. A struct the run changes goes by `ref`, so
  // the change reaches the caller's variable as it did before.
  std::vector<std::string> parameters;
  std::vector<std::string> arguments;
  for (std::size_t i = 0; i < context.parameters.size(); ++i) {
    const std::string& parameter = context.parameters[i];
    const PassedVariable& variable = (*passed)[i];
    const std::string_view ref = variable.by_ref ? "ref " : "";
    parameters.push_back(std::string(ref) + (variable.type ? *variable.type + " " + parameter
                                                           : "object " + parameter +
                                                                 " /* TODO: kovrix — fix type */"));
    arguments.push_back(std::string(ref) + parameter);
  }
  signature += comma_separated(parameters, [](const std::string& p) { return p; });
  signature += ')';
  signature += return_note;

  // Only the body's first line is moved to the new indentation: its other lines keep the file's,
  // which in the usual layout (statements one level inside a member) is already the right one.
  std::string helper = "\n";
  helper += member_indent + signature + "\n";
  helper += member_indent + "{\n";
  helper += body_indent + extract_body_text(context) + "\n";
  helper += member_indent + "}\n";

  std::string call = name + "(" + extract_parameter_list(arguments) + ");";
  return RenderedExtract{.helper_name = std::move(name),
                         .helper_text = std::move(helper),
                         .call_text = std::move(call),
                         .insert_at = ts_node_start_byte(*members) + 1,
                         .module_text = {},
                         .module_insert_at = 0};
}

} // namespace kovrix::core::refactor
