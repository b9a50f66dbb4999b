#include "core/refactor/python/extract.h"

#include "core/lang/raw_tree.h"
#include "core/refactor/render_text.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <string>

namespace kovrix::core::refactor {

namespace {

// Whether the copy sits anywhere inside a class body, where Python mangles `__name` identifiers
// with the class's name.
bool inside_class_body(const MergeSite& site) {
  for (TSNode above = ts_node_parent(site.statements.front()); !ts_node_is_null(above);
       above = ts_node_parent(above))
    if (lang::kind_is(above, "class_definition"))
      return true;
  return false;
}

// A name like `__map` inside a class body is mangled with the class's name; at module level it
// is not, so the helper would read another attribute.
bool mangles_private_names(const MergeSite& site, std::string_view source) {
  if (!inside_class_body(site))
    return false;
  bool found = false;
  for (const TSNode statement : site.statements)
    lang::walk_named(statement, [&](TSNode node) {
      if (!lang::kind_is(node, "identifier"))
        return lang::Walk::Descend;
      const auto text = node_text(node, source);
      if (text && text->starts_with("__") && !text->ends_with("__")) {
        found = true;
        return lang::Walk::Stop;
      }
      return lang::Walk::Skip;
    });
  return found;
}

} // namespace

Offered<RenderedExtract> render_python_extract(const ExtractRenderContext& context) {
  if (context.sites.empty() || context.sites.front().statements.empty())
    return withhold("no_sites");
  if (std::any_of(context.sites.begin(), context.sites.end(), [&](const MergeSite& site) {
        return mangles_private_names(site, context.source);
      }))
    return withhold("private_name", "a name Python mangles inside its class");

  // The helper must be defined before anything at module level can call it: above the top-level
  // statement (a def, a class, or the copy itself) that holds the first copy.
  const TSNode first = context.sites.front().statements.front();
  TSNode anchor = first;
  for (TSNode parent = ts_node_parent(anchor);
       !ts_node_is_null(parent) && !lang::kind_is(parent, "module");
       parent = ts_node_parent(anchor))
    anchor = parent;
  // Comments on the lines right above that statement describe it and stay with it; a shebang or
  // an encoding line must stay where it is.
  for (TSNode before = ts_node_prev_named_sibling(anchor);
       !ts_node_is_null(before) && lang::kind_is(before, "comment");
       before = ts_node_prev_named_sibling(anchor)) {
    const auto text = node_text(before, context.source);
    const std::uint64_t end = ts_node_end_byte(before);
    const std::uint64_t start = ts_node_start_byte(before);
    const std::uint64_t line = line_start_at(context.source, start);
    if (!text || text->starts_with("#!") || text->find("coding") != std::string_view::npos ||
        end > ts_node_start_byte(anchor) ||
        std::count(context.source.begin() + static_cast<std::ptrdiff_t>(end),
                   context.source.begin() + static_cast<std::ptrdiff_t>(ts_node_start_byte(anchor)),
                   '\n') != 1 ||
        context.source.substr(line, start - line).find_first_not_of(" \t") !=
            std::string_view::npos)
      break;
    anchor = before;
  }

  // A leading underscore keeps the helper out of the module's public names: `from m import *`
  // sees no new name. Checks that list a module's own functions against `__all__` skip only
  // names with two leading underscores, so the helper takes two where that is safe: a call
  // inside a class body would be mangled to `_Class__...`, so there it keeps one.
  const bool called_in_class =
      std::any_of(context.sites.begin(), context.sites.end(),
                  [](const MergeSite& site) { return inside_class_body(site); });
  std::string name = generated_helper_name(called_in_class ? "_extracted_from_cluster_"
                                                           : "__extracted_from_cluster_",
                                           context.cluster_id);
  const std::string body_text = extract_body_text(context);
  // A copy inside a function is already indented deeper than a module-level def needs; its lines
  // keep that indentation. A module-level copy has none, and gets one level.
  const std::string indent = line_indent_at(context.source, ts_node_start_byte(first));
  const std::string body = indent.empty() ? indent_lines(body_text) : indent + body_text;

  std::string helper = "def " + name + "(" + extract_parameter_list(context.parameters) + "):\n";
  helper += body;
  helper += "\n\n\n";

  std::string call = name + "(" + extract_parameter_list(context.parameters) + ")";
  return RenderedExtract{.helper_name = std::move(name),
                         .helper_text = std::move(helper),
                         .call_text = std::move(call),
                         .insert_at = line_start_at(context.source, ts_node_start_byte(anchor)),
                         .module_text = {},
                         .module_insert_at = 0};
}

} // namespace kovrix::core::refactor
