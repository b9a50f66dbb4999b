// Content evidence: how far the identifier and literal texts behind a cluster's normalised
// leaves agree between its occurrences. It fills a cluster's content fields and nothing else.
#pragma once

#include "core/detection/cluster.h"
#include "core/detection/fingerprint.h"
#include "core/detection/pair.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kovrix::core {

/// One identifier or literal leaf: the first 8 bytes (little-endian) of the BLAKE3 digest of its
/// source text, and whether it is a literal.
struct ContentToken {
  std::uint64_t value = 0;
  bool is_literal = false;

  friend auto operator<=>(const ContentToken&, const ContentToken&) = default;
};

/// The tokens of one occurrence; none when it cannot be read.
using TokenList = std::optional<std::vector<ContentToken>>;

/// Literal share a first occurrence needs at least this many literal tokens for.
inline constexpr std::size_t kMinLiteralsForShare = 8;
/// Aligned literal pairs an occurrence needs before its renaming is scored.
inline constexpr std::size_t kMinLiteralPairsForRename = 4;

/// Fills the four content fields of every cluster, in order, then logs DEBUG "content evidence
/// attached". Token lists are built per cluster and released after it.
void attach_content_evidence(std::vector<RankedCluster>& clusters, const FileTable& files);

/// The four content fields of one cluster, from its members and their files alone.
void attach_content_evidence(RankedCluster& cluster, const FileTable& files);

/// The identifier and literal tokens of the node or sibling run spanning the member's range,
/// pre-order. None without the file's content, without a spanning node, or when a leaf's range
/// is not a valid range of the text.
[[nodiscard]] TokenList occurrence_tokens(const FileTable& files, const Fingerprint& member);

/// 1.0 below two lists or when at least half of them have a token-identical twin; else the mean
/// agreement of the others with the first (positional for equal lengths, set overlap otherwise).
[[nodiscard]] double measure_agreement(std::span<const TokenList> lists);

/// Mean over the others (lists[1..]) of min(literal equality, renaming consistency) with
/// `first`; an occurrence of another length or with fewer than 4 aligned literals scores 0.
[[nodiscard]] double measure_rename_consistency(const TokenList& first,
                                                std::span<const TokenList> lists);

/// True when some other readable occurrence differs from `first` in length, in an aligned
/// literal, or by a renaming that is not one-to-one.
[[nodiscard]] bool measure_substance_varies(const TokenList& first,
                                            std::span<const TokenList> lists);

/// Share of literal tokens in `first` when it holds at least 8 of them; else 0.0.
[[nodiscard]] double literal_share(const TokenList& first);

/// (first[k].value, other[k].value) for each position below the shorter length where both tokens
/// are of the wanted kind.
[[nodiscard]] std::vector<std::pair<std::uint64_t, std::uint64_t>>
aligned_token_pairs(std::span<const ContentToken> first, std::span<const ContentToken> other,
                    bool literals);

/// Share of pairs (x, y) in which x and y are each other's most frequent partner (ties to the
/// smaller value); 1.0 for no pairs. A uniform renaming scores 1.0.
[[nodiscard]] double
rename_consistency(std::span<const std::pair<std::uint64_t, std::uint64_t>> pairs);

} // namespace kovrix::core
