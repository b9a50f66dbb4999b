#include "core/refactor/merge/rust.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"

namespace kovrix::core::refactor {

static bool ends_with_semicolon(TSNode statement, std::string_view source) {
  const std::uint64_t end = ts_node_end_byte(statement);
  return end > 0 && end <= source.size() && source[end - 1] == ';';
}

std::optional<RenderedHelper> render_rust_merge(const MergeRenderContext& context) {
  if (context.sites.empty() || context.sites.front().statements.empty())
    return std::nullopt;
  const MergeSite& canonical = context.sites.front();
  if (!ends_with_semicolon(canonical.statements.back(), context.source))
    return std::nullopt;
  if (!canonical.enclosing_function)
    return std::nullopt;

  // Above the function's attributes, which must stay attached to it; a comment between them
  // ends the walk, so the helper never lands inside an attribute list.
  TSNode anchor = *canonical.enclosing_function;
  for (TSNode before = ts_node_prev_named_sibling(anchor);
       !ts_node_is_null(before) && lang::kind_is(before, "attribute_item");
       before = ts_node_prev_named_sibling(anchor))
    anchor = before;
  const std::uint64_t anchor_start = ts_node_start_byte(anchor);
  const std::string indent = line_indent_at(context.source, anchor_start);

  RenderedHelper helper;
  helper.helper_name = generated_helper_name("merged_from_cluster_", context.cluster_id);
  for (std::size_t i = 0; i < context.sites.size(); ++i)
    helper.call_texts.push_back(render_call_statement(context.parameters, helper.helper_name, i));
  const std::string parameters =
      comma_separated(context.parameters, [](const HelperParameter& parameter) {
        return parameter.name + ": " + parameter.type_name;
      });
  helper.helper_text = indent + "fn " + helper.helper_name + "(" + parameters + ") {\n" + indent +
                       "    " + std::string(context.helper_body) + "\n" + indent + "}\n\n";
  helper.insert_at = line_start_at(context.source, anchor_start);
  return helper;
}

} // namespace kovrix::core::refactor
