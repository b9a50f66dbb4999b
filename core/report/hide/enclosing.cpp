/*
 * Looks from a clone copy outwards to the function around it and hides clusters by what those
 * functions look like. Each lookup starts at the innermost enclosing function and narrows down to
 * its name, its body, or a digest or kind list of that body; a step that finds nothing returns an
 * empty optional, which the later steps pass on. The two filters at the end hand these lookups to
 * shared rules that run them over the copies of a cluster and compare the results. No state is
 * kept between calls, so each lookup finds the function afresh.
 */
#include "core/report/hide/enclosing.h"

#include "core/report/hide/per_copy_rules.h"

namespace kovrix::core::cluster_filters {

// Picks the innermost node of the language's function kinds around the copy, so a copy inside a
// nested function is tied to the inner function, not the outer one. The other lookups here depend
// on this choice: changing it changes the name, digests and kind lists together.
std::optional<TSNode> enclosing_function(const OccurrenceView& view) {
  // A view can come without a syntax tree; it then has no enclosing function, and the lookups
  // built on this one come back empty as well.
  if (!view.tree)
    return std::nullopt;
  return innermost_around(view, function_kinds(view.language));
}

// Tries three places for the name, nearest first: the function's own `name` field, the `name`
// field of its `signature`, then the first named child of the signature that has a `name` field.
// The result is a view of text rather than a copy of it, so it must not outlive the source behind
// the occurrence.
std::optional<std::string_view> enclosing_function_name(const OccurrenceView& view) {
  const auto function = enclosing_function(view);
  if (!function)
    return std::nullopt;
  std::optional<TSNode> name = field_child(*function, "name");
  if (!name) {
    if (const auto signature = field_child(*function, "signature")) {
      name = field_child(*signature, "name");
      if (!name) {
        // Covers grammars where the signature node wraps a more specific node that carries the
        // name. The search goes one level down and stops at the first hit, so with two named
        // children the earlier one in the source wins.
        for (const TSNode child : named_children(*signature)) {
          if (auto inner = field_child(child, "name")) {
            name = inner;
            break;
          }
        }
      }
    }
  }
  if (!name)
    return std::nullopt;
  return node_text(*name, view.source);
}

// Relies on the grammar's `body` field. A function node without that field, such as a declaration
// with no implementation, gives an empty result here and in the lookups that need a body.
std::optional<TSNode> enclosing_function_body(const OccurrenceView& view) {
  const auto function = enclosing_function(view);
  if (!function)
    return std::nullopt;
  return field_child(*function, "body");
}

// Digests the whole body of the enclosing function, not the copy's own range. Two copies at
// different places in one function therefore get the same digest.
std::optional<TokenDigest> enclosing_body_digest(const OccurrenceView& view) {
  const auto body = enclosing_function_body(view);
  if (!body)
    return std::nullopt;
  return node_token_digest(view, *body);
}

// Same path as the token digest but with the shape digest of the body, so that the signature rule
// can weigh both for each copy.
std::optional<TokenDigest> enclosing_body_shape(const OccurrenceView& view) {
  const auto body = enclosing_function_body(view);
  if (!body)
    return std::nullopt;
  return node_shape_digest(view, *body);
}

// Lists the kinds of the named descendants in the order the walk meets them. Nesting is not
// recorded: a node holding b, which itself holds c, gives the same list as a node holding b and c
// side by side. The strings belong to the grammar rather than the tree, so the list stays valid
// after the tree is freed.
std::vector<std::string_view> descendant_kinds(TSNode node) {
  std::vector<std::string_view> kinds;
  walk_named(node, [&](TSNode n) {
    // The start node is left out of the list, yet the walk still descends from it; a body with no
    // named content gives an empty list.
    if (!ts_node_eq(n, node))
      kinds.emplace_back(ts_node_type(n));
    return Walk::Descend;
  });
  return kinds;
}

// Answers for copies that cover a function's header and stop before its body. With a copy at bytes
// 100 to 140, a body starting at 140 or later yields its kinds, while one starting at 130 yields
// nothing because the copy already reaches into it.
std::optional<std::vector<std::string_view>> header_body_kinds(const OccurrenceView& view) {
  const auto body = enclosing_function_body(view);
  // An empty optional means the copy does not qualify; it differs from an empty list, which stands
  // for a qualifying copy whose body has no named nodes.
  if (!body || ts_node_start_byte(*body) < view.end_byte)
    return std::nullopt;
  return descendant_kinds(*body);
}

// The decision itself lies in the shared signature rule; this function supplies the extractors for
// name, body digest, body shape and file id, which the rule can call on each copy.
bool signature_filter(std::span<const OccurrenceView> views) {
  return per_copy::signature_rule(views, enclosing_function_name, enclosing_body_digest,
                                  enclosing_body_shape,
                                  [](const OccurrenceView& view) { return view.file_id; });
}

// Targets copies that match in their headers while the functions below them do different things.
// For two such headers, bodies listing a return statement and an if statement count as different
// and the filter answers true; equal lists answer false. A single copy has nothing to differ from,
// so the size test comes first.
bool body_filter(std::span<const OccurrenceView> views) {
  return views.size() >= 2 && extracted_values_differ(views, header_body_kinds);
}

} // namespace kovrix::core::cluster_filters
