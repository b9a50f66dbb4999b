#include "core/refactor/dart/merge.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"

#include <algorithm>

namespace kovrix::core::refactor {

// Where the helper goes for copies in `body`: above the declaration the body belongs to, with
// the annotations and doc comments directly above it (no blank line between), so those stay with
// what they describe. A body without a signature before it (a function literal's) is its own
// anchor.
static TSNode dart_helper_anchor(TSNode body, std::string_view source) {
  const TSNode signature = ts_node_prev_named_sibling(body);
  if (ts_node_is_null(signature) ||
      !std::string_view(ts_node_type(signature)).ends_with("signature"))
    return body;
  TSNode anchor = signature;
  for (TSNode before = ts_node_prev_named_sibling(anchor);
       !ts_node_is_null(before) &&
       (lang::kind_is(before, "annotation") || lang::kind_is(before, "comment") ||
        lang::kind_is(before, "documentation_comment"));
       before = ts_node_prev_named_sibling(anchor)) {
    const std::uint64_t end = ts_node_end_byte(before);
    const std::uint64_t start = ts_node_start_byte(anchor);
    if (end > start || start > source.size() ||
        std::count(source.begin() + static_cast<std::ptrdiff_t>(end),
                   source.begin() + static_cast<std::ptrdiff_t>(start), '\n') > 1)
      break;
    // A comment that ends the line of an earlier member belongs to that member.
    const std::uint64_t line = line_start_at(source, ts_node_start_byte(before));
    if (source.substr(line, ts_node_start_byte(before) - line).find_first_not_of(" \t") !=
        std::string_view::npos)
      break;
    anchor = before;
  }
  return anchor;
}

std::optional<RenderedHelper> render_dart_merge(const MergeRenderContext& context) {
  if (context.sites.empty() || !context.sites.front().enclosing_function)
    return std::nullopt;
  const std::uint64_t function_start = ts_node_start_byte(
      dart_helper_anchor(*context.sites.front().enclosing_function, context.source));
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
  helper.insert_at = line_start_at(context.source, function_start);
  return helper;
}

} // namespace kovrix::core::refactor
