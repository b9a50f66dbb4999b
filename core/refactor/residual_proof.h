// The proof that near-identical copies differ only in identifier and literal leaves: their
// normalised trees align node by node, and their texts agree byte for byte once those leaves are
// cut out. What it yields (the holes) is the raw material of a merge helper's parameters.
#pragma once

#include "core/lang/shared.h"
#include "core/refactor/holes.h"
#include "core/refactor/sites.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kovrix::core::refactor {

/// The normalised nodes of one site's statements, borrowed from the file's tree.
using SiteNodes = std::vector<lang::AstNode>;

/// The holes and the agreeing positions of the copies, or the refusal sentence that says why
/// they are not near-identical enough: fewer than two sites, a canonical site under the mass or
/// line floor, statement counts or shapes that differ, a difference outside an identifier or
/// literal leaf, or texts that still differ once the holes are cut out (a comment, an
/// operator). `subtrees` and `spans` are in site order; the first site is the canonical one.
[[nodiscard]] std::expected<Residual, std::string>
prove_residual(std::span<const SiteNodes> subtrees, std::string_view source,
               std::span<const SiteRange> spans);

/// Aligns one position of every site (`nodes`, in site order) and everything below it, depth
/// first and children in order: counts agreeing positions and records differing identifier and
/// literal leaves as holes into `residual`. A refusal sentence on empty input, on nodes whose
/// kinds or child counts differ, on unreadable bytes, and on differing leaves of other kinds.
[[nodiscard]] std::optional<std::string> align_sites(std::span<const lang::AstNode> nodes,
                                                     std::string_view source, Residual& residual);

/// 1 plus the node's inner nodes (`lang::AstNode::inner_node_count`) plus the `node_count` of
/// every child: the number of nodes of the subtree in the full tree, saturating.
[[nodiscard]] std::uint64_t node_count(const lang::AstNode& node);

/// The text of site `site` with the range [span.start_byte, span.end_byte) and that site's
/// hole leaves cut out, white space collapsed. None when a hole lies before the walk's position
/// (overlapping or outside the span) or past the source, or the span ends before the last cut.
[[nodiscard]] std::optional<std::string> residual_text(std::size_t site, SiteRange span,
                                                       std::string_view source,
                                                       std::span<const Hole> holes);

} // namespace kovrix::core::refactor
