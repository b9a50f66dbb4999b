#include "core/refactor/merge/csharp.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"

namespace kovrix::core::refactor {

// The call at one site, leaving out the trailing arguments that equal their parameter's default.
static std::string csharp_call(std::span<const HelperParameter> parameters,
                               std::string_view helper_name, std::size_t site) {
  std::vector<std::string> arguments = site_arguments(parameters, site);
  std::size_t parameter = parameters.size();
  while (!arguments.empty() && parameter > 0) {
    const auto& defaulted = parameters[parameter - 1].default_value;
    if (!defaulted || *defaulted != arguments.back())
      break;
    arguments.pop_back();
    --parameter;
  }
  return call_statement(helper_name, arguments);
}

static std::string csharp_parameter_list(std::span<const HelperParameter> parameters) {
  return comma_separated(parameters, [](const HelperParameter& parameter) {
    std::string text = parameter.type_name + " " + parameter.name;
    if (parameter.default_value)
      text += " = " + *parameter.default_value;
    return text;
  });
}

std::optional<RenderedHelper> render_csharp_merge(const MergeRenderContext& context) {
  if (context.sites.empty())
    return std::nullopt;
  const TSNode scope = context.sites.front().enclosing_scope;
  const auto type_body = lang::field_child(scope, "body");
  if (!type_body)
    return std::nullopt;
  const std::string member = line_indent_at(context.source, ts_node_start_byte(scope)) + "    ";
  const std::string body = member + "    ";

  RenderedHelper helper;
  helper.helper_name = generated_helper_name("MergedFromCluster_", context.cluster_id);
  for (std::size_t i = 0; i < context.sites.size(); ++i)
    helper.call_texts.push_back(csharp_call(context.parameters, helper.helper_name, i));
  // Only the first body line is indented here; the others keep their indentation from the file.
  // An instance helper can use what the copies use (`this`, fields, instance methods); a static
  // one only where the copies' own member is static.
  const auto& function = context.sites.front().enclosing_function;
  const bool is_static = function && csharp_member_is_static(*function, context.source);
  helper.helper_text = "\n" + member + (is_static ? "private static void " : "private void ") +
                       helper.helper_name + "(" + csharp_parameter_list(context.parameters) +
                       ")\n" + member + "{\n" + body + std::string(context.helper_body) + "\n" +
                       member + "}\n";
  // Just after the type body's opening brace: the helper becomes the type's first member.
  helper.insert_at = ts_node_start_byte(*type_body) + 1;
  return helper;
}

} // namespace kovrix::core::refactor
