/*
 * Renders the Dart helper as a `void` function placed before the function that holds the canonical
 * copy and indented like it, along with one call text per site. The parameters and the body come
 * ready from the context, so only the name and the layout are settled here.
 */
#include "core/refactor/merge/dart.h"

#include "core/refactor/render_text.h"

namespace kovrix::core::refactor {

std::optional<RenderedHelper> render_dart_merge(const MergeRenderContext& context) {
  if (context.sites.empty() || !context.sites.front().enclosing_function)
    return std::nullopt;
  const std::uint64_t function_start =
      ts_node_start_byte(*context.sites.front().enclosing_function);
  const std::string indent = line_indent_at(context.source, function_start);

  RenderedHelper helper;
  helper.helper_name = generated_helper_name("mergedFromCluster_", context.cluster_id);
  for (std::size_t i = 0; i < context.sites.size(); ++i)
    helper.call_texts.push_back(render_call_statement(context.parameters, helper.helper_name, i));
  const std::string parameters =
      comma_separated(context.parameters, [](const HelperParameter& parameter) {
        return parameter.type_name + " " + parameter.name;
      });
  helper.helper_text = indent + "void " + helper.helper_name + "(" + parameters + ") {\n" + indent +
                       "  " + std::string(context.helper_body) + "\n" + indent + "}\n\n";
  // The insertion point is the start of the line, because the helper text brings its own
  // indentation.
  helper.insert_at = line_start_at(context.source, function_start);
  return helper;
}

} // namespace kovrix::core::refactor
