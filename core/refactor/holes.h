// The vocabulary of a merge of near-identical copies: the holes where the copies differ, the
// residual that aligning them yields, the substitutions the budget counts, and the merge's fixed
// limits. Holes carry only byte ranges and texts; which statements a site covers is not theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kovrix::core::refactor {

/// Sites needed for a merge at all.
inline constexpr std::size_t kMinimumSites = 2;
/// Normalised-tree nodes of the canonical site's statements below which a merge is not worth it.
inline constexpr std::uint64_t kAstMassFloor = 20;
/// Lines of the canonical span below which a merge is not worth it.
inline constexpr std::uint64_t kSpanFloor = 6;
/// Distinct substitutions (among typed holes) a merge may carry.
inline constexpr std::size_t kDistinctSubstitutionBudget = 6;
/// Similarity (agreeing positions against substitutions) a merge must reach.
inline constexpr double kSimilarityThreshold = 0.95;
/// Hole parameters a generated helper may take.
inline constexpr std::size_t kArityBudget = 4;

/// The source text of one differing leaf at one site, and its byte range in the file.
struct HoleSite {
  std::string text;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;

  bool operator==(const HoleSite&) const = default;
};

/// One aligned leaf position whose texts differ between the sites: one `HoleSite` per site, in
/// site order, and the leaf's normalised kind ("__ident__" or "__literal__").
struct Hole {
  std::vector<HoleSite> sites;
  std::string kind;

  bool operator==(const Hole&) const = default;
};

/// What the residual proof yields: the holes in alignment order and the number of aligned
/// positions at which all sites agree.
struct Residual {
  std::vector<Hole> holes;
  std::uint64_t matched_positions = 0;

  /// Counts one more agreeing position; stays at the largest u64 once there.
  void add_matched_position();

  bool operator==(const Residual&) const = default;
};

/// A hole's per-site texts, in site order.
using Substitution = std::vector<std::string>;

/// The texts of `hole`'s sites, in site order.
[[nodiscard]] Substitution substitution_of(const Hole& hole);

/// How many different substitutions `substitutions` holds. Two are the same when they have the
/// same length and byte-equal texts position by position, so the same texts in another order
/// are different.
[[nodiscard]] std::size_t count_distinct_substitutions(std::span<const Substitution> substitutions);

} // namespace kovrix::core::refactor
