#include "core/report/hide/data.h"

#include <array>

namespace kovrix::core::cluster_filters {

namespace {

constexpr double kLiteralShareThreshold = 0.8;
constexpr std::array<std::string_view, 2> kDartCollectionKinds{"list_literal",
                                                               "set_or_map_literal"};

} // namespace

bool subtree_has_kind(TSNode node, std::string_view kind) {
  if (ts_node_is_null(node))
    return false;
  bool found = false;
  walk_named(node, [&](TSNode n) {
    if (kind_is(n, kind)) {
      found = true;
      return Walk::Stop;
    }
    return Walk::Descend;
  });
  return found;
}

// A view passes when it lies in a collection literal whose overlapping entries hold no
// closures: a table of rows, not a table of behaviour.
static bool dart_view_is_collection(const OccurrenceView& view) {
  if (!view.tree)
    return false;
  const auto literal = innermost_node_of_kinds(root_of(view.tree), view.start_byte, view.end_byte,
                                               kDartCollectionKinds);
  if (!literal)
    return false;
  std::size_t overlapping = 0;
  for (const TSNode child : named_children(*literal)) {
    if (!overlaps(child, view.start_byte, view.end_byte))
      continue;
    ++overlapping;
    if (kind_is(child, "type_arguments"))
      continue;
    if (subtree_has_kind(child, "function_body") || subtree_has_kind(child, "function_expression"))
      return false;
  }
  return overlapping > 0;
}

bool is_data_cluster(std::string_view language, std::span<const OccurrenceView> views,
                     double literal_share) {
  // A NaN share compares false and so never makes data.
  if (literal_share >= kLiteralShareThreshold && views.size() >= 2 &&
      occurrence_texts_differ(views))
    return true;
  if (lang::profile_named(language).hide.collection_literals_are_data && views.size() >= 2) {
    for (const auto& view : views)
      if (!dart_view_is_collection(view))
        return false;
    return occurrence_texts_differ(views);
  }
  return false;
}

} // namespace kovrix::core::cluster_filters
