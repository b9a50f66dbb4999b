/*
 * Decides whether copies of a run of statements are equal apart from identifier and literal
 * leaves, and collects the differing leaves as holes. prove_residual applies the size floors
 * first, then has align_sites walk the trees one statement at a time, filling a single Residual,
 * and finally compares what residual_text keeps of each copy. The holes must be complete before
 * that last step, because they say what to cut. The first failure ends the proof with a sentence
 * giving the reason.
 */
#include "core/refactor/residual_proof.h"

#include "core/base/text.h"
#include "core/refactor/tree_helpers.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace kovrix::core::refactor {

namespace {

// Lines of the canonical span: 0 for no span or one that does not fit the source, 1 for an
// empty one, otherwise one more than its line feeds.
std::uint64_t canonical_lines(std::span<const SiteRange> spans, std::string_view source) {
  if (spans.empty())
    return 0;
  const SiteRange span = spans.front();
  if (span.end_byte < span.start_byte || span.end_byte > source.size())
    return 0;
  if (span.end_byte == span.start_byte)
    return 1;
  const std::string_view bytes = source.substr(span.start_byte, span.end_byte - span.start_byte);
  // A line feed at the very end adds a line: "a;\nb;" counts 2 and "a;\nb;\n" counts 3.
  return 1 + static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

bool is_hole_kind(std::string_view kind) {
  return kind == lang::kIdentKind || kind == lang::kLiteralKind;
}

} // namespace

std::uint64_t node_count(const lang::AstNode& node) {
  std::uint64_t count = 0;
  std::vector<lang::AstNode> pending{node};
  while (!pending.empty()) {
    const lang::AstNode current = pending.back();
    pending.pop_back();
    // A literal leaf weighs the inner nodes it stands for, as in every other size.
    count = text::sat_add<std::uint64_t>(count, 1 + std::uint64_t{current.inner_node_count()});
    // The sum does not depend on the visiting order, so the children need no reversing here,
    // unlike in align_sites.
    for (const lang::AstNode& child : current.children())
      pending.push_back(child);
  }
  return count;
}

std::optional<std::string> align_sites(std::span<const lang::AstNode> nodes,
                                       std::string_view source, Residual& residual) {
  if (nodes.empty())
    return "empty alignment position";
  // Positions still to align, each one node per site; the top is the next in depth-first order.
  std::vector<std::vector<lang::AstNode>> pending{
      std::vector<lang::AstNode>(nodes.begin(), nodes.end())};
  // A refusal inside this loop leaves `residual` with whatever was recorded up to then;
  // prove_residual discards its Residual in that case.
  while (!pending.empty()) {
    const std::vector<lang::AstNode> position = std::move(pending.back());
    pending.pop_back();
    const lang::AstNode first = position.front();
    for (lang::AstNode node : position)
      if (node.kind() != first.kind() || node.children().size() != first.children().size())
        return "structural drift between occurrences (statements added or reshaped)";

    // A node of a hole kind is compared by its whole text even if it has children, so it becomes
    // one hole and not several.
    if (!first.children().empty() && !is_hole_kind(first.kind())) {
      residual.add_matched_position();
      // Going from the last child to the first leaves the first on top of the stack, which keeps
      // the holes in depth-first order. The child counts were found equal above, so c - 1 is a
      // valid index at each site.
      for (std::size_t c = first.children().size(); c > 0; --c) {
        std::vector<lang::AstNode> child_position;
        child_position.reserve(position.size());
        for (lang::AstNode node : position)
          child_position.push_back(node.children()[c - 1]);
        pending.push_back(std::move(child_position));
      }
      continue;
    }

    Hole hole{.sites = {}, .kind = std::string(first.kind())};
    for (lang::AstNode node : position) {
      const auto text = readable_text(source, node.start_byte(), node.end_byte());
      if (!text)
        return "occurrence bytes unavailable";
      hole.sites.push_back(HoleSite{std::string(*text), node.start_byte(), node.end_byte()});
    }
    // Searches for two neighbours with different texts; finding none means all agree. "a", "a",
    // "b" stops at the second pair, while a single site has no pair and so agrees.
    const bool all_equal = std::adjacent_find(hole.sites.begin(), hole.sites.end(),
                                              [](const HoleSite& a, const HoleSite& b) {
                                                return a.text != b.text;
                                              }) == hole.sites.end();
    if (all_equal)
      residual.add_matched_position();
    else if (is_hole_kind(first.kind()))
      residual.holes.push_back(std::move(hole));
    else
      return "a non-parameter position (`" + std::string(first.kind()) +
             "`) differs across occurrences";
  }
  return std::nullopt;
}

std::optional<std::string> residual_text(std::size_t site, SiteRange span, std::string_view source,
                                         std::span<const Hole> holes) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cuts;
  for (const Hole& hole : holes)
    if (site < hole.sites.size())
      cuts.emplace_back(hole.sites[site].start_byte, hole.sites[site].end_byte);
  // The walk below only moves forward, so the cuts must come by rising start, whatever order the
  // holes were recorded in.
  std::stable_sort(cuts.begin(), cuts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string kept;
  std::uint64_t at = span.start_byte;
  for (const auto& [cut_start, cut_end] : cuts) {
    // With `at` at 17 after the cut [14, 17), a cut starting at 16 is refused. The test also keeps
    // the unsigned subtraction below from wrapping and substr from starting past the source.
    if (cut_start < at || cut_start > source.size())
      return std::nullopt;
    kept.append(source.substr(at, cut_start - at));
    at = cut_end;
  }
  if (span.end_byte < at || span.end_byte > source.size())
    return std::nullopt;
  // Keeps the tail after the last cut: the span [10, 30) with the cut [14, 17) yields the bytes of
  // [10, 14) and [17, 30).
  kept.append(source.substr(at, span.end_byte - at));
  // Copies that differ only in how deep they are indented must still compare equal.
  return text::collapse_whitespace(kept);
}

std::expected<Residual, std::string> prove_residual(std::span<const SiteNodes> subtrees,
                                                    std::string_view source,
                                                    std::span<const SiteRange> spans) {
  // Must come first: the front() calls below need at least one site.
  if (subtrees.size() < kMinimumSites)
    return std::unexpected("fewer than two merge sites");
  std::uint64_t mass = 0;
  for (lang::AstNode node : subtrees.front())
    mass = text::sat_add(mass, node_count(node));
  if (mass < kAstMassFloor)
    return std::unexpected("AST mass " + std::to_string(mass) + " below the merge floor " +
                           std::to_string(kAstMassFloor));
  const std::uint64_t lines = canonical_lines(spans, source);
  if (lines < kSpanFloor)
    return std::unexpected("span of " + std::to_string(lines) + " lines below the merge floor " +
                           std::to_string(kSpanFloor));
  const std::size_t statements = subtrees.front().size();
  // Every site must have the same number of statements before subtrees[i][j] is read for all sites
  // below.
  for (const SiteNodes& site : subtrees)
    if (site.size() != statements)
      return std::unexpected("statement counts differ across occurrences");

  Residual residual;
  // Reused for each statement; slot i holds the node of site i, and align_sites keeps that order
  // in each hole's sites.
  std::vector<lang::AstNode> position(subtrees.size());
  for (std::size_t j = 0; j < statements; ++j) {
    for (std::size_t i = 0; i < subtrees.size(); ++i)
      position[i] = subtrees[i][j];
    if (auto refusal = align_sites(position, source, residual))
      return std::unexpected(std::move(*refusal));
  }

  std::vector<std::string> texts;
  texts.reserve(spans.size());
  // spans[i] has to describe the same site as subtrees[i], because i also selects which leaf of
  // each hole is cut out.
  for (std::size_t i = 0; i < spans.size(); ++i) {
    auto text = residual_text(i, spans[i], source, residual.holes);
    if (!text)
      return std::unexpected("occurrence bytes unavailable for the residual proof");
    texts.push_back(std::move(*text));
  }
  // Comments and operators never reach the normalised tree, so only the texts can tell them.
  if (std::adjacent_find(texts.begin(), texts.end(), std::not_equal_to<>()) != texts.end())
    return std::unexpected(
        "code outside the differing leaves is not byte-equivalent (comment or operator drift)");
  return residual;
}

} // namespace kovrix::core::refactor
