// Hide tests that look at the function around each occurrence: copies that are separate
// implementations of one named function, and copies confined to function headers whose bodies
// differ. Language-neutral through `function_kinds`.
#pragma once

#include "core/report/hide/snippets.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kovrix::core::cluster_filters {

/// Hide: every copy lies in a function of one name, in at least two files, no two copies in
/// different files have the same body tokens, and some body differs from the first in shape:
/// the same method implemented separately in each file. Tokens leave comments and layout out,
/// so a function pasted into another file and re-indented or commented is a copy; shapes leave
/// identifier names and literal values out as well, so a renamed copy is still a copy.
[[nodiscard]] bool signature_filter(std::span<const OccurrenceView> views);

/// Hide: at least two copies, each ending before its function's body, and the bodies' kind
/// sequences are not all equal.
[[nodiscard]] bool body_filter(std::span<const OccurrenceView> views);

/// The innermost function-like node around the view's range; none without a tree.
[[nodiscard]] std::optional<TSNode> enclosing_function(const OccurrenceView& view);

/// The enclosing function's name (through its "signature" when it has no "name" of its own).
[[nodiscard]] std::optional<std::string_view> enclosing_function_name(const OccurrenceView& view);

/// The enclosing function's "body" node.
[[nodiscard]] std::optional<TSNode> enclosing_function_body(const OccurrenceView& view);

/// The token digest of the enclosing function's body (`node_token_digest`); none without a
/// body or when its range is not in the source.
[[nodiscard]] std::optional<TokenDigest> enclosing_body_digest(const OccurrenceView& view);

/// The shape digest of the enclosing function's body (`node_shape_digest`); none without a
/// body or a grammar.
[[nodiscard]] std::optional<TokenDigest> enclosing_body_shape(const OccurrenceView& view);

/// The body's descendant kinds when the occurrence ends at or before the body starts.
[[nodiscard]] std::optional<std::vector<std::string_view>>
header_body_kinds(const OccurrenceView& view);

/// Kinds of the node's named descendants in pre-order, the node itself excluded.
[[nodiscard]] std::vector<std::string_view> descendant_kinds(TSNode node);

} // namespace kovrix::core::cluster_filters
