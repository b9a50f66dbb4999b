#include "core/refactor/extract/python.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"

#include <string>

namespace kovrix::core::refactor {

std::optional<RenderedExtract> render_python_extract(const ExtractRenderContext& context) {
  if (context.sites.empty() || context.sites.front().statements.empty())
    return std::nullopt;

  // The helper must be defined before anything at module level can call it: above the top-level
  // statement (a def, a class, or the copy itself) that holds the first copy.
  const TSNode first = context.sites.front().statements.front();
  TSNode anchor = first;
  for (TSNode parent = ts_node_parent(anchor);
       !ts_node_is_null(parent) && !lang::kind_is(parent, "module");
       parent = ts_node_parent(anchor))
    anchor = parent;

  std::string name = generated_helper_name("extracted_from_cluster_", context.cluster_id);
  const std::string body_text = extract_body_text(context);
  // A copy inside a function is already indented deeper than a module-level def needs; its lines
  // keep that indentation. A module-level copy has none, and gets one level.
  const std::string indent = line_indent_at(context.source, ts_node_start_byte(first));
  const std::string body = indent.empty() ? indent_lines(body_text) : indent + body_text;

  std::string helper = "def " + name + "(" + extract_parameter_list(context.parameters) + "):\n";
  helper += body;
  helper += "\n\n\n";

  std::string call = name + "(" + extract_parameter_list(context.parameters) + ")";
  return RenderedExtract{std::move(name), std::move(helper), std::move(call),
                         line_start_at(context.source, ts_node_start_byte(anchor))};
}

} // namespace kovrix::core::refactor
