#include "core/detection/content.h"

#include "core/base/digest.h"
#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/detection/lsh.h"
#include "core/detection/lsh/token_streams.h"
#include "core/lang/shared.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace kovrix::core {

/// A count entering a floating-point share is capped at the u32 maximum first.
static double capped(std::size_t count) {
  return static_cast<double>(
      std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

// Token values already worked out, by the text they digest. The same identifiers and literals
// come back in every copy of a cluster and in the clusters ranked near it, and each value costs
// a BLAKE3 digest. Keys view the files' texts, so a memo serves one pass over clusters only.
class TokenMemo {
public:
  std::uint64_t value(std::string_view text) {
    const auto [at, inserted] = values_.try_emplace(text, 0);
    if (inserted)
      at->second = blake3_u64(text);
    return at->second;
  }

  // The leaves of one occurrence at a time: one list that keeps its size, rather than one grown
  // afresh, block by block, for every occurrence.
  std::vector<lsh::LeafRecord>& leaves() {
    leaves_.clear();
    return leaves_;
  }

private:
  std::unordered_map<std::string_view, std::uint64_t> values_;
  std::vector<lsh::LeafRecord> leaves_;
};

} // namespace

// `occurrence_tokens`, with the values taken from `memo` when one is given.
static TokenList occurrence_tokens_with(const FileTable& files, const Fingerprint& member,
                                        TokenMemo* memo) {
  const FileContent* content = files.content(member.file_id);
  if (content == nullptr)
    return std::nullopt;
  const auto nodes = lsh::fragment_nodes(content->root.root(), member.start_byte, member.end_byte);
  if (!nodes)
    return std::nullopt;
  std::vector<lsh::LeafRecord> own_leaves;
  std::vector<lsh::LeafRecord>& leaves = memo != nullptr ? memo->leaves() : own_leaves;
  for (const lang::AstNode& node : *nodes)
    lsh::collect_leaves(node, leaves);

  const std::string& text = content->bytes;
  std::vector<ContentToken> tokens;
  tokens.reserve(leaves.size());
  for (const lsh::LeafRecord& leaf : leaves) {
    // A cached tree may no longer match the text it is paired with: such a list is unreadable.
    if (leaf.start_byte > leaf.end_byte || leaf.end_byte > text.size())
      return std::nullopt;
    const std::string_view bytes(text.data() + leaf.start_byte, leaf.end_byte - leaf.start_byte);
    tokens.push_back({memo != nullptr ? memo->value(bytes) : blake3_u64(bytes),
                      leaf.kind == lang::kLiteralKind});
  }
  return tokens;
}

TokenList occurrence_tokens(const FileTable& files, const Fingerprint& member) {
  return occurrence_tokens_with(files, member, nullptr);
}

static double positional_agreement(const std::vector<ContentToken>& first,
                                   const std::vector<ContentToken>& other) {
  std::size_t equal = 0;
  for (std::size_t k = 0; k < first.size(); ++k)
    equal += first[k] == other[k] ? 1U : 0U;
  return capped(equal) / capped(first.size());
}

// The distinct tokens of a list, ascending.
static std::vector<ContentToken> distinct_tokens(const std::vector<ContentToken>& tokens) {
  std::vector<ContentToken> out(tokens);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

static double set_agreement(const std::vector<ContentToken>& first,
                            const std::vector<ContentToken>& other) {
  const std::vector<ContentToken> a = distinct_tokens(first);
  const std::vector<ContentToken> b = distinct_tokens(other);
  std::size_t common = 0;
  for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end();) {
    if (*x < *y) {
      ++x;
    } else if (*y < *x) {
      ++y;
    } else {
      ++common;
      ++x;
      ++y;
    }
  }
  const std::size_t united = a.size() + b.size() - common;
  return united == 0 ? 1.0 : capped(common) / capped(united);
}

double measure_agreement(std::span<const TokenList> lists) {
  const std::size_t n = lists.size();
  if (n < 2)
    return 1.0;

  // Equal lists side by side once sorted: each run of two or more is a group of twins.
  std::vector<const std::vector<ContentToken>*> present;
  present.reserve(n);
  for (const TokenList& list : lists) {
    if (list && !list->empty())
      present.push_back(&*list);
  }
  std::sort(present.begin(), present.end(), [](const auto* x, const auto* y) { return *x < *y; });
  std::size_t twins = 0;
  for (std::size_t at = 0; at < present.size();) {
    std::size_t next = at + 1;
    while (next < present.size() && *present[next] == *present[at])
      ++next;
    if (next - at >= 2)
      twins += next - at;
    at = next;
  }
  if (capped(twins) / capped(n) >= 0.5)
    return 1.0;

  const TokenList& first = lists.front();
  if (!first)
    return 0.0;
  double sum = 0.0;
  for (const TokenList& other : lists.subspan(1)) {
    if (!other)
      continue;
    if (first->empty() && other->empty())
      sum += 1.0;
    else if (first->size() == other->size())
      sum += positional_agreement(*first, *other);
    else
      sum += set_agreement(*first, *other);
  }
  return sum / capped(n - 1);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>>
aligned_token_pairs(std::span<const ContentToken> first, std::span<const ContentToken> other,
                    bool literals) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  const std::size_t n = std::min(first.size(), other.size());
  pairs.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    if (first[k].is_literal == literals && other[k].is_literal == literals)
      pairs.emplace_back(first[k].value, other[k].value);
  }
  return pairs;
}

using TokenPair = std::pair<std::uint64_t, std::uint64_t>;

