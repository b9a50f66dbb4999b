#include "core/refactor/extract/csharp.h"

#include "core/lang/profiles.h"
#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"

#include <algorithm>
#include <string>
#include <string_view>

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
  const auto& function = context.sites.front().enclosing_function;
  const bool is_static = function && csharp_member_is_static(*function, context.source);
  std::string signature = is_static ? "private static " : "private ";
  signature += return_type;
  signature += ' ';
  signature += name;
  signature += '(';
  // A parameter takes the type its declaration in the method writes; `object` (with the TODO)
  // stands only where that is `var` or cannot be found.
  signature += comma_separated(context.parameters, [&](const std::string& parameter) {
    const auto declared =
        function && lang::kCSharpProfile.declared_type != nullptr
            ? lang::kCSharpProfile.declared_type(*function, parameter, context.source)
            : std::nullopt;
    return declared ? *declared + " " + parameter
                    : "object " + parameter + " /* TODO: kovrix — fix type */";
  });
  signature += ')';
  signature += return_note;

  // Only the body's first line is moved to the new indentation: its other lines keep the file's,
  // which in the usual layout (statements one level inside a member) is already the right one.
  std::string helper = "\n";
  helper += member_indent + signature + "\n";
  helper += member_indent + "{\n";
  helper += body_indent + extract_body_text(context) + "\n";
  helper += member_indent + "}\n";

  std::string call = name + "(" + extract_parameter_list(context.parameters) + ");";
  return RenderedExtract{.helper_name = std::move(name),
                         .helper_text = std::move(helper),
                         .call_text = std::move(call),
                         .insert_at = ts_node_start_byte(*members) + 1,
                         .module_text = {},
                         .module_insert_at = 0};
}

} // namespace kovrix::core::refactor
