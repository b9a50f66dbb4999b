#include "core/refactor/extract/rust.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"

#include <string>

namespace kovrix::core::refactor {

std::optional<RenderedExtract> render_rust_extract(const ExtractRenderContext& context) {
  if (context.sites.empty() || !context.sites.front().enclosing_function)
    return std::nullopt;

  // Attributes belong to the function below them: the helper goes above them. A comment between
  // two attributes ends the climb, so the helper never splits a comment from what it describes.
  TSNode anchor = *context.sites.front().enclosing_function;
  for (TSNode before = ts_node_prev_named_sibling(anchor); lang::kind_is(before, "attribute_item");
       before = ts_node_prev_named_sibling(anchor))
    anchor = before;

  const std::uint64_t anchor_start = ts_node_start_byte(anchor);
  const std::string indent = line_indent_at(context.source, anchor_start);
  std::string name = generated_helper_name("extracted_from_cluster_", context.cluster_id);

  std::string helper;
  helper += indent + "// TODO: kovrix — replace `KovrixTodo` with real types.\n";
  helper += indent + "type KovrixTodo = ();\n";
  helper += "\n";
  helper += indent + "fn " + name + "(" +
            extract_parameter_list(context.parameters, "", ": KovrixTodo") + ") -> KovrixTodo {\n";
  helper += indent + "    " + extract_body_text(context) + "\n";
  helper += indent + "}\n";
  helper += "\n";

  // A copy that ends in a tail expression hands its value on; the call must do the same.
  const std::uint64_t span_end = ts_node_end_byte(context.sites.front().statements.back());
  const bool ends_with_semicolon =
      span_end > 0 && span_end <= context.source.size() && context.source[span_end - 1] == ';';
  std::string call = name + "(" + extract_parameter_list(context.parameters) + ")" +
                     (ends_with_semicolon ? ";" : "");
  return RenderedExtract{std::move(name), std::move(helper), std::move(call),
                         line_start_at(context.source, anchor_start)};
}

} // namespace kovrix::core::refactor