/// For each key, the partner seen most often with it, ties to the smaller partner: (key,
/// partner) ascending by key. `pairs` is sorted on the way.
static std::vector<TokenPair> best_partners(std::vector<TokenPair>& pairs) {
  std::sort(pairs.begin(), pairs.end());
  std::vector<TokenPair> best;
  std::size_t best_count = 0;
  // Runs of one (key, partner) come in ascending order, so a later partner replaces the current
  // one only when strictly more frequent.
  for (std::size_t at = 0; at < pairs.size();) {
    std::size_t next = at + 1;
    while (next < pairs.size() && pairs[next] == pairs[at])
      ++next;
    const std::size_t count = next - at;
    if (best.empty() || best.back().first != pairs[at].first) {
      best.push_back(pairs[at]);
      best_count = count;
    } else if (count > best_count) {
      best.back().second = pairs[at].second;
      best_count = count;
    }
    at = next;
  }
  return best;
}

// The partner `best` holds for `key`, which it holds.
static std::uint64_t partner_of(std::span<const TokenPair> best, std::uint64_t key) {
  return std::lower_bound(best.begin(), best.end(), key,
                          [](const TokenPair& entry, std::uint64_t k) { return entry.first < k; })
      ->second;
}

double rename_consistency(std::span<const TokenPair> pairs) {
  if (pairs.empty())
    return 1.0;
  // Sorted lists rather than maps: a cluster's copies are compared pair by pair, and each map
  // entry would be a block of its own.
  std::vector<TokenPair> forward(pairs.begin(), pairs.end());
  std::vector<TokenPair> backward;
  backward.reserve(pairs.size());
  for (const auto& [x, y] : pairs)
    backward.emplace_back(y, x);
  const auto partner_of_x = best_partners(forward);
  const auto partner_of_y = best_partners(backward);
  std::size_t consistent = 0;
  for (const auto& [x, y] : pairs) {
    if (partner_of(partner_of_x, x) == y && partner_of(partner_of_y, y) == x)
      ++consistent;
  }
  return capped(consistent) / capped(pairs.size());
}

double measure_rename_consistency(const TokenList& first, std::span<const TokenList> lists) {
  const std::size_t n = lists.size();
  if (n < 2 || !first)
    return 0.0;
  double sum = 0.0;
  for (const TokenList& other : lists.subspan(1)) {
    if (!other || other->size() != first->size())
      continue;
    const auto literals = aligned_token_pairs(*first, *other, /*literals=*/true);
    if (literals.size() < kMinLiteralPairsForRename)
      continue;
    const auto equal = std::count_if(literals.begin(), literals.end(),
                                     [](const auto& pair) { return pair.first == pair.second; });
    const double literal_equality =
        capped(static_cast<std::size_t>(equal)) / capped(literals.size());
    const double identifiers =
        rename_consistency(aligned_token_pairs(*first, *other, /*literals=*/false));
    sum += std::min(literal_equality, identifiers);
  }
  return sum / capped(n - 1);
}

bool measure_substance_varies(const TokenList& first, std::span<const TokenList> lists) {
  if (lists.size() < 2 || !first)
    return false;
  for (const TokenList& other : lists.subspan(1)) {
    if (!other)
      continue;
    if (other->size() != first->size())
      return true;
    const auto literals = aligned_token_pairs(*first, *other, /*literals=*/true);
    const bool literal_differs =
        std::any_of(literals.begin(), literals.end(),
                    [](const auto& pair) { return pair.first != pair.second; });
    if (literal_differs)
      return true;
    if (rename_consistency(aligned_token_pairs(*first, *other, /*literals=*/false)) < 1.0)
      return true;
  }
  return false;
}

double literal_share(const TokenList& first) {
  if (!first || first->empty())
    return 0.0;
  const auto literals = static_cast<std::size_t>(std::count_if(
      first->begin(), first->end(), [](const ContentToken& token) { return token.is_literal; }));
  if (literals < kMinLiteralsForShare)
    return 0.0;
  return capped(literals) / capped(first->size());
}

// `attach_content_evidence` of one cluster, the token values taken from `memo` when one is given.
static void attach_content_evidence_with(RankedCluster& cluster, const FileTable& files,
                                         TokenMemo* memo) {
  std::vector<TokenList> lists;
  lists.reserve(cluster.members.size());
  for (const Fingerprint& member : cluster.members)
    lists.push_back(occurrence_tokens_with(files, member, memo));
  const TokenList none;
  const TokenList& first = lists.empty() ? none : lists.front();
  cluster.content_agreement = measure_agreement(lists);
  cluster.content_rename_consistency = measure_rename_consistency(first, lists);
  cluster.content_literal_share = literal_share(first);
  cluster.content_substance_varies = measure_substance_varies(first, lists);
}

void attach_content_evidence(RankedCluster& cluster, const FileTable& files) {
  attach_content_evidence_with(cluster, files, nullptr);
}

void attach_content_evidence(std::vector<RankedCluster>& clusters, const FileTable& files) {
  // Each cluster reads the shared trees and texts and writes only its own fields. Clusters go
  // to the threads in runs of neighbours in the ranking, each run with a memo of token values:
  // the memo is bounded by a run's leaves, and the runs are many enough to share the work out.
  static constexpr std::size_t kRun = 32;
  parallel::for_each_index((clusters.size() + kRun - 1) / kRun, [&](std::size_t run) {
    TokenMemo memo;
    const std::size_t end = std::min(clusters.size(), (run + 1) * kRun);
    for (std::size_t i = run * kRun; i < end; ++i)
      attach_content_evidence_with(clusters[i], files, &memo);
  });
  log::debug("kovrix_core::content", "content evidence attached",
             {{"cluster_count", static_cast<std::uint64_t>(clusters.size())}});
}

} // namespace kovrix::core
