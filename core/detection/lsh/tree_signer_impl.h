// The signer of one file's tree behind `TreeSigner`: the file's pre-order node list with the
// subtree end of each node, tables of its nodes by byte range, and the streams built from it on
// first use. Its members are defined by concept: the signing entry points (tree_signer.cpp), the
// lookups by byte range (tree_signer_lookup.cpp), the minima of whole subtrees
// (tree_signer_minima.cpp) and the import-free streams (tree_signer_imports.cpp).
#pragma once

#include "core/detection/lsh.h"
#include "core/detection/lsh/shingle_ranges.h"
#include "core/detection/lsh/tree_signer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kovrix::core::lsh {

// The file's pre-order node list, with the subtree end of each node, and the streams built from
// it on first use: all kinds, and the kinds left after import subtrees are cut out (plain and
// canonical). A node's stream is positions [i, end) of the first; the import-free stream of a
// sibling run none of whose ancestors is cut out is a contiguous range of the second.
//
// The lookups by byte range (`node_spanning`, `fragment_nodes`, `range_has_import_boilerplate`)
// walk down from the root and prune every node that does not contain the range, so they reach
// exactly the nodes all of whose proper ancestors contain it, in pre-order. Tables of those
// nodes by range answer each lookup without the walk, which on a wide tree (a bundle whose
// wrapper holds thousands of statements) scans every child of every level for every fragment.
class TreeSigner::Impl {
public:
  Impl(const lang::AstNode& root, std::optional<std::string_view> language);

  MinHashSignature signature(const Fingerprint& fingerprint);

  void signatures(std::span<const Fingerprint> fragments, std::span<MinHashSignature> out,
                  std::span<std::uint8_t> unique);

  // The minimum of every block of positions of the full stream, each block on a thread when
  // outside a parallel loop. Only for a large tree: then the subtrees of more than
  // `kLargeSubtree` nodes (the wrappers of a bundle) are signed from these, and the pass of the
  // batch that holds one no longer walks most of the file on one thread.
  void prepare_large_subtrees();

  MinHashSignature canonical(const Fingerprint& fingerprint);

private:
  static constexpr std::size_t kLargeSubtree = 16384;
  static constexpr std::size_t kBlockPositions = 1024;

  std::array<Token, kShingleLength> shingle_at(std::size_t p) const {
    std::array<Token, kShingleLength> shingle;
    for (std::size_t t = 0; t < kShingleLength; ++t)
      shingle[t] = nodes_[p + t].kind();
    return shingle;
  }

  // The minimum over the full stream's shingles at positions first ... last (inclusive), from
  // `block_minima_` and the positions of the partial blocks at either end.
  MinHashSignature positions_min(std::size_t first, std::size_t last) const;

  // A node reached by the walks for its own range.
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
    std::uint32_t index;

