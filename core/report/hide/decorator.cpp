#include "core/report/hide/decorator.h"

#include "core/lang/language.h"

#include <array>
#include <string>
#include <vector>

namespace kovrix::core::cluster_filters {

std::span<const std::string_view> type_definition_kinds(std::string_view language) {
  return lang::profile_named(language).type_kinds;
}

std::optional<DefinitionClass> definition_class(TSNode node, std::string_view language) {
  // A decorated definition is classified by its first classifiable child; decorators have no
  // class, so the decorated function or class decides. Nesting of decorated definitions is
  // followed with a loop rather than recursion.
  const std::string_view decorated = lang::profile_named(language).decorated_kind;
  for (;;) {
    if (kind_in(node, function_kinds(language)))
      return DefinitionClass::Function;
    if (kind_in(node, type_definition_kinds(language)))
      return DefinitionClass::Type;
    if (decorated.empty() || !kind_is(node, decorated))
      return std::nullopt;
    std::optional<TSNode> next;
    for (const TSNode child : named_children(node)) {
      if (kind_in(child, function_kinds(language)) ||
          kind_in(child, type_definition_kinds(language)) || kind_is(child, decorated)) {
        next = child;
        break;
      }
    }
    if (!next)
      return std::nullopt;
    node = *next;
  }
}

std::optional<DefinitionClass> occurrence_definition_class(const OccurrenceView& view) {
  if (!view.tree)
    return std::nullopt;
  const auto range = trimmed_range(view, TrimForm::Lenient);
  std::vector<std::string_view> kinds;
  for (const auto kind : function_kinds(view.language))
    kinds.push_back(kind);
  for (const auto kind : type_definition_kinds(view.language))
    kinds.push_back(kind);
  if (const auto decorated = lang::profile_named(view.language).decorated_kind; !decorated.empty())
    kinds.push_back(decorated);
  // Mostly the trimmed range is the view's own, whose surrounding nodes the view may carry.
  const auto node =
      range->start == view.start_byte && range->end == view.end_byte
          ? innermost_around(view, kinds)
          : innermost_node_of_kinds(root_of(view.tree), range->start, range->end, kinds);
  if (!node)
    return std::nullopt;
  return definition_class(*node, view.language);
}

bool decorator_filter(std::span<const OccurrenceView> views) {
  return views.size() >= 2 && extracted_values_differ(views, occurrence_definition_class);
}

} // namespace kovrix::core::cluster_filters