    friend auto operator<=>(const Span&, const Span&) = default;
  };

  // A node's first child with a given start byte: where `fragment_nodes` may open a sibling
  // run. `lo`, `hi` as in the constructor, for the parent.
  struct RunStart {
    std::uint64_t start;
    std::uint32_t parent;
    std::uint32_t child;
    std::uint64_t hi;

    friend auto operator<=>(const RunStart&, const RunStart&) = default;
  };

  std::span<const Span> spans_of(std::uint64_t start, std::uint64_t end) const {
    const auto first = std::lower_bound(spans_.begin(), spans_.end(), Span{start, end, 0});
    auto last = first;
    while (last != spans_.end() && last->start == start && last->end == end)
      ++last;
    return {first, last};
  }

  // `node_spanning` from the root, as a pre-order index.
  std::optional<std::uint32_t> spanning_index(std::uint64_t start, std::uint64_t end) const {
    const auto found = spans_of(start, end);
    if (found.empty())
      return std::nullopt;
    return found.front().index;
  }

  // `fragment_nodes` from the root, as the pre-order indices [first, next) of the node or run;
  // none when nothing spans the range. The walk stops at the first node, in pre-order, that
  // spans the range itself or whose children hold a spanning run; a node is tested before its
  // children's run, its children's run before the children themselves.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> spanning_nodes(std::uint64_t start,
                                                                        std::uint64_t end);

  // The table of `RunStart`s, made on first use.
  void prepare_runs();
  void make_runs();

  // The full-stream signature of each wanted node, written to `out` at its fragment index: for
  // node i the minimum over the shingles starting at positions i ... end_[i] - 5. In one
  // pre-order pass, each position goes to the deepest open node that it lies within by that
  // rule; a node, when it closes, passes its minimum on to its parent, whose range of positions
  // holds the child's. So every position and every node is folded once, and only the open
  // path's minima are held, where a range-minimum table holds a quarter KiB per token.
  //
  // The pass covers the wanted subtrees only, from the first wanted node to the end of the last
  // wanted subtree: a position outside goes to no node whose minimum is wanted, and no ancestor
  // of the first wanted node is wanted or below a wanted node. So a batch of fragments from one
  // part of a large file costs that part, not the file.
  void subtree_minima(std::vector<std::pair<std::uint32_t, std::uint32_t>>& wanted,
                      std::span<MinHashSignature> out) const;

  template <typename Keep>
  std::vector<Token> stream_of(Keep keep, bool canonical) const {
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
      if (keep(i))
        tokens.push_back(canonical ? canonical_token(nodes_[i].kind()) : nodes_[i].kind());
    return tokens;
  }

  static MinHashSignature range_signature(const ShingleRanges& ranges, std::size_t first,
                                          std::size_t end, const Fingerprint& fingerprint) {
    if (end - first < kShingleLength)
      return unique_signature(fingerprint);
    return ranges.range_min(first, end - kShingleLength);
  }

  // The tables of cut-out and kept nodes, made on first use.
  void prepare_imports();
  void make_imports();

  bool kept(std::size_t i) const { return !cut_[i] && !cut_above_[i]; }

  // `signature` of each of the `chosen` fragments, all of which take the import-free way. In a
  // language that cuts imports only where they are (not Python), that is a file's few fragments
  // around its imports, often only the file's root: a range-minimum table of the whole import-free
  // stream for them costs several times the plain fold over their own shingles, so they are
  // folded directly unless the table is made already or their ranges add up to more than twice
  // the stream. Either way gives the same minima.
  void import_free_signatures(std::span<const Fingerprint> fragments,
                              std::span<const std::uint32_t> chosen,
                              std::span<MinHashSignature> out);

  // `range_has_import_boilerplate` from the root. Of the nodes spanning the range it reaches
  // only the outermost, but a node's answer covers its whole subtree, so asking every one of
  // them gives the same answer.
  bool range_has_boilerplate(std::uint64_t start, std::uint64_t end);

  // None when the fragment's nodes lie inside a cut-out subtree, so that the caller takes the
  // plain way.
  std::optional<MinHashSignature> import_free_signature(const Fingerprint& fingerprint,
                                                        bool canonical);

  lang::AstNode root_;
  std::optional<std::string_view> language_;
  std::vector<lang::AstNode> nodes_; // pre-order
  std::vector<std::uint32_t> end_;   // one past the last pre-order index of each subtree
  std::vector<Span> spans_;          // sorted by (start, end, index)

  // The tables below are made on first use, once, also when several threads sign at once.
  std::once_flag runs_once_;
  std::vector<RunStart> runs_; // sorted by (start, parent)

  std::once_flag imports_once_;
  std::vector<std::uint8_t> cut_;               // the node is left out with its subtree
  std::vector<std::uint8_t> cut_above_;         // some proper ancestor is left out
  std::vector<std::uint8_t> boilerplate_below_; // `contains_import_boilerplate`
  std::vector<std::uint32_t> kept_before_;      // kept nodes before each pre-order index

  std::once_flag full_once_;
  std::once_flag free_once_;
  std::atomic<bool> free_made_{false}; // `free_` is there
  std::once_flag canonical_free_once_;
  std::vector<MinHashSignature> block_minima_; // see `prepare_large_subtrees`

  std::optional<ShingleRanges> full_;
  std::optional<ShingleRanges> free_;
  std::optional<ShingleRanges> canonical_free_;
};

} // namespace kovrix::core::lsh
